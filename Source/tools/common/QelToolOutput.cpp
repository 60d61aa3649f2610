#include "QelToolOutput.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "QelStreamFilter.h"
#include "QelToolArgs.h"
#include "QelTsPacket.h"
#include "ZprPlatformFile.h"
#include "ZprPlatformFileIdentity.h"
#include "ZprPlatformFileReplacement.h"
#include "ZprPlatformSignals.h"

namespace {

// The descriptor an output is written through: that of a standard stream name, or of a name of an
// open descriptor (/dev/stdout); -1 for a file.
int DescriptorOf(const char* output) {
    static constexpr const char* kStandardNames[] = {"@STDIN", "@STDOUT", "@STDERR"};
    for (int fd = 0; fd < 3; ++fd) {
        if (std::strcmp(output, kStandardNames[fd]) == 0) return fd;
    }
    ZPR_PlatformFile fd = ZPR_PLATFORM_FILE_INVALID;
    return ZPR_PlatformFile_NamesDescriptor(output, &fd) ? fd : -1;
}

// Whether two outputs would write one file.
bool SameOutput(const char* a, const char* b) {
    const int descriptor_a = DescriptorOf(a);
    const int descriptor_b = DescriptorOf(b);
    if (descriptor_a >= 0 || descriptor_b >= 0) return descriptor_a == descriptor_b;
    return ZPR_PlatformFile_NamesSameFile(a, b);
}

}  // namespace

QEL_ToolStep QEL_ClaimOutputs(std::initializer_list<const char*> outputs) {
    for (auto a = outputs.begin(); a != outputs.end(); ++a) {
        if (*a == nullptr) continue;
        for (auto b = outputs.begin(); b != a; ++b) {
            if (*b != nullptr && SameOutput(*a, *b)) {
                return QEL_Refuse(QEL_Format(QEL_MSG_SAME_OUTPUT, *a));
            }
        }
    }
    for (const char* output : outputs) {
        if (output != nullptr && DescriptorOf(output) == 1) QEL_MoveToolLinesToStderr();
    }
    return QEL_ToolStep::Go();
}

// A regular file written in place: opened without cutting it, and cut when the first bytes may
// go out. Until then the bytes written are held here.
class QEL_HeldOutputFile final : public ZPR_RefCountedObject<ZPR_OutputStream, ZPR_RefCounted> {
public:
    // `direct`: an open descriptor that the user named (/dev/fd/<n>) is written as it stands, at its
    // position, and never cut.
    QEL_HeldOutputFile(ZPR_PlatformFile file, bool created, bool direct = false)
        : file_(file), cut_pending_(!direct && ZPR_PlatformFile_IsRegular(file)), created_(created) {}
    ~QEL_HeldOutputFile() override { ZPR_PlatformFile_Close(file_); }

    void HoldUntil(std::function<bool()> ready) { ready_ = std::move(ready); }
    // The cut waits until this many bytes of the file are allocated, and fails when they cannot
    // be: the old bytes are not given up for an output that finds no room.
    void ReserveBeforeCut(ZPR_UInt64 size) {
        reserve_ = size;
        reserving_ = true;
    }
    // A small output is held whole until the end, and the cut reserves exactly its bytes.
    void HoldWhole() {
        whole_ = true;
        reserving_ = true;
        ready_ = [] { return false; };
    }
    // Nothing reached the file: it holds what it held before the run.
    bool Untouched() const { return cut_pending_; }
    bool Created() const { return created_; }
    // What the run wrote reaches the file, held bytes included.
    ZPR_Result Finish() {
        if (cut_pending_) ZPR_CHECK(Cut());
        // A reserved file was overwritten from its start: what lies past the output goes.
        return reserving_ ? ZPR_PlatformFile_SetSize(file_, end_) : ZPR_SUCCESS;
    }
    // The run failed: what was held is dropped, and nothing more is held or written.
    void Drop() {
        held_.reset();
        held_size_ = 0;
        dropped_ = true;
    }

