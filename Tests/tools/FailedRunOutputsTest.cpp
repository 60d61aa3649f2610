// What the writing programs leave behind when a run fails, is refused or is stopped by a signal:
// an existing output keeps its bytes, and no partial or temporary file stays in its directory.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

const std::string kHex = "00112233445566778899aabbccddeeff";
const std::string kCid = "cid:marlin#Ptest@0000002a";
const std::string kKey = kCid + "::" + kHex;
const std::string kSeed = "0f0e0d0c0b0a09080706050403020100";
const std::string kOld = "the bytes of an earlier run\n";

class FailedRunOutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tool_test::WriteText(dir_ / "points.txt", "100\n");
        tool_test::WriteText(dir_ / "empty.ts", "");
        vars_ = {{"{IN}", tool_test::DataFile("b_mpeg2_mp2.ts")},
                 {"{OUT}", dir_ / "out.ts"},
                 {"{ROT}", dir_ / "rotation-out.txt"},
                 {"{POINTS}", dir_ / "points.txt"},
                 {"{EMPTY}", dir_ / "empty.ts"}};
    }

    std::vector<std::string> Expanded(const std::vector<std::string>& raw) const {
        std::vector<std::string> args;
        for (const std::string& a : raw) args.push_back(tool_test::Expand(a, vars_));
        return args;
    }

    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            names.insert(entry.path().filename());
        }
        return names;
    }

    // Files of the directory whose name starts with `prefix` and goes on past it.
    std::set<std::string> Temporaries(const std::string& prefix) const {
        std::set<std::string> found;
        for (const std::string& name : Entries()) {
            if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0) found.insert(name);
        }
        return found;
    }

    tool_test::ScratchDir dir_;
    std::map<std::string, std::string> vars_;
};

struct FailingRun {
    std::string name;
    std::string program;
    std::vector<std::string> args;
};

std::vector<std::string> EncryptArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--key", kKey, "--protection", "bbts-2.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> AdaptiveArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--key",        kKey,        "--protection",   "bbts-2.0", "--traffic-seed",
                                     kSeed,          "--ksm-pid", "500",            "--traffic-key-lifetime",
                                     "10",           "--rotation-in", "{POINTS}", "--rotation-out", "{ROT}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Every refusal and failure, whether found before the output is opened or after it was written.
TEST_F(FailedRunOutputsTest, AnExistingOutputSurvivesEveryFailure) {
    const std::string media = "--media";
    const std::string in_media = tool_test::DataFile("b_mpeg2_mp2.ts") + "::" + kKey;
    const std::string long_url = "http://ri.example/" + std::string(2000, 'u');
    const std::vector<FailingRun> runs = {
        {"period 500", "QelEncrypt", EncryptArgs({"--crypto-period", "500", "{IN}", "{OUT}"})},
        {"period 121", "QelEncrypt", EncryptArgs({"--crypto-period", "121", "{IN}", "{OUT}"})},
        {"period 1e3", "QelEncrypt", EncryptArgs({"--crypto-period", "1e3", "{IN}", "{OUT}"})},
        {"period 10abc", "QelEncrypt", EncryptArgs({"--crypto-period", "10abc", "{IN}", "{OUT}"})},
        {"empty content id middle", "QelEncrypt",
         {"--key", "cid:marlin#P@0000002a::" + kHex, "--protection", "bbts-2.0", "{IN}", "{OUT}"}},
        {"2000-character URL", "QelEncrypt", EncryptArgs({"--rights-issuer", long_url, "{IN}", "{OUT}"})},
        {"empty input", "QelEncrypt", EncryptArgs({"{EMPTY}", "{OUT}"})},
        {"protected input", "QelEncrypt", EncryptArgs({"{OUT}.protected", "{OUT}"})},
        {"wrong key", "QelDecrypt", {"--key", kCid + "::ffeeddccbbaa99887766554433221100", "{OUT}.protected", "{OUT}"}},
        {"no key", "QelDecrypt", {"{OUT}.protected", "{OUT}"}},
        {"stitcher period 500", "QelFileEncrypterStitcher",
         {media, in_media, "--protection", "bbts-2.0", "--crypto-period", "500", "{OUT}"}},
        {"stitcher empty content id middle", "QelFileEncrypterStitcher",
         {media, tool_test::DataFile("b_mpeg2_mp2.ts") + "::cid:marlin#P@0000002a::" + kHex, "--protection",
          "bbts-2.0", "{OUT}"}},
        {"stitcher 2000-character URL", "QelFileEncrypterStitcher",
         {media, in_media, "--protection", "bbts-2.0", "--rights-issuer", long_url, "{OUT}"}},
        {"stitcher missing media", "QelFileEncrypterStitcher",
         {media, in_media, media, dir_ / "missing.ts::" + kKey, "--protection", "bbts-2.0", "{OUT}"}},
        {"adaptive points that fall", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"{IN}", "{OUT}"})},
        {"adaptive lifetime 1e1", "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"--traffic-key-lifetime", "1e1", "{IN}", "{OUT}"})},
    };
    // A protected stream for the decrypting runs, made once.
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", "{OUT}.protected"}))).status, 0);
    for (const FailingRun& r : runs) {
        SCOPED_TRACE(r.name);
        tool_test::WriteText(dir_ / "out.ts", kOld);
        tool_test::WriteText(dir_ / "rotation-out.txt", kOld);
        tool_test::WriteText(dir_ / "points.txt", r.name == "adaptive points that fall" ? "200\n100\n" : "100\n");
        const std::set<std::string> before = Entries();
        const tool_test::Run run = tool_test::RunTool(r.program, Expanded(r.args));
        EXPECT_NE(run.status, 0) << run.err;
        EXPECT_NE(run.err, "");
        EXPECT_TRUE(tool_test::ReadText(dir_ / "out.ts") == kOld);
        EXPECT_TRUE(tool_test::ReadText(dir_ / "rotation-out.txt") == kOld);
        EXPECT_EQ(Entries(), before);
    }
}

