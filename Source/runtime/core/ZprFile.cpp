/*
 * Implements the file object. A FileObject keeps a private copy of its name, the mode it was
 * opened with and one reference to a shared ZPR_FileHandle holder. Open resolves the name either
 * to a standard stream or to a platform file, wraps the descriptor in a new holder and drops any
 * earlier one. Each stream handed out takes its own reference to the holder, so the descriptor
 * stays open until the object and all its streams have let go. ZPR_LoadFile and ZPR_SaveFile run
 * the whole create, open, transfer, close and destroy sequence.
 */
#include "ZprFile.h"

#include <cstring>
#include <memory>
#include <new>

#include "ZprFileHandle.h"
#include "ZprStreamHelpers.h"

namespace {

struct StandardName {
    const char* name;
    ZPR_StandardFile which;
};
// Matching is exact and case-sensitive; any other name is opened as a platform file.
constexpr StandardName kStandardNames[] = {
    {"@STDIN", ZPR_StandardFile::kInput},
    {"@STDOUT", ZPR_StandardFile::kOutput},
    {"@STDERR", ZPR_StandardFile::kError},
};

// The name must not be null, since it goes straight to strcmp; null means the name is not
// reserved.
const StandardName* FindStandardName(const char* name) {
    for (const StandardName& standard : kStandardNames) {
        if (std::strcmp(name, standard.name) == 0) return &standard;
    }
    return nullptr;
}

class FileObject final : public ZPR_Object<ZPR_File, ZPR_Disposable> {
public:
    explicit FileObject(std::unique_ptr<char[]> name) : name_(std::move(name)) {}
    ~FileObject() override { ZPR_FileHandle_Release(handle_); }
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    // READ, WRITE, CREATE and TRUNCATE go to the platform open, while APPEND is kept in the holder
    // and applied at each write. For standard names the bits are not passed to the platform, but
    // the stored mode still decides which streams may be taken.
    ZPR_Result Open(ZPR_UInt32 mode) override {
        // A file created with a null name can never be opened.
        if (!name_) return ZPR_ERROR_INVALID_PARAMETERS;
        ZPR_PlatformFile fd = ZPR_PLATFORM_FILE_INVALID;
        // A standard stream that was closed gives EBADF: what is written to it would be lost.
        if (const StandardName* standard = FindStandardName(name_.get())) {
            ZPR_CHECK(ZPR_PlatformFile_OpenStandard(standard->which, &fd));
        } else {
            const ZPR_PlatformOpenMode open_mode{(mode & ZPR_FILE_OPEN_MODE_READ) != 0,
                                                 (mode & ZPR_FILE_OPEN_MODE_WRITE) != 0,
                                                 (mode & ZPR_FILE_OPEN_MODE_CREATE) != 0,
                                                 (mode & ZPR_FILE_OPEN_MODE_TRUNCATE) != 0};
            // A failed open returns here with the previous holder and mode untouched, so an
            // already open file stays open.
            ZPR_CHECK(ZPR_PlatformFile_Open(name_.get(), open_mode, &fd));
        }
        // The holder first: when it cannot be made, the descriptor must not leak.
        ZPR_FileHandle* holder = nullptr;
        const ZPR_Result result = ZPR_FileHandle_Create(&holder, fd, (mode & ZPR_FILE_OPEN_MODE_APPEND) != 0);
        if (result != ZPR_SUCCESS) {
            ZPR_PlatformFile_Close(fd);
            return result;
        }
        // Streams taken from the old holder keep their own reference and keep working on the old
        // file.
        ZPR_FileHandle_Release(handle_);  // reopening an open object replaces its file
        handle_ = holder;
        mode_ = mode;
        return ZPR_SUCCESS;
    }

    ZPR_Result Close() override {
        // Release ignores null, so closing twice or closing an unopened file succeeds. Streams
        // already taken still hold the descriptor open.
        ZPR_FileHandle_Release(handle_);
        handle_ = nullptr;
        mode_ = 0;
        return ZPR_SUCCESS;
    }

    ZPR_Result GetSize(ZPR_UInt64* size) override {
        if (handle_ == nullptr) return ZPR_ERROR_FILE_NOT_OPEN;
        // A null size only checks that the file is open.
        if (size == nullptr) return ZPR_SUCCESS;
        // Refreshed here because writes do not update the cached size.
        ZPR_FileHandle_UpdateSize(handle_);
        *size = handle_->size;
        return ZPR_SUCCESS;
    }

    ZPR_Result GetInputStream(ZPR_InputStream** stream) override {
        *stream = nullptr;
        if (handle_ == nullptr) return ZPR_ERROR_FILE_NOT_OPEN;
        // Decided by the mode recorded at open, not by what the descriptor allows.
        if ((mode_ & ZPR_FILE_OPEN_MODE_READ) == 0) return ZPR_ERROR_FILE_NOT_READABLE;
        return ZPR_FileStream_CreateInputStream(handle_, stream);
    }

