#include "ZprFileHandle.h"

#include <new>

namespace {

// One stream class for both faces: Seek and Tell mean the same on input and output, and every
// file stream of one open file shares the holder's position. No buffering: one platform call each.
class FileStream final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_OutputStream, ZPR_RefCounted> {
public:
    explicit FileStream(ZPR_FileHandle* holder) : holder_(holder) { ZPR_FileHandle_AddRef(holder_); }
    ~FileStream() override { ZPR_FileHandle_Release(holder_); }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    ZPR_Result Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) override {
        if (bytes_read != nullptr) *bytes_read = 0;
        ZPR_Size count = 0;
        if (bytes_to_read != 0) ZPR_CHECK(ZPR_PlatformFile_Read(holder_->handle, buffer, bytes_to_read, &count));
        if (count == 0) return ZPR_ERROR_END_OF_STREAM;
        holder_->position += count;
        if (bytes_read != nullptr) *bytes_read = count;
        return ZPR_SUCCESS;
    }

    ZPR_Result Write(const void* buffer, ZPR_Size bytes_to_write, ZPR_Size* bytes_written) override {
        if (bytes_written != nullptr) *bytes_written = 0;
        if (holder_->append) {
            // When the move fails (a pipe or terminal) the write goes where the descriptor stands.
            ZPR_UInt64 end = 0;
            if (ZPR_PlatformFile_SeekToEnd(holder_->handle, &end) == ZPR_SUCCESS) holder_->position = end;
        }
        ZPR_Size count = 0;
        ZPR_CHECK(ZPR_PlatformFile_Write(holder_->handle, buffer, bytes_to_write, &count));
        holder_->position += count;
        if (bytes_written != nullptr) *bytes_written = count;
        return ZPR_SUCCESS;
    }

    ZPR_Result Seek(ZPR_UInt64 position) override {
        if (position > holder_->size) ZPR_FileHandle_UpdateSize(holder_);
        if (position > holder_->size) return ZPR_ERROR_OUT_OF_RANGE;
        ZPR_CHECK(ZPR_PlatformFile_SeekFromStart(holder_->handle, position));
        holder_->position = position;
        return ZPR_SUCCESS;
    }

    ZPR_Result Tell(ZPR_UInt64* position) override {
        if (position != nullptr) *position = holder_->position;
        return ZPR_SUCCESS;
    }

    ZPR_Result GetSize(ZPR_UInt64* size) override {
        ZPR_FileHandle_UpdateSize(holder_);
        *size = holder_->size;
        return ZPR_SUCCESS;
    }

    // Nothing can be promised past the end of the file, nor for a pipe or terminal (whose size
    // the platform reports as 0).
    ZPR_Result GetAvailable(ZPR_UInt64* available) override {
        ZPR_FileHandle_UpdateSize(holder_);
        *available = holder_->position < holder_->size ? holder_->size - holder_->position : 0;
        return ZPR_SUCCESS;
    }

    ZPR_Result Flush() override { return ZPR_SUCCESS; }

private:
    ZPR_FileHandle* holder_;
};

}  // namespace

ZPR_Result ZPR_FileHandle_Create(ZPR_FileHandle** out, ZPR_PlatformFile handle, ZPR_Int32 append) {
    *out = new (std::nothrow) ZPR_FileHandle{1, handle, 0, 0, append};
    if (*out == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_FileHandle_UpdateSize(*out);
    return ZPR_SUCCESS;
}

void ZPR_FileHandle_AddRef(ZPR_FileHandle* holder) { ++holder->reference_count; }

void ZPR_FileHandle_Release(ZPR_FileHandle* holder) {
    if (holder == nullptr) return;
    if (--holder->reference_count <= 0) ZPR_FileHandle_Destroy(holder);
}

void ZPR_FileHandle_Destroy(ZPR_FileHandle* holder) {
    ZPR_PlatformFile_Close(holder->handle);  // never closes a standard stream
    delete holder;
}

void ZPR_FileHandle_UpdateSize(ZPR_FileHandle* holder) {
    ZPR_UInt64 size = 0;
    if (ZPR_PlatformFile_GetSize(holder->handle, &size) == ZPR_SUCCESS) holder->size = size;
}

ZPR_Result ZPR_FileStream_CreateInputStream(ZPR_FileHandle* holder, ZPR_InputStream** out) {
    auto* stream = new (std::nothrow) FileStream(holder);
    *out = stream;
    return stream == nullptr ? ZPR_ERROR_OUT_OF_MEMORY : ZPR_SUCCESS;
}

ZPR_Result ZPR_FileStream_CreateOutputStream(ZPR_FileHandle* holder, ZPR_OutputStream** out) {
    auto* stream = new (std::nothrow) FileStream(holder);
    *out = stream;
    return stream == nullptr ? ZPR_ERROR_OUT_OF_MEMORY : ZPR_SUCCESS;
}
