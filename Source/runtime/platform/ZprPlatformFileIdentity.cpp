#include "ZprPlatformFileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "ZprPlatformFileReplacement.h"

namespace {

bool StatOf(ZPR_PlatformFileRef file, struct stat* info) {
    if (file.name != nullptr) return ::stat(file.name, info) == 0;
    return file.descriptor >= 0 && ::fstat(file.descriptor, info) == 0;
}

}  // namespace

bool ZPR_PlatformFile_AreSameRegularFile(ZPR_PlatformFileRef a, ZPR_PlatformFileRef b) {
    struct stat info_a {};
    struct stat info_b {};
    if (!StatOf(a, &info_a) || !StatOf(b, &info_b)) return false;
    return S_ISREG(info_a.st_mode) && S_ISREG(info_b.st_mode) && info_a.st_dev == info_b.st_dev &&
           info_a.st_ino == info_b.st_ino;
}

bool ZPR_PlatformFile_IsSameRegularFile(const char* name_a, const char* name_b) {
    if (name_a == nullptr || name_b == nullptr) return false;
    return ZPR_PlatformFile_AreSameRegularFile({name_a, ZPR_PLATFORM_FILE_INVALID}, {name_b, ZPR_PLATFORM_FILE_INVALID});
}

namespace {

// Whether `directory` is the process's descriptor directory, however it is spelt (/dev/fd,
// /proc/self/fd, /proc/<pid>/fd, /proc/thread-self/fd, with extra slashes).
bool IsDescriptorDirectory(const std::string& directory) {
    struct stat named {};
    if (directory.empty() || ::stat(directory.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return false;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat info {};
        if (::stat(own, &info) == 0 && info.st_dev == named.st_dev && info.st_ino == named.st_ino) return true;
    }
    return false;
}

// The descriptor number a name of the descriptor directory (or /dev/stdin, /dev/stdout,
// /dev/stderr) gives, or -1.
int DescriptorNamed(std::string_view name) {
    if (name == "/dev/stdin") return STDIN_FILENO;
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return -1;
    const std::string_view number = name.substr(slash + 1);
    if (number.empty() || number.size() > 9) return -1;
    int fd = 0;
    for (char digit : number) {
        if (digit < '0' || digit > '9') return -1;
        fd = fd * 10 + (digit - '0');
    }
    return IsDescriptorDirectory(std::string(name.substr(0, slash))) ? fd : -1;
}

}  // namespace

ZPR_DescriptorName ZPR_PlatformFile_NameOfDescriptor(const char* name, ZPR_PlatformFile* descriptor) {
    if (name == nullptr) return ZPR_DescriptorName::kNone;
    // Links are followed one at a time: /dev/stdout leads to /proc/self/fd/1, which leads to
    // the file behind the descriptor.
    std::string current(name);
    for (int links = 0; links < 40; ++links) {
        const int fd = DescriptorNamed(current);
        if (fd >= 0) {
            *descriptor = fd;
            // A descriptor the caller did not give may be one this program opened since.
            return ZPR_PlatformFile_WasOpenAtStart(fd) ? ZPR_DescriptorName::kOpen : ZPR_DescriptorName::kClosed;
        }
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return ZPR_DescriptorName::kNone;
        char target[4096];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0) return ZPR_DescriptorName::kNone;
        const std::string link(target, static_cast<std::size_t>(length));
        const std::size_t slash = current.rfind('/');
        current = link[0] == '/' || slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
    return ZPR_DescriptorName::kNone;
}

bool ZPR_PlatformFile_NamesDescriptor(const char* name, ZPR_PlatformFile* descriptor) {
    ZPR_PlatformFile found = ZPR_PLATFORM_FILE_INVALID;
    if (ZPR_PlatformFile_NameOfDescriptor(name, &found) != ZPR_DescriptorName::kOpen) return false;
    *descriptor = found;
    return true;
}

namespace {

// The directory part of a name ("." when it has none) and its last part.
struct NameParts {
    std::string_view directory;
    std::string_view entry;
};

NameParts SplitName(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {".", name};
    return {slash == 0 ? name.substr(0, 1) : name.substr(0, slash), name.substr(slash + 1)};
}

}  // namespace

bool ZPR_PlatformFile_NamesSameFile(const char* name_a, const char* name_b) {
    if (name_a == nullptr || name_b == nullptr) return false;
    struct stat a {};
    struct stat b {};
    const bool a_exists = stat(name_a, &a) == 0;
    const bool b_exists = stat(name_b, &b) == 0;
    if (a_exists || b_exists) return ZPR_PlatformFile_IsSameRegularFile(name_a, name_b);
    // A link to a file not made yet leads to the name the run would create.
    const std::string resolved_a = ZPR_PlatformFile_ResolveLinks(name_a);
    const std::string resolved_b = ZPR_PlatformFile_ResolveLinks(name_b);
    const NameParts parts_a = SplitName(resolved_a);
    const NameParts parts_b = SplitName(resolved_b);
    if (parts_a.entry != parts_b.entry || parts_a.entry.empty()) return false;
    const std::string directory_a(parts_a.directory);
    const std::string directory_b(parts_b.directory);
    if (stat(directory_a.c_str(), &a) != 0 || stat(directory_b.c_str(), &b) != 0) return directory_a == directory_b;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