    ZPR_Result Write(const void* buffer, ZPR_Size size, ZPR_Size* written) override {
        if (cut_pending_) return WriteBeforeCut(buffer, size, written);
        return WriteThrough(buffer, size, written);
    }
    ZPR_Result Seek(ZPR_UInt64 position) override {
        if (cut_pending_) ZPR_CHECK(Cut());
        ZPR_CHECK(ZPR_PlatformFile_SeekFromStart(file_, position));
        position_ = position;
        return ZPR_SUCCESS;
    }
    ZPR_Result Tell(ZPR_UInt64* position) override {
        if (position != nullptr) *position = position_;
        return ZPR_SUCCESS;
    }
    ZPR_Result Flush() override { return ZPR_SUCCESS; }

private:
    ZPR_Result WriteThrough(const void* buffer, ZPR_Size size, ZPR_Size* written) {
        const ZPR_Result result = ZPR_PlatformFile_Write(file_, buffer, size, written);
        position_ += *written;
        end_ = std::max(end_, position_);
        return result;
    }

    ZPR_Result WriteBeforeCut(const void* buffer, ZPR_Size size, ZPR_Size* written) {
        *written = 0;
        if (dropped_) return ZPR_ERROR_INVALID_STATE;
        if (ready_ && !ready_() && Hold(static_cast<const ZPR_UInt8*>(buffer), size)) {
            *written = size;
            position_ += size;
            return ZPR_SUCCESS;
        }
        ZPR_CHECK(Cut());
        return WriteThrough(buffer, size, written);
    }

    // False when the bytes would pass the limit or no memory is left for them.
    bool Hold(const ZPR_UInt8* bytes, ZPR_Size size) {
        const std::size_t needed = held_size_ + size;
        if (needed > QEL_TOOL_MAX_HELD_OUTPUT) return false;
        if (needed > held_capacity_) {
            const std::size_t capacity =
                std::min<std::size_t>(std::max<std::size_t>(needed, 2 * held_capacity_), QEL_TOOL_MAX_HELD_OUTPUT);
            std::unique_ptr<ZPR_UInt8[]> grown(new (std::nothrow) ZPR_UInt8[capacity]);
            if (grown == nullptr) return false;
            if (held_size_ != 0) std::memcpy(grown.get(), held_.get(), held_size_);
            held_ = std::move(grown);
            held_capacity_ = capacity;
        }
        std::memcpy(held_.get() + held_size_, bytes, size);
        held_size_ = needed;
        return true;
    }

    // The old bytes go; what was held is written from the start of the file.
    ZPR_Result Cut() {
        if (reserving_) {
            // Without the room the file keeps its bytes and the run fails.
            ZPR_CHECK(ZPR_PlatformFile_Reserve(file_, whole_ ? held_size_ : reserve_));
        }
        cut_pending_ = false;
        if (!reserving_) ZPR_CHECK(ZPR_PlatformFile_SetSize(file_, 0));
        ZPR_CHECK(ZPR_PlatformFile_SeekFromStart(file_, 0));
        for (std::size_t done = 0; done < held_size_;) {
            ZPR_Size count = 0;
            ZPR_CHECK(ZPR_PlatformFile_Write(file_, held_.get() + done, static_cast<ZPR_Size>(held_size_ - done), &count));
            if (count == 0) return ZPR_FAILURE;
            done += count;
        }
        end_ = held_size_;
        held_.reset();
        held_size_ = held_capacity_ = 0;
        return ZPR_SUCCESS;
    }

    ZPR_PlatformFile file_;
    bool cut_pending_;
    bool created_;
    bool dropped_ = false;
    std::function<bool()> ready_;
    std::unique_ptr<ZPR_UInt8[]> held_;
    std::size_t held_size_ = 0;
    std::size_t held_capacity_ = 0;
    ZPR_UInt64 position_ = 0;
    ZPR_UInt64 end_ = 0;  // of what this run wrote
    bool reserving_ = false;
    bool whole_ = false;
    ZPR_UInt64 reserve_ = 0;
};

