#include "ZprPlatformFileIdentity.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "ZprPlatformFileReplacement.h"

bool ZPR_PlatformFile_IsSameRegularFile(const char* name_a, const char* name_b) {
    if (name_a == nullptr || name_b == nullptr) return false;
    struct stat a {};
    struct stat b {};
    if (stat(name_a, &a) != 0 || stat(name_b, &b) != 0) return false;
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
