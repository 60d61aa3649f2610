#include "ZprPlatformFileIdentity.h"

#include <sys/stat.h>

bool ZPR_PlatformFile_IsSameRegularFile(const char* name_a, const char* name_b) {
    if (name_a == nullptr || name_b == nullptr) return false;
    struct stat a {};
    struct stat b {};
    if (stat(name_a, &a) != 0 || stat(name_b, &b) != 0) return false;
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