QEL_ToolOutput::QEL_ToolOutput() = default;

QEL_ToolOutput::~QEL_ToolOutput() { Discard(); }

void QEL_ToolOutput::Prepare(const char* path) {
    Discard();
    path_ = path;
    refused_temporary_ = 0;
    standard_ = nullptr;
    descriptor_ = ZPR_PLATFORM_FILE_INVALID;
    // The standard streams are written directly, and so is a descriptor named as a file
    // (/dev/stdout, /dev/fd/3): replacing the file behind it would drop what it held before the run
    // (an output appended to) and reopening it would cut it. A descriptor the caller did not give
    // is no output: its open fails as on a closed stream, rather than writing into a file this run
    // opened since.
    if (path == nullptr || ZPR_File_IsStandardName(path)) return;
    if (ZPR_PlatformFile file = ZPR_PLATFORM_FILE_INVALID;
        ZPR_PlatformFile_NameOfDescriptor(path, &file) != ZPR_DescriptorName::kNone) {
        static constexpr const char* kStandardNames[] = {"@STDIN", "@STDOUT", "@STDERR"};
        if (file <= 2) {
            standard_ = kStandardNames[file];
        } else {
            descriptor_ = file;
        }
        return;
    }
    std::string target;
    std::string temporary;
    // A stop signal waits until the temporary file is held for removal.
    const ZPR_StopSignalsDeferred deferred;
    if (ZPR_PlatformFile_CreateReplacement(path, &target, &temporary, &refused_temporary_) != ZPR_SUCCESS) return;
    if (!ZPR_Platform_RemoveOnInterrupt(temporary.c_str())) {
        ZPR_PlatformFile_Remove(temporary.c_str());
        return;
    }
    target_ = std::move(target);
    temporary_ = std::move(temporary);
}

void QEL_ToolOutput::HoldWhole() { whole_ = true; }

void QEL_ToolOutput::ReserveForInput(ZPR_UInt64 input_size, bool input_size_known) {
    reserve_known_ = input_size_known;
    // The output of a protection stream outgrows its input by its key stream messages and tables.
    reserve_ = input_size + input_size / 32 + 1024 * 1024;
}

bool QEL_ToolOutput::RefusedForWantOfRoom() const { return ZPR_PlatformFile_IsNoRoomError(refused_temporary_); }

std::string QEL_ToolOutput::InPlaceNote() const {
    if (refused_temporary_ == 0) return {};
    char text[256];
    return QEL_Format("note: no temporary file can be made beside %s (%s): it is written in place\n", path_,
                      ZPR_PlatformFile_DescribeError(refused_temporary_, text, sizeof text));
}

