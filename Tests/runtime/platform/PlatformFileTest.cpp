/*
 * Checks the platform file layer: how errno values map to results, that Close leaves the standard
 * descriptors open, that Open refuses empty names and directories and sets its output to the
 * invalid descriptor, and that the last system error always belongs to the most recent call.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ZprPlatformFile.h"

namespace {

TEST(PlatformFile, ErrorTable) {
    struct Case {
        int error;
        ZPR_Result result;
    };
    const Case cases[] = {
        {ENOENT, ZPR_ERROR_NO_SUCH_FILE}, {ENOTDIR, ZPR_ERROR_NO_SUCH_FILE}, {EACCES, ZPR_ERROR_ACCESS_DENIED},
        {EPERM, ZPR_ERROR_ACCESS_DENIED}, {EISDIR, ZPR_ERROR_ACCESS_DENIED}, {EROFS, ZPR_ERROR_ACCESS_DENIED},
        {ETXTBSY, ZPR_ERROR_ACCESS_DENIED}, {EBADF, ZPR_ERROR_ACCESS_DENIED}, {ENOSPC, ZPR_FAILURE},
        {EIO, ZPR_FAILURE},
        // A failed call whose errno says nothing must still fail.
        {0, ZPR_FAILURE},
    };
    // ENOTDIR counts as a missing file and EISDIR, ETXTBSY and EBADF as denied access, so callers
    // see one result per kind of cause.
    for (const Case& c : cases) EXPECT_EQ(ZPR_MapPlatformFileError(c.error), c.result) << c.error;
}

TEST(PlatformFile, StandardDescriptorsAreNeverClosed) {
    EXPECT_TRUE(ZPR_PlatformFile_IsStandard(ZPR_PlatformFile_GetStandard(ZPR_StandardFile::kInput)));
    EXPECT_EQ(ZPR_PlatformFile_GetStandard(ZPR_StandardFile::kOutput), 1);
    EXPECT_EQ(ZPR_PlatformFile_GetStandard(ZPR_StandardFile::kError), 2);
    // Closing descriptor 2 must do nothing: GetSize on it still succeeding shows it is open.
    ZPR_PlatformFile_Close(2);
    ZPR_UInt64 size = 0;
    EXPECT_EQ(ZPR_PlatformFile_GetSize(2, &size), ZPR_SUCCESS);
}

TEST(PlatformFile, OpenRefusesEmptyNamesAndDirectories) {
    // Preset to 0 so the test shows Open writes the invalid descriptor even when it fails.
    ZPR_PlatformFile fd = 0;
    EXPECT_EQ(ZPR_PlatformFile_Open("", {true, false, false, false}, &fd), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(fd, ZPR_PLATFORM_FILE_INVALID);
    // A directory opened for reading gives ACCESS_DENIED, with EISDIR kept as the last error
    // below.
    EXPECT_EQ(ZPR_PlatformFile_Open("/tmp", {true, false, false, false}, &fd), ZPR_ERROR_ACCESS_DENIED);
    EXPECT_EQ(fd, ZPR_PLATFORM_FILE_INVALID);
}

// The system's error of the last call is kept for the caller's message, and forgotten by the next
// call, so that it never explains a later failure.
TEST(PlatformFile, LastErrorBelongsToTheLastCall) {
    ZPR_PlatformFile fd = ZPR_PLATFORM_FILE_INVALID;
    EXPECT_EQ(ZPR_PlatformFile_Open("/nonexistent-dir/x", {true, false, false, false}, &fd), ZPR_ERROR_NO_SUCH_FILE);
    EXPECT_EQ(ZPR_PlatformFile_GetLastError(), ENOENT);
    char text[128];
    EXPECT_STREQ(ZPR_PlatformFile_DescribeError(ENOENT, text, sizeof text), "No such file or directory");
    EXPECT_EQ(ZPR_PlatformFile_Open("/tmp", {true, false, false, false}, &fd), ZPR_ERROR_ACCESS_DENIED);
    EXPECT_EQ(ZPR_PlatformFile_GetLastError(), EISDIR);

    ZPR_PlatformFile full = ZPR_PLATFORM_FILE_INVALID;
    // /dev/full opens but every write to it fails with ENOSPC, giving a sure write failure; the
    // successful open clears the last error to 0.
    ASSERT_EQ(ZPR_PlatformFile_Open("/dev/full", {false, true, false, false}, &full), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_PlatformFile_GetLastError(), 0);
    const char byte = 0;
    ZPR_Size written = 0;
    EXPECT_EQ(ZPR_PlatformFile_Write(full, &byte, 1, &written), ZPR_FAILURE);
    EXPECT_EQ(ZPR_PlatformFile_GetLastError(), ENOSPC);
    ZPR_PlatformFile_Close(full);
    // The empty name is refused before any system call, so the last error is cleared rather than
    // left as ENOSPC.
    EXPECT_EQ(ZPR_PlatformFile_Open("", {true, false, false, false}, &fd), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_PlatformFile_GetLastError(), 0);
}

}  // namespace
