#include "ZprPlatformFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static_assert(sizeof(off_t) == 8, "file positions need a 64-bit off_t");

namespace {

thread_local int last_error = 0;

// Keeps the system's error of a failing call for ZPR_PlatformFile_GetLastError and maps it.
ZPR_Result Fail(int error) {
    last_error = error;
    return ZPR_MapPlatformFileError(error);
}

ZPR_Result Succeed() {
    last_error = 0;
    return ZPR_SUCCESS;
}

// open(2), retried when a signal interrupts it; a file it creates gets 0666 less the mask.
int OpenRetried(const char* name, int flags) {
    int fd;
    do {
        fd = ::open(name, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The two strerror_r variants of the C libraries.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }

}  // namespace

ZPR_Result ZPR_MapPlatformFileError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ZPR_ERROR_NO_SUCH_FILE;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
        // A descriptor opened without read or write access refuses that transfer with EBADF; the
        // holder keeps its descriptor open, so that is the only way to get it here.
        case EBADF:
            return ZPR_ERROR_ACCESS_DENIED;
        default:
            return ZPR_FAILURE;  // also for 0: a failed call never turns into success
    }
}

ZPR_Result ZPR_PlatformFile_Open(const char* name, ZPR_PlatformOpenMode mode, ZPR_PlatformFile* out) {
    *out = ZPR_PLATFORM_FILE_INVALID;
    if (name == nullptr || name[0] == 0) {
        last_error = 0;
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    int flags = O_CLOEXEC;
    if (mode.read && mode.write) {
        flags |= O_RDWR;
    } else if (mode.write) {
        flags |= O_WRONLY;
    } else if (mode.read || mode.create || mode.truncate) {
        flags |= O_RDONLY;
    } else {
        flags |= O_PATH;  // no access: size queries only
    }
    if (mode.create) flags |= O_CREAT;
    if (mode.truncate) flags |= O_TRUNC;
    const int fd = OpenRetried(name, flags);
    if (fd < 0) return Fail(errno);
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return Fail(EISDIR);
    }
    *out = fd;
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_CreateNew(const char* name, ZPR_PlatformFile* out) {
    *out = ZPR_PLATFORM_FILE_INVALID;
    if (name == nullptr || name[0] == 0) {
        last_error = 0;
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    const int fd = OpenRetried(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != EEXIST) return Fail(errno);
        last_error = EEXIST;
        return ZPR_ERROR_INVALID_STATE;
    }
    *out = fd;
    return Succeed();
}

bool ZPR_PlatformFile_NameLeadsTo(const char* name, ZPR_PlatformFile file) {
    struct stat named {};
    struct stat open {};
    return name != nullptr && ::stat(name, &named) == 0 && ::fstat(file, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

ZPR_PlatformFileKind ZPR_PlatformFile_KindOf(const char* name) {
    struct stat info {};
    if (name == nullptr || ::stat(name, &info) != 0) return ZPR_PlatformFileKind::kMissing;
    if (S_ISREG(info.st_mode)) return ZPR_PlatformFileKind::kRegular;
    if (S_ISDIR(info.st_mode)) return ZPR_PlatformFileKind::kDirectory;
    if (S_ISFIFO(info.st_mode)) return ZPR_PlatformFileKind::kFifo;
    return ZPR_PlatformFileKind::kOther;
}

ZPR_Result ZPR_PlatformFile_OpenRegularForReading(const char* name, ZPR_PlatformFile* out) {
    *out = ZPR_PLATFORM_FILE_INVALID;
    if (name == nullptr || name[0] == 0) {
        last_error = 0;
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int fd = OpenRetried(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Fail(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        last_error = 0;
        return ZPR_ERROR_NOT_SUPPORTED;
    }
    *out = fd;
    return Succeed();
}

ZPR_PlatformFile ZPR_PlatformFile_GetStandard(ZPR_StandardFile which) {
    switch (which) {
        case ZPR_StandardFile::kInput:
            return STDIN_FILENO;
        case ZPR_StandardFile::kOutput:
            return STDOUT_FILENO;
        case ZPR_StandardFile::kError:
            return STDERR_FILENO;
    }
    return ZPR_PLATFORM_FILE_INVALID;
}

namespace {

// The standard descriptors that were closed when the program started, by number.
bool closed_at_start[3] = {false, false, false};

bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The descriptors above 2 open when the program started, in rising order, once noted.
bool open_at_start_noted = false;
std::vector<int> open_at_start;

// Lists the open descriptors from the process's descriptor directory, or tries the first 1,024
// one by one where it cannot be read.
void NoteOpenDescriptors() {
    open_at_start.clear();
    if (DIR* directory = ::opendir("/proc/self/fd"); directory != nullptr) {
        const int own = ::dirfd(directory);
        while (const dirent* entry = ::readdir(directory)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != 0 || fd <= STDERR_FILENO || fd == own || fd > INT32_MAX) continue;
            open_at_start.push_back(static_cast<int>(fd));
        }
        ::closedir(directory);
        std::sort(open_at_start.begin(), open_at_start.end());
    } else {
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
            if (IsOpenDescriptor(fd)) open_at_start.push_back(fd);
        }
    }
    open_at_start_noted = true;
}

}  // namespace

bool ZPR_PlatformFile_WasOpenAtStart(ZPR_PlatformFile file) {
    if (file < 0 || !IsOpenDescriptor(file)) return false;
    if (!open_at_start_noted) return true;
    if (file <= STDERR_FILENO) return !closed_at_start[file];
    return std::binary_search(open_at_start.begin(), open_at_start.end(), file);
}

void ZPR_PlatformFile_FillClosedStandard() {
    NoteOpenDescriptors();
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (IsOpenDescriptor(fd)) continue;
        // The lowest free number is taken: this one, as the lower ones are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) continue;
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
        closed_at_start[fd] = true;
    }
}

ZPR_Result ZPR_PlatformFile_OpenStandard(ZPR_StandardFile which, ZPR_PlatformFile* out) {
    const int fd = ZPR_PlatformFile_GetStandard(which);
    *out = ZPR_PLATFORM_FILE_INVALID;
    if (fd < 0) return Fail(EBADF);
    if (closed_at_start[fd] || !IsOpenDescriptor(fd)) return Fail(EBADF);
    *out = fd;
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_FlushStandardOutput() {
    if (closed_at_start[STDOUT_FILENO]) return Fail(EBADF);
    errno = 0;
    if (std::fflush(stdout) != 0) return Fail(errno);
    // A write that failed earlier, when stdio wrote out a full buffer, left only the error flag.
    if (std::ferror(stdout) != 0) return Fail(0);
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_Duplicate(ZPR_PlatformFile file, ZPR_PlatformFile* out) {
    *out = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (*out < 0) {
        *out = ZPR_PLATFORM_FILE_INVALID;
        return Fail(errno);
    }
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_DuplicateGiven(ZPR_PlatformFile file, ZPR_PlatformFile* out) {
    *out = ZPR_PLATFORM_FILE_INVALID;
    if (!ZPR_PlatformFile_WasOpenAtStart(file)) return Fail(EBADF);
    return ZPR_PlatformFile_Duplicate(file, out);
}

bool ZPR_PlatformFile_IsStandard(ZPR_PlatformFile file) {
    return file == STDIN_FILENO || file == STDOUT_FILENO || file == STDERR_FILENO;
}

void ZPR_PlatformFile_Close(ZPR_PlatformFile file) {
    if (file < 0 || ZPR_PlatformFile_IsStandard(file)) return;
    ::close(file);  // not retried on EINTR: the descriptor is released either way on Linux
}

ZPR_Result ZPR_PlatformFile_Read(ZPR_PlatformFile file, void* buffer, ZPR_Size n, ZPR_Size* bytes_read) {
    *bytes_read = 0;
    ssize_t count;
    do {
        count = ::read(file, buffer, n);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return Fail(errno);
    *bytes_read = static_cast<ZPR_Size>(count);
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_Write(ZPR_PlatformFile file, const void* data, ZPR_Size n, ZPR_Size* bytes_written) {
    *bytes_written = 0;
    // Text printed through stdio must come out before bytes written to the same descriptor.
    if (file == STDOUT_FILENO) std::fflush(stdout);
    if (file == STDERR_FILENO) std::fflush(stderr);
    const auto* bytes = static_cast<const unsigned char*>(data);
    ZPR_Size done = 0;
    while (done < n) {
        const ssize_t count = ::write(file, bytes + done, n - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (done != 0) break;  // report what was written; the error comes back on the next write
            return Fail(errno);
        }
        if (count == 0) break;
        done += static_cast<ZPR_Size>(count);
    }
    *bytes_written = done;
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_SeekFromStart(ZPR_PlatformFile file, ZPR_UInt64 offset) {
    if (offset > static_cast<ZPR_UInt64>(INT64_MAX)) {
        last_error = 0;
        return ZPR_ERROR_OUT_OF_RANGE;
    }
    if (::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(errno);
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_SeekToEnd(ZPR_PlatformFile file, ZPR_UInt64* new_position) {
    const off_t end = ::lseek(file, 0, SEEK_END);
    if (end < 0) return Fail(errno);
    *new_position = static_cast<ZPR_UInt64>(end);
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_GetSize(ZPR_PlatformFile file, ZPR_UInt64* size) {
    struct stat info {};
    if (::fstat(file, &info) != 0) return Fail(errno);
    *size = S_ISREG(info.st_mode) ? static_cast<ZPR_UInt64>(info.st_size) : 0;
    return Succeed();
}

bool ZPR_PlatformFile_IsRegular(ZPR_PlatformFile file) {
    struct stat info {};
    return ::fstat(file, &info) == 0 && S_ISREG(info.st_mode);
}

ZPR_Result ZPR_PlatformFile_SetSize(ZPR_PlatformFile file, ZPR_UInt64 size) {
    if (size > static_cast<ZPR_UInt64>(INT64_MAX)) {
        last_error = 0;
        return ZPR_ERROR_OUT_OF_RANGE;
    }
    int done;
    do {
        done = ::ftruncate(file, static_cast<off_t>(size));
    } while (done != 0 && errno == EINTR);
    if (done != 0) return Fail(errno);
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_Reserve(ZPR_PlatformFile file, ZPR_UInt64 size) {
    if (size > static_cast<ZPR_UInt64>(INT64_MAX)) {
        last_error = 0;
        return ZPR_ERROR_OUT_OF_RANGE;
    }
    if (size == 0) return Succeed();
    struct stat before {};
    if (::fstat(file, &before) != 0) return Fail(errno);
    // Bytes the file holds up to its first hole lie in blocks it has already.
    if (static_cast<ZPR_UInt64>(before.st_size) >= size) {
        const off_t hole = ::lseek(file, 0, SEEK_HOLE);
        if (hole >= 0 && static_cast<ZPR_UInt64>(hole) >= size) return Succeed();
    }
    // posix_fallocate gives the error rather than setting errno, and retries EINTR itself.
    const int error = ::posix_fallocate(file, 0, static_cast<off_t>(size));
    if (error == 0) return Succeed();
    // ext2 and ext4 extend the file before they run out of room, and keep what they took: cutting
    // it back to its size frees the blocks past that size.
    struct stat after {};
    if (::fstat(file, &after) == 0 && after.st_size != before.st_size) {
        while (::ftruncate(file, before.st_size) != 0 && errno == EINTR) {
        }
    }
    return Fail(error);
}

ZPR_Result ZPR_PlatformFile_TryLock(ZPR_PlatformFile file) {
    int done;
    do {
        done = ::flock(file, LOCK_EX | LOCK_NB);
    } while (done != 0 && errno == EINTR);
    if (done != 0 && errno == EWOULDBLOCK) {
        last_error = EWOULDBLOCK;
        return ZPR_ERROR_ACCESS_DENIED;
    }
    // A file system without locks (ENOLCK) is written unlocked, as before locks were taken.
    return Succeed();
}

ZPR_Result ZPR_PlatformFile_Rename(const char* from, const char* to) {
    if (::rename(from, to) != 0) return Fail(errno);
    return Succeed();
}

int ZPR_PlatformFile_GetLastError() { return last_error; }

bool ZPR_PlatformFile_IsNoRoomError(int error) { return error == ENOSPC || error == EDQUOT; }

const char* ZPR_PlatformFile_DescribeError(int error, char* text, ZPR_Size size) {
    if (text == nullptr || size == 0) return "";
    text[0] = 0;
    const char* described = ErrorText(::strerror_r(error, text, size), text);
    return described != nullptr ? described : text;
}