ZPR_Result QEL_ToolOutput::Open(QEL_FileHolder* file, ZPR_Ref<ZPR_OutputStream>* stream, QEL_OutputFailure* failed) {
    *failed = QEL_OutputFailure::kNone;
    if (descriptor_ != ZPR_PLATFORM_FILE_INVALID) {
        ZPR_PlatformFile copy = ZPR_PLATFORM_FILE_INVALID;
        ZPR_Result result = ZPR_PlatformFile_DuplicateGiven(descriptor_, &copy);
        if (result != ZPR_SUCCESS) {
            *failed = QEL_OutputFailure::kOpen;
            return result;
        }
        in_place_ = new (std::nothrow) QEL_HeldOutputFile(copy, false, true);
        if (in_place_ == nullptr) {
            ZPR_PlatformFile_Close(copy);
            *failed = QEL_OutputFailure::kCreate;
            return ZPR_ERROR_OUT_OF_MEMORY;
        }
        in_place_->AddRef();
        stream->Reset(in_place_);
        return ZPR_SUCCESS;
    }
    if (!temporary_.empty() || path_ == nullptr || ZPR_File_IsStandardName(path_) || standard_ != nullptr) {
        ZPR_Result result = ZPR_File_Create(WritePath(), file->out());
        if (result != ZPR_SUCCESS) {
            *failed = QEL_OutputFailure::kCreate;
            return result;
        }
        result = ZPR_File_Open(file->get(),
                               ZPR_FILE_OPEN_MODE_WRITE | ZPR_FILE_OPEN_MODE_CREATE | ZPR_FILE_OPEN_MODE_TRUNCATE);
        if (result != ZPR_SUCCESS) {
            *failed = QEL_OutputFailure::kOpen;
            return result;
        }
        result = ZPR_File_GetOutputStream(file->get(), stream->out());
        if (result != ZPR_SUCCESS) *failed = QEL_OutputFailure::kStream;
        return result;
    }
    ZPR_PlatformFile handle = ZPR_PLATFORM_FILE_INVALID;
    bool created = false;
    const ZPR_Result result = OpenInPlace(&handle, &created, failed);
    if (result != ZPR_SUCCESS) return result;
    // The old bytes go only once the output's room is allocated: a run that cannot finish for want
    // of room leaves the file as it was. Where the temporary file found no room, an output whose
    // size cannot be told is refused; elsewhere it is written as it comes.
    const bool direct = !ZPR_PlatformFile_IsRegular(handle);
    const bool reserve = !created && !direct && !whole_ && reserve_known_;
    if (!created && !direct && !whole_ && !reserve_known_ && RefusedForWantOfRoom()) {
        ZPR_PlatformFile_Close(handle);
        *failed = QEL_OutputFailure::kNoRoom;
        return ZPR_FAILURE;
    }
    in_place_ = new (std::nothrow) QEL_HeldOutputFile(handle, created);
    if (in_place_ == nullptr) {
        if (created) ZPR_PlatformFile_Remove(made_in_place_.c_str());
        ZPR_PlatformFile_Close(handle);
        if (held_for_removal_) ZPR_Platform_KeepOnInterrupt(made_in_place_.c_str());
        held_for_removal_ = false;
        made_in_place_.clear();
        *failed = QEL_OutputFailure::kCreate;
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    in_place_->AddRef();
    stream->Reset(in_place_);
    if (reserve) in_place_->ReserveBeforeCut(reserve_);
    if (whole_ && !created && !direct) in_place_->HoldWhole();
    return ZPR_SUCCESS;
}

ZPR_Result QEL_ToolOutput::OpenInPlace(ZPR_PlatformFile* handle, bool* created, QEL_OutputFailure* failed) {
    *created = false;
    // Another run may make, or remove, the file between two steps: a few tries decide.
    constexpr int kTries = 8;
    ZPR_Result result = ZPR_FAILURE;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // An existing file is opened as it is, with stop signals free: opening a FIFO waits for
        // its reader.
        result = ZPR_PlatformFile_Open(path_, {false, true, false, false}, handle);
        if (result == ZPR_SUCCESS) {
            if (!ZPR_PlatformFile_IsRegular(*handle)) return ZPR_SUCCESS;
            // Two runs writing one file in place would mix their bytes: the second is refused.
            if ((result = ZPR_PlatformFile_TryLock(*handle)) != ZPR_SUCCESS) {
                ZPR_PlatformFile_Close(*handle);
                *failed = QEL_OutputFailure::kBusy;
                return result;
            }
            // The run that made the file may have removed it before this one took its lock.
            if (ZPR_PlatformFile_NameLeadsTo(path_, *handle)) return ZPR_SUCCESS;
            ZPR_PlatformFile_Close(*handle);
            result = ZPR_FAILURE;
            continue;
        }
        if (result != ZPR_ERROR_NO_SUCH_FILE) break;
        // Only a file this run made is removed when it fails: it is made only where none exists,
        // and it is this run's once locked. A stop signal waits until the file is held for removal;
        // none of these steps waits.
        const ZPR_StopSignalsDeferred deferred;
        result = ZPR_PlatformFile_CreateNew(path_, handle);
        if (result == ZPR_ERROR_INVALID_STATE) continue;  // made by another run meanwhile
        if (result != ZPR_SUCCESS) break;
        if ((result = ZPR_PlatformFile_TryLock(*handle)) != ZPR_SUCCESS) {
            // Another run opened it and holds it: the file is that run's output now.
            ZPR_PlatformFile_Close(*handle);
            *failed = QEL_OutputFailure::kBusy;
            return result;
        }
        *created = true;
        made_in_place_ = ZPR_PlatformFile_ResolveLinks(path_);
        // Until the run succeeds, the file holds partial output at most.
        held_for_removal_ = ZPR_Platform_RemoveOnInterrupt(made_in_place_.c_str());
        return ZPR_SUCCESS;
    }
    *handle = ZPR_PLATFORM_FILE_INVALID;
    *failed = QEL_OutputFailure::kOpen;
    return result;
}

