// Writing a file under a temporary name beside it: where the name leads, what is written directly,
// and the removal of the temporary file when a signal ends the process.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZprPlatformFileIdentity.h"
#include "ZprPlatformFileReplacement.h"
#include "ZprPlatformSignals.h"

namespace {

// Each test gets a new directory under /tmp from mkdtemp, and TearDown removes it with all it
// holds.
class PlatformFileReplacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qel-replace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The temporary stream writes `text` and closes the file at the end of the statement.
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }
    void Link(const std::string& target, const std::string& name) const {
        // A relative target is resolved from the link's own directory, so "file.ts" means
        // dir_/file.ts.
        ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
    }

    std::string dir_;
};

// ResolveLinks follows a chain of links to its last name, even when that name does not exist yet.
TEST_F(PlatformFileReplacementTest, LinksLeadToTheNameAWriteWouldCreate) {
    Write("file.ts", "x");
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    Link("file.ts", "to-file");
    Link("to-file", "to-link");
    Link("missing.ts", "dangling");
    Link("sub/deep.ts", "into-sub");
    Link(Path("abs.ts"), "absolute");
    Link("loop-b", "loop-a");
    Link("loop-a", "loop-b");
    const struct {
        std::string name;
        std::string resolved;
    } cases[] = {
        {Path("file.ts"), Path("file.ts")},   {Path("to-file"), Path("file.ts")},
        {Path("to-link"), Path("file.ts")},   {Path("dangling"), Path("missing.ts")},
        {Path("into-sub"), Path("sub/deep.ts")}, {Path("absolute"), Path("abs.ts")},
        {Path("none.ts"), Path("none.ts")},
    };
    // A name that is no link, like none.ts, which does not exist either, resolves to itself.
    for (const auto& c : cases) EXPECT_EQ(ZPR_PlatformFile_ResolveLinks(c.name.c_str()), c.resolved) << c.name;
    // A loop ends after the system's limit of links, wherever it stands then.
    const std::string looped = ZPR_PlatformFile_ResolveLinks(Path("loop-a").c_str());
    // loop-a and loop-b point at each other, so the result depends only on where the limit stops
    // the walk.
    EXPECT_TRUE(looped == Path("loop-a") || looped == Path("loop-b")) << looped;

    // Two names of one file not made yet.
    EXPECT_TRUE(ZPR_PlatformFile_NamesSameFile(Path("dangling").c_str(), Path("missing.ts").c_str()));
    EXPECT_FALSE(ZPR_PlatformFile_NamesSameFile(Path("dangling").c_str(), Path("other.ts").c_str()));
}

