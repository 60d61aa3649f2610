// Writing a file under a temporary name beside it: where the name leads, what is written directly,
// and the removal of the temporary file when a signal ends the process.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZprPlatformFileIdentity.h"
#include "ZprPlatformFileReplacement.h"
#include "ZprPlatformSignals.h"

namespace {

class PlatformFileReplacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qel-replace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }
    void Link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
    }

    std::string dir_;
};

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
    for (const auto& c : cases) EXPECT_EQ(ZPR_PlatformFile_ResolveLinks(c.name.c_str()), c.resolved) << c.name;
    // A loop ends after the system's limit of links, wherever it stands then.
    const std::string looped = ZPR_PlatformFile_ResolveLinks(Path("loop-a").c_str());
    EXPECT_TRUE(looped == Path("loop-a") || looped == Path("loop-b")) << looped;

    // Two names of one file not made yet.
    EXPECT_TRUE(ZPR_PlatformFile_NamesSameFile(Path("dangling").c_str(), Path("missing.ts").c_str()));
    EXPECT_FALSE(ZPR_PlatformFile_NamesSameFile(Path("dangling").c_str(), Path("other.ts").c_str()));
}

TEST_F(PlatformFileReplacementTest, TheTemporaryFileStandsBesideTheFileItReplaces) {
    Write("old.ts", "old");
    ASSERT_EQ(chmod(Path("old.ts").c_str(), 0604), 0);
    Link("old.ts", "link.ts");
    std::string target;
    std::string temporary;
    ASSERT_EQ(ZPR_PlatformFile_CreateReplacement(Path("link.ts").c_str(), &target, &temporary), ZPR_SUCCESS);
    EXPECT_EQ(target, Path("old.ts"));
    EXPECT_EQ(temporary.rfind(Path("old.ts."), 0), 0u) << temporary;
    EXPECT_EQ(temporary.size(), Path("old.ts.").size() + 6);
    struct stat info {};
    ASSERT_EQ(stat(temporary.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    ZPR_PlatformFile_Remove(temporary.c_str());
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(PlatformFileReplacementTest, WhatCannotBeReplacedIsWrittenDirectly) {
    Write("linked.ts", "x");
    ASSERT_EQ(link(Path("linked.ts").c_str(), Path("second-name.ts").c_str()), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    const std::string names[] = {"/dev/null", Path("linked.ts"), Path("dir"), Path("no-dir/out.ts"), ""};
    for (const std::string& name : names) {
        std::string target;
        std::string temporary;
        EXPECT_NE(ZPR_PlatformFile_CreateReplacement(name.c_str(), &target, &temporary), ZPR_SUCCESS) << name;
        EXPECT_TRUE(temporary.empty()) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 3);
}

TEST_F(PlatformFileReplacementTest, ASignalRemovesTheHeldNamesAndEndsTheProcess) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        Write("held", "");
        Write("kept", "");
        Write("released", "");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool held = ZPR_Platform_RemoveOnInterrupt(Path("held").c_str()) &&
                              ZPR_Platform_RemoveOnInterrupt(Path("released").c_str());
            ZPR_Platform_KeepOnInterrupt(Path("released").c_str());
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