void QEL_ToolOutput::HoldUntil(std::function<bool()> ready) {
    if (in_place_ != nullptr) in_place_->HoldUntil(std::move(ready));
}

QEL_ToolStep QEL_ToolOutput::Commit() {
    if (in_place_ != nullptr) {
        const ZPR_Result result = in_place_->Finish();
        in_place_->Release();
        in_place_ = nullptr;
        if (held_for_removal_) ZPR_Platform_KeepOnInterrupt(made_in_place_.c_str());
        held_for_removal_ = false;
        made_in_place_.clear();
        if (result != ZPR_SUCCESS) {
            return QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format("cannot write file %s", path_)));
        }
    }
    if (temporary_.empty()) return QEL_ToolStep::Go();
    const ZPR_Result result = ZPR_PlatformFile_Rename(temporary_.c_str(), target_.c_str());
    if (result != ZPR_SUCCESS) {
        QEL_ToolStep step = QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format("cannot write file %s", path_)));
        Discard();
        return step;
    }
    ZPR_Platform_KeepOnInterrupt(temporary_.c_str());
    temporary_.clear();
    return QEL_ToolStep::Go();
}

void QEL_ToolOutput::Discard() {
    if (in_place_ != nullptr) {
        // A file this run made holds nothing or partial output: it goes again.
        if (in_place_->Created()) ZPR_PlatformFile_Remove(made_in_place_.c_str());
        in_place_->Drop();
        in_place_->Release();
        in_place_ = nullptr;
        if (held_for_removal_) ZPR_Platform_KeepOnInterrupt(made_in_place_.c_str());
        held_for_removal_ = false;
        made_in_place_.clear();
    }
    if (temporary_.empty()) return;
    ZPR_PlatformFile_Remove(temporary_.c_str());
    ZPR_Platform_KeepOnInterrupt(temporary_.c_str());
    temporary_.clear();
}

std::function<bool()> QEL_OnceProgrammeRead(ZPR_Interface* stream) {
    return [stream] {
        QEL_StreamReport report;
        return QEL_StreamFilter_GetReport(stream, &report) == ZPR_SUCCESS && report.programmes != 0;
    };
}

std::function<bool()> QEL_OnceDecrypting(ZPR_Interface* stream) {
    return [stream] {
        QEL_StreamReport report;
        return QEL_StreamFilter_GetReport(stream, &report) == ZPR_SUCCESS && report.decrypted_packets != 0;
    };
}

QEL_ToolStep QEL_OpenOutput(const char* path, QEL_ToolOutput* output, QEL_FileHolder* file,
                            ZPR_Ref<ZPR_OutputStream>* stream) {
    output->Prepare(path);
    QEL_OutputFailure failed = QEL_OutputFailure::kNone;
    const ZPR_Result result = output->Open(file, stream, &failed);
    switch (failed) {
        case QEL_OutputFailure::kNone:
            return QEL_ToolStep{false, 0, output->InPlaceNote(), {}};
        case QEL_OutputFailure::kCreate:
            return QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format(QEL_MSG_CANNOT_CREATE_FILE, path)));
        case QEL_OutputFailure::kOpen:
            return QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format(QEL_MSG_CANNOT_OPEN_FILE, path)));
        case QEL_OutputFailure::kBusy:
            return QEL_ToolStep::Stop(result, QEL_Format(QEL_MSG_OUTPUT_BUSY, path));
        case QEL_OutputFailure::kNoRoom:
            return QEL_ToolStep::Stop(result, output->InPlaceNote() + QEL_Format(QEL_MSG_NO_ROOM, path));
        case QEL_OutputFailure::kStream:
            break;
    }
    return QEL_ToolStep::Stop(result);
}