// CreateReplacement resolves link.ts to old.ts and makes an empty file next to it with the old
// file's mode.
TEST_F(PlatformFileReplacementTest, TheTemporaryFileStandsBesideTheFileItReplaces) {
    Write("old.ts", "old");
    ASSERT_EQ(chmod(Path("old.ts").c_str(), 0604), 0);
    Link("old.ts", "link.ts");
    std::string target;
    std::string temporary;
    ASSERT_EQ(ZPR_PlatformFile_CreateReplacement(Path("link.ts").c_str(), &target, &temporary), ZPR_SUCCESS);
    EXPECT_EQ(target, Path("old.ts"));
    // The temporary name starts with the target's full name and a dot.
    EXPECT_EQ(temporary.rfind(Path("old.ts."), 0), 0u) << temporary;
    // Six characters follow the dot: for old.ts the name is dir_/old.ts. plus six.
    EXPECT_EQ(temporary.size(), Path("old.ts.").size() + 6);
    struct stat info {};
    ASSERT_EQ(stat(temporary.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    // Only the permission bits (07777) are compared: 0604 must be copied from the old file.
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    ZPR_PlatformFile_Remove(temporary.c_str());
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

// Cases that must fail without leaving a temporary file: a device, a file with a second hard link,
// a directory, the empty name, and two names the system rejects.
TEST_F(PlatformFileReplacementTest, WhatCannotBeReplacedIsWrittenDirectly) {
    Write("linked.ts", "x");
    ASSERT_EQ(link(Path("linked.ts").c_str(), Path("second-name.ts").c_str()), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    // The system's error comes back where a file could not be made beside the output.
    const struct {
        std::string name;
        int error;
    } cases[] = {{"/dev/null", 0},        {Path("linked.ts"), 0},       {Path("dir"), 0},
                 {Path("no-dir/out.ts"), ENOENT}, {Path(std::string(250, 'n')), ENAMETOOLONG}, {"", 0}};
    for (const auto& c : cases) {
        std::string target;
        std::string temporary;
        // Preset to -1 so the test sees that CreateReplacement writes the error on every path.
        int error = -1;
        EXPECT_NE(ZPR_PlatformFile_CreateReplacement(c.name.c_str(), &target, &temporary, &error), ZPR_SUCCESS)
            << c.name;
        EXPECT_TRUE(temporary.empty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // Only linked.ts, second-name.ts and dir remain: no failed case left a file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 3);
}

// The replacement takes the old file's owner and group; where it cannot (another user's file in a
// sticky directory), nothing is made and the file is written directly.
TEST_F(PlatformFileReplacementTest, TheReplacementKeepsTheOwnerAndGroupOrIsNotMade) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
    // A user id other than root's, used for both owner and group.
    constexpr uid_t kOther = 65534;
    Write("theirs.ts", "x");
    ASSERT_EQ(chown(Path("theirs.ts").c_str(), kOther, kOther), 0);
    // 02640 includes the set-group-id bit, which the replacement must keep along with the owner
    // and group.
    ASSERT_EQ(chmod(Path("theirs.ts").c_str(), 02640), 0);
    std::string target;
    std::string temporary;
    ASSERT_EQ(ZPR_PlatformFile_CreateReplacement(Path("theirs.ts").c_str(), &target, &temporary), ZPR_SUCCESS);
    struct stat info {};
    ASSERT_EQ(stat(temporary.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOther);
    EXPECT_EQ(info.st_gid, kOther);
    EXPECT_EQ(info.st_mode & 07777, 02640u);
    ZPR_PlatformFile_Remove(temporary.c_str());

    // Root's file, writable by all, in a sticky directory, and a user who may write it.
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    Write("shared.ts", "x");
    ASSERT_EQ(chmod(Path("shared.ts").c_str(), 0666), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, since after setuid to another user setgid would be refused;
        // exit code 2 marks that failure.
        if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
        std::string child_target;
        std::string child_temporary;
        const ZPR_Result result =
            ZPR_PlatformFile_CreateReplacement(Path("shared.ts").c_str(), &child_target, &child_temporary);
        // The child exits 0 only when the call refused with NOT_SUPPORTED and reported no
        // temporary name.
        _exit(result == ZPR_ERROR_NOT_SUPPORTED && child_temporary.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // theirs.ts and shared.ts remain: the removed temporary file and the child's refused one leave
    // nothing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 2);
}

TEST_F(PlatformFileReplacementTest, ASignalRemovesTheHeldNamesAndEndsTheProcess) {
    // SIGQUIT ends a process with a core dump: none is written.
    const struct rlimit no_core {0, 0};
    // A core limit of 0 keeps SIGQUIT from writing a core file into the directory.
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        // The three files are made again each round, since the previous round's signal removed
        // "held".
        Write("held", "");
        Write("kept", "");
        Write("released", "");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // "kept" is never registered; "released" is registered and then released, so only
            // "held" is removed.
            const bool held = ZPR_Platform_RemoveOnInterrupt(Path("held").c_str()) &&
                              ZPR_Platform_RemoveOnInterrupt(Path("released").c_str());
            ZPR_Platform_KeepOnInterrupt(Path("released").c_str());
            // _exit(3) runs only when a registration failed or the signal did not end the process;
            // the parent then finds WIFSIGNALED false.
            if (held) raise(signal_number);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_FALSE(std::filesystem::exists(Path("held")));
        EXPECT_TRUE(std::filesystem::exists(Path("kept")));
        EXPECT_TRUE(std::filesystem::exists(Path("released")));
    }
}

}  // namespace
