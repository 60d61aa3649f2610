// Names of open descriptors, and files given by name or by descriptor.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "ZprPlatformFileIdentity.h"

namespace {

// Each row pairs a name with the descriptor it must name, or -1 where NamesDescriptor must return
// false and leave `found` unchecked.
TEST(PlatformFileIdentity, NamesOfOpenDescriptors) {
    char directory[] = "/tmp/zpr-identity-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/f";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // A descriptor past 0, 1 and 2, so that the rows naming it cannot pass by matching a standard
    // descriptor.
    ASSERT_GE(fd, 3);
    const std::string link = std::string(directory) + "/to-stdout";
    // A link to /dev/stdout counts as a name of descriptor 1: the row {link, 1} expects the link
    // to be followed.
    ASSERT_EQ(symlink("/dev/stdout", link.c_str()), 0);
    const int closed = 1000;
    // fcntl failing shows descriptor 1000 is not open, so /dev/fd/1000 must not count as a
    // descriptor's name.
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);
    struct Row {
        std::string name;
        int descriptor;  // -1: not a descriptor's name
    };
    const Row rows[] = {
        {"/dev/stdin", 0},
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/fd/" + std::to_string(fd), fd},
        {"/proc/self/fd/" + std::to_string(fd), fd},
        {"/proc/thread-self/fd/" + std::to_string(fd), fd},
        {"/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd), fd},
        {"/dev/fd//" + std::to_string(fd), fd},
        {"/dev//fd/./" + std::to_string(fd), fd},
        {std::string(directory) + "/" + std::to_string(fd), -1},
        {link, 1},
        {"/dev/fd/" + std::to_string(closed), -1},
        {"/dev/fd/", -1},
        {"/dev/fd/1x", -1},
        {"/dev/fdx/1", -1},
        {file, -1},
        {"/dev/null", -1},
        {std::string(directory) + "/missing", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ZPR_PlatformFile found = ZPR_PLATFORM_FILE_INVALID;
        // The result must be true exactly for rows with a descriptor; `found` is compared only
        // then.
        EXPECT_EQ(ZPR_PlatformFile_NamesDescriptor(r.name.c_str(), &found), r.descriptor >= 0);
        if (r.descriptor >= 0) { EXPECT_EQ(found, r.descriptor); }
    }
    // A descriptor and a name of one regular file are one file; another file, or a device, is not.
    const std::string other = std::string(directory) + "/g";
    std::fclose(std::fopen(other.c_str(), "w"));
    // Each side is a name and descriptor pair; here one side gives only the descriptor, the other
    // only the name.
    EXPECT_TRUE(ZPR_PlatformFile_AreSameRegularFile({nullptr, fd}, {file.c_str(), ZPR_PLATFORM_FILE_INVALID}));
    EXPECT_FALSE(ZPR_PlatformFile_AreSameRegularFile({nullptr, fd}, {other.c_str(), ZPR_PLATFORM_FILE_INVALID}));
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Descriptor and name reach the same device here, yet the answer is false because it is no
    // regular file.
    EXPECT_FALSE(ZPR_PlatformFile_AreSameRegularFile({nullptr, null}, {"/dev/null", ZPR_PLATFORM_FILE_INVALID}));
    close(null);
    close(fd);
    unlink(link.c_str());
    unlink(file.c_str());
    unlink(other.c_str());
    rmdir(directory);
}

}  // namespace