QEL_ToolStep QEL_FinishOutputs(QEL_ToolStep step, std::initializer_list<QEL_ToolOutput*> outputs) {
    // Stop signals wait while the outputs take their names, so that a run never ends with one in
    // place and another not; one that came meanwhile ends the run once all stand.
    std::optional<ZPR_StopSignalsDeferred> deferred;
    if (!step.stop && step.status == 0) deferred.emplace();
    for (QEL_ToolOutput* output : outputs) {
        if (step.stop || step.status != 0) {
            output->Discard();
            continue;
        }
        if (QEL_ToolStep committed = output->Commit(); committed.stop) {
            committed.err = step.err + committed.err;
            step = std::move(committed);
        }
    }
    return step;
}

std::string QEL_NoPacketLine(const char* path) {
    const std::string line(QEL_MSG_NO_PACKET, std::strlen(QEL_MSG_NO_PACKET) - 1);
    return QEL_Format("%s (%s)\n", line.c_str(), path);
}

namespace {

// A file by its name, or a standard stream by its descriptor.
ZPR_PlatformFileRef FileRef(const char* path) {
    static constexpr std::pair<const char*, ZPR_StandardFile> kStandard[] = {
        {"@STDIN", ZPR_StandardFile::kInput}, {"@STDOUT", ZPR_StandardFile::kOutput}, {"@STDERR", ZPR_StandardFile::kError}};
    for (const auto& [name, which] : kStandard) {
        if (std::strcmp(path, name) == 0) return {nullptr, ZPR_PlatformFile_GetStandard(which)};
    }
    return {path, ZPR_PLATFORM_FILE_INVALID};
}

}  // namespace

bool QEL_IsSameFile(const char* input_path, const char* output_path) {
    if (input_path == nullptr || output_path == nullptr) return false;
    return ZPR_PlatformFile_AreSameRegularFile(FileRef(input_path), FileRef(output_path));
}

namespace {

// Bytes looked at before the input is used: enough for several packets of either size.
constexpr ZPR_Size kFirstBytesSize = 8 * 192;

// An input stream that gives back the first bytes read from another one before reading on in it.
class ReplayingInputStream final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    ReplayingInputStream(ZPR_InputStream* rest, const ZPR_UInt8* first, ZPR_Size size)
        : rest_(rest), first_(first, first + size) {
        ZPR_AddRef(rest);
    }
    ~ReplayingInputStream() override { ZPR_Release(rest_); }

    ZPR_Result Read(void* buffer, ZPR_Size size, ZPR_Size* count) override {
        if (given_ == first_.size()) return rest_->Read(buffer, size, count);
        const ZPR_Size n = std::min<ZPR_Size>(size, static_cast<ZPR_Size>(first_.size() - given_));
        std::memcpy(buffer, first_.data() + given_, n);
        given_ += n;
        *count = n;
        return ZPR_SUCCESS;
    }
    // No position to go back to: bytes read ahead by a reader stay read.
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64* position) override { return rest_->Tell(position); }
    ZPR_Result GetSize(ZPR_UInt64* size) override { return rest_->GetSize(size); }
    ZPR_Result GetAvailable(ZPR_UInt64* available) override { return rest_->GetAvailable(available); }

private:
    ZPR_InputStream* rest_;
    std::vector<ZPR_UInt8> first_;
    std::size_t given_ = 0;
};

}  // namespace