    ZPR_Result GetOutputStream(ZPR_OutputStream** stream) override {
        *stream = nullptr;
        if (handle_ == nullptr) return ZPR_ERROR_FILE_NOT_OPEN;
        if ((mode_ & ZPR_FILE_OPEN_MODE_WRITE) == 0) return ZPR_ERROR_FILE_NOT_WRITABLE;
        return ZPR_FileStream_CreateOutputStream(handle_, stream);
    }

    ZPR_Result Destroy() override {
        // The destructor releases the holder, so destroying an open file also closes it.
        delete this;
        return ZPR_SUCCESS;
    }

private:
    std::unique_ptr<char[]> name_;
    ZPR_UInt32 mode_ = 0;
    ZPR_FileHandle* handle_ = nullptr;
};

// ZPR_File has a protected destructor, so disposal must go through the ZPR_Disposable face.
void DestroyFile(ZPR_File* file) { ZPR_Disposable_Destroy(ZPR_GetInterface<ZPR_Disposable>(file)); }

}  // namespace

ZPR_Result ZPR_File_Create(const char* name, ZPR_File** out) {
    *out = nullptr;
    std::unique_ptr<char[]> copy;
    // The name is copied, so the caller's string may be freed after this call.
    if (name != nullptr) {
        const std::size_t length = std::strlen(name);
        copy.reset(new (std::nothrow) char[length + 1]);
        if (!copy) return ZPR_ERROR_OUT_OF_MEMORY;
        std::memcpy(copy.get(), name, length + 1);
    }
    auto* file = new (std::nothrow) FileObject(std::move(copy));
    if (file == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    *out = file;
    return ZPR_SUCCESS;
}

bool ZPR_File_IsStandardName(const char* name) { return name != nullptr && FindStandardName(name) != nullptr; }

ZPR_Result ZPR_File_Open(ZPR_File* file, ZPR_UInt32 mode) { return file->Open(mode); }
ZPR_Result ZPR_File_Close(ZPR_File* file) { return file->Close(); }
ZPR_Result ZPR_File_GetSize(ZPR_File* file, ZPR_UInt64* size) { return file->GetSize(size); }
ZPR_Result ZPR_File_GetInputStream(ZPR_File* file, ZPR_InputStream** stream) { return file->GetInputStream(stream); }
ZPR_Result ZPR_File_GetOutputStream(ZPR_File* file, ZPR_OutputStream** stream) {
    return file->GetOutputStream(stream);
}

ZPR_Result ZPR_File_Load(ZPR_File* file, ZPR_DataBuffer** buffer) {
    ZPR_Ref<ZPR_InputStream> stream;
    // The stream's reference is dropped when the ZPR_Ref goes out of scope, after the load.
    ZPR_CHECK(file->GetInputStream(stream.out()));
    return ZPR_InputStream_Load(stream.get(), 0, buffer);
}

ZPR_Result ZPR_File_Save(ZPR_File* file, const ZPR_DataBuffer* buffer) {
    ZPR_Ref<ZPR_OutputStream> stream;
    ZPR_CHECK(file->GetOutputStream(stream.out()));
    // Writes data_size bytes at the holder's shared position, which is 0 right after open.
    return ZPR_OutputStream_WriteFully(stream.get(), buffer->buffer, buffer->data_size);
}

ZPR_Result ZPR_LoadFile(const char* name, ZPR_DataBuffer** buffer) {
    ZPR_File* file = nullptr;
    ZPR_CHECK(ZPR_File_Create(name, &file));
    // Only a failure from Create is returned before cleanup. After that the file is always
    // destroyed, and the result of Close is not used.
    ZPR_Result result = file->Open(ZPR_FILE_OPEN_MODE_READ);
    if (result == ZPR_SUCCESS) {
        result = ZPR_File_Load(file, buffer);
        file->Close();
    }
    DestroyFile(file);
    return result;
}

ZPR_Result ZPR_SaveFile(const char* name, const ZPR_DataBuffer* buffer) {
    ZPR_File* file = nullptr;
    ZPR_CHECK(ZPR_File_Create(name, &file));
    ZPR_Result result =
        file->Open(ZPR_FILE_OPEN_MODE_WRITE | ZPR_FILE_OPEN_MODE_CREATE | ZPR_FILE_OPEN_MODE_TRUNCATE);
    if (result == ZPR_SUCCESS) {
        result = ZPR_File_Save(file, buffer);
        file->Close();
    }
    DestroyFile(file);
    return result;
}
