/*
 * Follows symbolic links from a name, then creates an empty file beside the file they lead to,
 * named after it plus a dot and six random characters, for the caller to write and rename over it.
 * An existing file must be a writable regular file with one link. Its mode, owner and group are
 * carried over to the new file, and the new file is removed again when they cannot be.
 */
#include "ZprPlatformFileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "ZprPlatformFile.h"
#include "ZprPlatformRandom.h"

namespace {

// As the system's own limit on links followed in one name.
constexpr int kMaxLinks = 40;
// Each attempt draws a fresh suffix, and a name already taken (EEXIST) moves on to the next; after
// 100 clashes the call gives ZPR_FAILURE.
constexpr int kMaxAttempts = 100;
// Holds 62 characters, and each random byte picks one by byte % 62: byte 200 gives index 14, 'o'.
constexpr char kSuffixDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kSuffixLength = 6;

// Keeps the trailing slash ("out/a" gives "out/") so a relative link can be appended; a name
// without a slash gives an empty string.
std::string DirectoryOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return {};
    return name.substr(0, slash + 1);
}

}  // namespace

std::string ZPR_PlatformFile_ResolveLinks(const char* name) {
    std::string resolved(name != nullptr ? name : "");
    for (int links = 0; links < kMaxLinks; ++links) {
        struct stat info {};
        if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        std::array<char, 4096> target{};
        const ssize_t length = ::readlink(resolved.c_str(), target.data(), target.size() - 1);
        if (length <= 0) break;
        const std::string link(target.data(), static_cast<std::size_t>(length));
        // An absolute link replaces the name, while a relative one is read from the link's own
        // directory: "out/a" leading to "b" becomes "out/b".
        resolved = link[0] == '/' ? link : DirectoryOf(resolved) + link;
    }
    return resolved;
}

ZPR_Result ZPR_PlatformFile_CreateReplacement(const char* name, std::string* target, std::string* temporary,
                                              int* error) {
    if (error != nullptr) *error = 0;
    if (name == nullptr || name[0] == '\0') return ZPR_ERROR_INVALID_PARAMETERS;
    const auto failed = [error](int system_error) {
        if (error != nullptr) *error = system_error;
        return ZPR_MapPlatformFileError(system_error);
    };
    const std::string resolved = ZPR_PlatformFile_ResolveLinks(name);
    mode_t mode = 0666;  // narrowed by the process's file mode creation mask
    struct stat info {};
    const bool exists = ::stat(resolved.c_str(), &info) == 0;
    if (exists) {
        // Renaming over a file with other hard links would leave those links on the old bytes;
        // ZPR_ERROR_NOT_SUPPORTED tells the caller to write in place instead.
        if (!S_ISREG(info.st_mode) || info.st_nlink > 1) return ZPR_ERROR_NOT_SUPPORTED;
        if (::access(resolved.c_str(), W_OK) != 0) return ZPR_ERROR_ACCESS_DENIED;
        mode = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::array<unsigned char, kSuffixLength> random{};
        if (ZPR_Platform_GetRandomBytes(random.data(), static_cast<ZPR_Size>(random.size())) != ZPR_SUCCESS) {
            return ZPR_FAILURE;
        }
        std::string candidate = resolved + ".";
        for (unsigned char byte : random) candidate += kSuffixDigits[byte % (sizeof kSuffixDigits - 1)];
        int fd;
        do {
            // O_EXCL makes the open fail rather than take over a file someone else made under the
            // same name.
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return failed(errno);
        }
        if (exists) {
            // The replacement takes the old file's owner and group, or there is none: a file of
            // another user, or of a group the caller is no member of, is written in place.
            struct stat made {};
            // The ownership check passes when the new file already has the old owner and group, or
            // when fchown can give them to it.
            const bool owned = ::fstat(fd, &made) == 0 &&
                               ((made.st_uid == info.st_uid && made.st_gid == info.st_gid) ||
                                ::fchown(fd, info.st_uid, info.st_gid) == 0);
            if (!owned) {
                ::close(fd);
                ::unlink(candidate.c_str());
                return ZPR_ERROR_NOT_SUPPORTED;
            }
            ::fchmod(fd, mode);  // the creation mask must not narrow the old file's bits, nor fchown clear them
        }
        ::close(fd);
        *target = resolved;
        *temporary = std::move(candidate);
        return ZPR_SUCCESS;
    }
    return ZPR_FAILURE;
}

void ZPR_PlatformFile_Remove(const char* name) {
    if (name != nullptr) ::unlink(name);
}