bool QEL_Has192BytePackets(const ZPR_UInt8* bytes, ZPR_Size size) {
    constexpr ZPR_Size kPrefix = 4;
    constexpr ZPR_Size kSize = QEL_MPEG2_TS_PACKET_SIZE + kPrefix;
    size = std::min(size, kFirstBytesSize);
    if (size < kPrefix + kSize + 1) return false;
    // The framing whose sync positions mostly hold the sync byte: one damaged packet among the
    // first few does not make 192-byte packets look like anything else.
    const auto hits = [bytes, size](ZPR_Size first, ZPR_Size step, ZPR_Size* positions) {
        ZPR_Size found = 0;
        *positions = 0;
        for (ZPR_Size at = first; at < size; at += step, ++*positions) found += bytes[at] == QEL_MPEG2_TS_SYNC_BYTE ? 1 : 0;
        return found;
    };
    ZPR_Size positions_192 = 0;
    ZPR_Size positions_188 = 0;
    const ZPR_Size hits_192 = hits(kPrefix, kSize, &positions_192);
    const ZPR_Size hits_188 = hits(0, QEL_MPEG2_TS_PACKET_SIZE, &positions_188);
    return 2 * hits_192 > positions_192 && hits_192 > hits_188;
}

QEL_ToolStep QEL_OpenInput(const char* input_path, QEL_FileHolder* file, ZPR_Ref<ZPR_InputStream>* input,
                           bool refuse_192_byte_packets) {
    QEL_ToolStep step = QEL_OpenFile(input_path, ZPR_FILE_OPEN_MODE_READ, file);
    if (step.stop) return step;
    ZPR_Result result = ZPR_File_GetInputStream(file->get(), input->out());
    if (result != ZPR_SUCCESS) return QEL_ToolStep::Stop(result);
    // The input's framing is known before anything is made of it: another framing, no byte at all,
    // or an input that cannot be read is refused.
    std::array<ZPR_UInt8, kFirstBytesSize> first;
    ZPR_Size first_size = 0;
    while (first_size < first.size()) {
        ZPR_Size got = 0;
        result = (*input)->Read(first.data() + first_size, static_cast<ZPR_Size>(first.size() - first_size), &got);
        if (result != ZPR_SUCCESS || got == 0) break;
        first_size += got;
    }
    if (result != ZPR_SUCCESS && result != ZPR_ERROR_END_OF_STREAM && first_size == 0) {
        return QEL_ToolStep::Stop(result, QEL_LineNamingFile(QEL_Format(QEL_MSG_CANNOT_READ_INPUT, result), input_path));
    }
    if (first_size == 0) return QEL_ToolStep::Stop(QEL_ERROR_NO_SYNC_BYTE, QEL_NoPacketLine(input_path));
    if (refuse_192_byte_packets && QEL_Has192BytePackets(first.data(), first_size)) {
        return QEL_ToolStep::Stop(QEL_ERROR_NO_SYNC_BYTE, QEL_MSG_192_BYTE_PACKETS);
    }
    ReplayingInputStream* replaying = new (std::nothrow) ReplayingInputStream(input->get(), first.data(), first_size);
    if (replaying == nullptr) return QEL_ToolStep::Stop(ZPR_ERROR_OUT_OF_MEMORY);
    input->Reset(replaying);
    return QEL_ToolStep::Go();
}

QEL_ToolStep QEL_OpenInputAndOutput(const char* input_path, const char* output_path, QEL_ToolFiles* files) {
    if (QEL_IsSameFile(input_path, output_path)) {
        return QEL_ToolStep::Stop(QEL_TOOL_STATUS_ARGUMENTS, QEL_Format(QEL_MSG_SAME_FILE, output_path));
    }
    QEL_ToolStep step = QEL_OpenInput(input_path, &files->input_file, &files->input, true);
    if (step.stop) return step;
    ZPR_UInt64 input_size = 0;
    const bool size_known = ZPR_File_GetSize(files->input_file.get(), &input_size) == ZPR_SUCCESS && input_size != 0;
    files->output_target.ReserveForInput(input_size, size_known);
    return QEL_OpenOutput(output_path, &files->output_target, &files->output_file, &files->output);
}