// A successful run replaces the file a link leads to and leaves the link a link; permissions of a
// replaced file stay, and a new file gets those a plain creation gives.
TEST_F(FailedRunOutputsTest, ASuccessfulRunReplacesTheFileALinkLeadsTo) {
    tool_test::WriteText(dir_ / "target.ts", kOld);
    ASSERT_EQ(chmod((dir_ / "target.ts").c_str(), 0640), 0);
    ASSERT_EQ(symlink("target.ts", (dir_ / "link.ts").c_str()), 0);
    const tool_test::Run run =
        tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"--zero-iv", "{IN}", dir_ / "link.ts"})));
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat link {};
    ASSERT_EQ(lstat((dir_ / "link.ts").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    struct stat target {};
    ASSERT_EQ(stat((dir_ / "target.ts").c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0640u);
    EXPECT_GT(target.st_size, static_cast<off_t>(kOld.size()));
    EXPECT_EQ(Entries(), (std::set<std::string>{"empty.ts", "link.ts", "points.txt", "target.ts"}));

    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", "{OUT}"}))).status, 0);
    struct stat made {};
    ASSERT_EQ(stat((dir_ / "out.ts").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0666u & ~mask);
}

// Two outputs that are one file are refused before anything is written, also when one of them
// is a link to a file not made yet.
TEST_F(FailedRunOutputsTest, TwoOutputsThroughALinkAreOneFile) {
    ASSERT_EQ(symlink("tgt.ts", (dir_ / "out.ts").c_str()), 0);
    const tool_test::Run run = tool_test::RunTool(
        "QelAdaptiveAwareEncrypt",
        Expanded(AdaptiveArgs({"--rotation-out", dir_ / "tgt.ts", tool_test::DataFile("b_mpeg2_mp2.ts"), "{OUT}"})));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: two outputs are the same file (" + dir_ / "tgt.ts" + ")\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tgt.ts"));
    EXPECT_EQ(Entries(), (std::set<std::string>{"empty.ts", "out.ts", "points.txt"}));
}

// A run stopped by SIGINT or SIGTERM while it writes removes its temporary file, leaves the
// existing output as it was and ends as the signal ends a process.
TEST_F(FailedRunOutputsTest, AStoppedRunLeavesTheOutputAsItWas) {
    struct StoppedRun {
        std::string name;
        std::string program;
        std::vector<std::string> args;  // the input is standard input
        int signal_number;
    };
    const std::vector<StoppedRun> runs = {
        {"encrypt, SIGINT", "QelEncrypt", EncryptArgs({"@STDIN", "{OUT}"}), SIGINT},
        {"encrypt, SIGTERM", "QelEncrypt", EncryptArgs({"@STDIN", "{OUT}"}), SIGTERM},
        {"decrypt", "QelDecrypt", {"@STDIN", "{OUT}"}, SIGINT},
        {"stitcher", "QelFileEncrypterStitcher", {"--media", "@STDIN::" + kKey, "--protection", "bbts-2.0", "{OUT}"},
         SIGINT},
        {"adaptive", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"@STDIN", "{OUT}"}), SIGINT},
    };
    const auto source = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    const std::vector<std::uint8_t> head(source.begin(), source.begin() + 3000 * 188);
    for (const StoppedRun& r : runs) {
        SCOPED_TRACE(r.name);
        tool_test::WriteText(dir_ / "out.ts", kOld);
        tool_test::WriteText(dir_ / "rotation-out.txt", kOld);
        const std::set<std::string> before = Entries();
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        tool_test::ChildDescriptors fds;
        fds.Dup(pipe_fds[0], 0).Open(1, "/dev/null", O_WRONLY).Open(2, "/dev/null", O_WRONLY);
        const pid_t pid = tool_test::Start(tool_test::Program(r.program), Expanded(r.args), fds);
        close(pipe_fds[0]);
        // The program writes what it made of these packets and waits for more.
        ASSERT_EQ(write(pipe_fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
        bool writing = false;
        for (int attempt = 0; attempt < 500 && !writing; ++attempt) {
            usleep(10000);
            for (const std::string& name : Temporaries("out.ts.")) {
                writing = writing || std::filesystem::file_size(dir_ / name) != 0;
            }
        }
        EXPECT_TRUE(writing) << "no temporary output was written";
        kill(pid, r.signal_number);
        int wait_status = 0;
        ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
        close(pipe_fds[1]);
        ASSERT_TRUE(WIFSIGNALED(wait_status));
        EXPECT_EQ(WTERMSIG(wait_status), r.signal_number);
        EXPECT_TRUE(tool_test::ReadText(dir_ / "out.ts") == kOld);
        EXPECT_TRUE(tool_test::ReadText(dir_ / "rotation-out.txt") == kOld);
        EXPECT_EQ(Entries(), before);
    }
}

}  // namespace
