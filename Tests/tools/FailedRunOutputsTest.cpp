// What the writing programs leave behind when a run fails, is refused or is stopped by a signal:
// an existing output keeps its bytes, and no partial or temporary file stays in its directory.

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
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

    // Starts `program` with `args` reading standard input from a pipe, feeds it the first packets of
    // a stream and waits until its output holds bytes: the temporary file, or a file written in
    // place, whose name starts with `written`; *feed gets the pipe's writing end.
    pid_t StartWriting(const std::string& program, const std::vector<std::string>& args, int* feed,
                       const std::string& written = "out.ts.") {
        const auto source = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
        const std::vector<std::uint8_t> head(source.begin(), source.begin() + 3000 * 188);
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
        tool_test::ChildDescriptors fds;
        fds.Dup(pipe_fds[0], 0).Open(1, "/dev/null", O_WRONLY).Open(2, "/dev/null", O_WRONLY);
        const pid_t pid = tool_test::Start(program, args, fds);
        close(pipe_fds[0]);
        *feed = pipe_fds[1];
        // The program writes what it made of these packets and waits for more.
        EXPECT_EQ(write(*feed, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        bool writing = false;
        for (int attempt = 0; attempt < 500 && !writing; ++attempt) {
            usleep(10000);
            for (const std::string& name : Entries()) {
                if (name.rfind(written, 0) != 0) continue;
                writing = writing || std::filesystem::file_size(dir_ / name) != 0;
            }
        }
        EXPECT_TRUE(writing) << "no temporary output was written";
        return pid;
    }

    tool_test::ScratchDir dir_;
    std::map<std::string, std::string> vars_;
};

// A file's bytes, owner, group and permission bits.
struct FileState {
    std::string bytes;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;

    static FileState Of(const std::string& path) {
        FileState state;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return state;
        state.bytes = tool_test::ReadText(path);
        state.uid = info.st_uid;
        state.gid = info.st_gid;
        state.mode = info.st_mode & 07777;
        return state;
    }
    bool operator==(const FileState&) const = default;
};

// The user the runs of another user's files are made as.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Why a run as another user cannot be made here, or nothing when it can.
std::optional<std::string> NoOtherUser() {
    if (geteuid() != 0) return "only root can give a file to another user and run a program as that user";
    if (!test_support::HaveCommand("setpriv")) return "setpriv is not installed";
    return std::nullopt;
}

// The directory, inside `dir`, of copies of the programs that run as another user: the build tree
// may sit in a directory that only its owner may enter, as root's home directory is.
std::string OtherUserPrograms(const tool_test::ScratchDir& dir) {
    const std::string bin = dir / "bin";
    if (tool_test::FileExists(bin)) return bin;
    std::filesystem::create_directory(bin);
    chmod(bin.c_str(), 0755);
    for (const char* program : {"QelEncrypt", "QelDecrypt", "QelFileEncrypterStitcher", "QelAdaptiveAwareEncrypt",
                                "QelGenerateECM", "QelGenerateTablesECMs"}) {
        const std::string copy = bin + "/" + program;
        std::filesystem::copy_file(tool_test::Program(program), copy);
        chmod(copy.c_str(), 0755);
    }
    return bin;
}

// Runs a program, from its copy in `bin` (OtherUserPrograms), as kOtherUser without supplementary
// groups.
tool_test::Run RunAsOtherUser(const std::string& bin, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherGroup),
                                      "--clear-groups", bin + "/" + program};
    words.insert(words.end(), args.begin(), args.end());
    return tool_test::RunProgram(test_support::CommandOutput("command -v setpriv | tr -d '\\n'"), words);
}

// A copy of the test stream that every user may read, for the runs of another user: the data
// directory may sit where only its owner may enter.
std::string ReadableInput(const tool_test::ScratchDir& dir) {
    const std::string copy = dir / "in.ts";
    if (!tool_test::FileExists(copy)) {
        std::filesystem::copy_file(tool_test::DataFile("b_mpeg2_mp2.ts"), copy);
        chmod(copy.c_str(), 0644);
    }
    return copy;
}

// The packets of a stream without its PAT and PMT: the encrypters find packets but no programme.
std::vector<std::uint8_t> WithoutProgramTables(const std::vector<std::uint8_t>& stream) {
    const std::vector<tool_test::Packet> packets = tool_test::SplitPackets(stream);
    return tool_test::Join(tool_test::WithoutPids(packets, {0, tool_test::FirstPmtPid(packets)}));
}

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

std::vector<std::string> StitcherArgs(const std::string& input, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--media", input + "::" + kKey, "--protection", "bbts-2.0"};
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

// A run stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT while it writes removes its temporary file, leaves the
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
        // A closed terminal or a lost session, and the quit key.
        {"encrypt, SIGHUP", "QelEncrypt", EncryptArgs({"@STDIN", "{OUT}"}), SIGHUP},
        {"encrypt, SIGQUIT", "QelEncrypt", EncryptArgs({"@STDIN", "{OUT}"}), SIGQUIT},
        {"decrypt, SIGHUP", "QelDecrypt", {"@STDIN", "{OUT}"}, SIGHUP},
        {"decrypt, SIGQUIT", "QelDecrypt", {"@STDIN", "{OUT}"}, SIGQUIT},
        {"stitcher, SIGHUP", "QelFileEncrypterStitcher",
         {"--media", "@STDIN::" + kKey, "--protection", "bbts-2.0", "{OUT}"}, SIGHUP},
        {"stitcher, SIGQUIT", "QelFileEncrypterStitcher",
         {"--media", "@STDIN::" + kKey, "--protection", "bbts-2.0", "{OUT}"}, SIGQUIT},
        {"adaptive, SIGHUP", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"@STDIN", "{OUT}"}), SIGHUP},
        {"adaptive, SIGQUIT", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"@STDIN", "{OUT}"}), SIGQUIT},
    };
    // SIGQUIT ends a process with a core dump: none is written.
    const struct rlimit no_core {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    for (const StoppedRun& r : runs) {
        SCOPED_TRACE(r.name);
        tool_test::WriteText(dir_ / "out.ts", kOld);
        tool_test::WriteText(dir_ / "rotation-out.txt", kOld);
        const std::set<std::string> before = Entries();
        int feed = -1;
        const pid_t pid = StartWriting(tool_test::Program(r.program), Expanded(r.args), &feed);
        ASSERT_GT(pid, 0);
        kill(pid, r.signal_number);
        int wait_status = 0;
        ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
        close(feed);
        ASSERT_TRUE(WIFSIGNALED(wait_status));
        EXPECT_EQ(WTERMSIG(wait_status), r.signal_number);
        EXPECT_TRUE(tool_test::ReadText(dir_ / "out.ts") == kOld);
        EXPECT_TRUE(tool_test::ReadText(dir_ / "rotation-out.txt") == kOld);
        EXPECT_EQ(Entries(), before);
    }
}

// A stop signal that comes while the temporary file is being made waits until the file is held
// for removal: however early the signal, nothing is left beside the output, and the output holds
// its old bytes or, when the signal came as the run put it in place, the whole new output.
TEST_F(FailedRunOutputsTest, AnEarlyStopSignalLeavesNoTemporaryFile) {
    const std::vector<std::string> args = Expanded(EncryptArgs({"{IN}", "{OUT}"}));
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", args).status, 0);
    const std::uintmax_t whole = std::filesystem::file_size(dir_ / "out.ts");
    tool_test::WriteText(dir_ / "out.ts", kOld);
    const std::set<std::string> before = Entries();
    std::uint32_t state = 7;
    for (int run = 0; run < 600; ++run) {
        tool_test::ChildDescriptors fds;
        fds.Open(0, "/dev/null", O_RDONLY).Open(1, "/dev/null", O_WRONLY).Open(2, "/dev/null", O_WRONLY);
        const pid_t pid = tool_test::Start(tool_test::Program("QelEncrypt"), args, fds);
        ASSERT_GT(pid, 0);
        state = state * 1103515245u + 12345u;
        usleep((state >> 8) % 1500);
        kill(pid, SIGTERM);
        int wait_status = 0;
        ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
        ASSERT_EQ(Entries(), before) << "after a stop " << (state >> 8) % 1500 << " us into run " << run;
        const bool old = tool_test::ReadText(dir_ / "out.ts") == kOld;
        ASSERT_TRUE(old || std::filesystem::file_size(dir_ / "out.ts") == whole) << "run " << run;
        // A run that replaced the output: the next starts as this one did.
        if (!old) tool_test::WriteText(dir_ / "out.ts", kOld);
    }
}

// A file that a stopped run made in place (no temporary file fits a name this long) holds partial
// output only: the signal removes it, as it removes a temporary file.
TEST_F(FailedRunOutputsTest, AStoppedRunRemovesTheFileItMadeInPlace) {
    const std::string name(249, 'n');
    const std::set<std::string> before = Entries();
    int feed = -1;
    const pid_t pid =
        StartWriting(tool_test::Program("QelEncrypt"), EncryptArgs({"@STDIN", dir_ / name}), &feed, name);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    close(feed);
    ASSERT_TRUE(WIFSIGNALED(wait_status));
    EXPECT_EQ(Entries(), before);
}

// A run started with SIGHUP ignored (nohup) goes on when the terminal closes and finishes its output.
TEST_F(FailedRunOutputsTest, ARunUnderNohupOutlivesSIGHUP) {
    if (!test_support::HaveCommand("nohup")) GTEST_SKIP() << "nohup is not installed";
    const std::string nohup = test_support::CommandOutput("command -v nohup | tr -d '\\n'");
    std::vector<std::string> args = Expanded(EncryptArgs({"@STDIN", "{OUT}"}));
    args.insert(args.begin(), tool_test::Program("QelEncrypt"));
    tool_test::WriteText(dir_ / "out.ts", kOld);
    int feed = -1;
    const pid_t pid = StartWriting(nohup, args, &feed);
    ASSERT_GT(pid, 0);
    kill(pid, SIGHUP);
    usleep(200000);
    int wait_status = 0;
    EXPECT_EQ(waitpid(pid, &wait_status, WNOHANG), 0) << "the run ended on SIGHUP";
    close(feed);
    EXPECT_EQ(tool_test::Reap(pid, "nohup QelEncrypt"), 0);
    const auto written = tool_test::ReadBytes(dir_ / "out.ts");
    EXPECT_EQ(written.size() % 188, 0u);
    EXPECT_GE(written.size(), 3000u * 188);
    EXPECT_EQ(Entries(), (std::set<std::string>{"empty.ts", "out.ts", "points.txt"}));
}

}  // namespace

namespace {

// Where a file is written in place because no temporary file can take its place.
enum class InPlace { kHardLink, kLongName, kLockedDirectory };

// A run refused before its first output bytes were ready leaves a file written in place as it was:
// its bytes, owner and mode, and nothing beside it.
TEST_F(FailedRunOutputsTest, ARefusedRunLeavesAFileWrittenInPlaceAsItWas) {
    struct Row {
        std::string name;
        InPlace where;
        std::string program;
        std::vector<std::string> args;  // {TARGET} is the file written in place
        int status;
        bool before_output = false;  // refused before the output is opened
    };
    const std::string wrong_key = kCid + "::ffeeddccbbaa99887766554433221100";
    const std::vector<Row> rows = {
        {"encrypt, hard link, no PMT", InPlace::kHardLink, "QelEncrypt", EncryptArgs({"{NOPMT}", "{TARGET}"}), 58},
        {"encrypt, long name, no packet", InPlace::kLongName, "QelEncrypt", EncryptArgs({"{TEXT}", "{TARGET}"}), 63},
        {"encrypt, locked directory, no PMT", InPlace::kLockedDirectory, "QelEncrypt",
         EncryptArgs({"{NOPMT}", "{TARGET}"}), 58},
        {"decrypt, hard link, wrong key", InPlace::kHardLink, "QelDecrypt",
         {"--key", wrong_key, "{PROTECTED}", "{TARGET}"}, 49},
        {"decrypt, long name, no packet", InPlace::kLongName, "QelDecrypt", {"--key", kKey, "{TEXT}", "{TARGET}"}, 63},
        {"decrypt, locked directory, wrong key", InPlace::kLockedDirectory, "QelDecrypt",
         {"--key", wrong_key, "{PROTECTED}", "{TARGET}"}, 49},
        {"stitcher, hard link, no PMT", InPlace::kHardLink, "QelFileEncrypterStitcher",
         StitcherArgs("{NOPMT}", {"{TARGET}"}), 58},
        {"stitcher, long name, no packet", InPlace::kLongName, "QelFileEncrypterStitcher",
         StitcherArgs("{TEXT}", {"{TARGET}"}), 63},
        {"stitcher, locked directory, no PMT", InPlace::kLockedDirectory, "QelFileEncrypterStitcher",
         StitcherArgs("{NOPMT}", {"{TARGET}"}), 58},
        // A later media that is no stream is found before the first is read.
        {"stitcher, hard link, later media no stream", InPlace::kHardLink, "QelFileEncrypterStitcher",
         StitcherArgs("{NOPMT}", {"--media", "{LETTERS}::" + kKey, "{TARGET}"}), 63, true},
        {"stitcher, long name, later media no stream", InPlace::kLongName, "QelFileEncrypterStitcher",
         StitcherArgs("{NOPMT}", {"--media", "{LETTERS}::" + kKey, "{TARGET}"}), 63, true},
        {"stitcher, locked directory, later media no stream", InPlace::kLockedDirectory, "QelFileEncrypterStitcher",
         StitcherArgs("{NOPMT}", {"--media", "{LETTERS}::" + kKey, "{TARGET}"}), 63, true},
        {"adaptive, hard link, no PMT", InPlace::kHardLink, "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"{NOPMT}", "{TARGET}"}), 58},
        {"adaptive, long name, no packet", InPlace::kLongName, "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"{TEXT}", "{TARGET}"}), 63},
        {"adaptive, locked directory, no PMT", InPlace::kLockedDirectory, "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"{NOPMT}", "{TARGET}"}), 58},
    };
    // Inputs every user may read, in a directory every user may enter.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const auto source = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    tool_test::WriteBytes(dir_ / "nopmt.ts", WithoutProgramTables(source));
    tool_test::WriteText(dir_ / "text.ts", std::string(40000, 't'));
    std::string letters;
    for (int i = 0; i < 200; ++i) letters += "Going to the Garden, Grace said: Good.\n";
    tool_test::WriteText(dir_ / "letters.txt", letters);
    vars_["{NOPMT}"] = dir_ / "nopmt.ts";
    vars_["{TEXT}"] = dir_ / "text.ts";
    vars_["{LETTERS}"] = dir_ / "letters.txt";
    vars_["{PROTECTED}"] = dir_ / "protected.ts";
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", "{PROTECTED}"}))).status, 0);
    for (const std::string name : {"nopmt.ts", "text.ts", "letters.txt", "protected.ts", "points.txt"}) {
        ASSERT_EQ(chmod((dir_ / name).c_str(), 0644), 0);
    }
    const std::optional<std::string> no_other_user = NoOtherUser();
    const std::string bin = no_other_user ? std::string() : OtherUserPrograms(dir_);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.where == InPlace::kLockedDirectory && no_other_user) {
            std::printf("[ SKIPPED  ] %s: %s\n", r.name.c_str(), no_other_user->c_str());
            continue;
        }
        std::string directory = dir_.path();
        std::string target = dir_ / "out.ts";
        if (r.where == InPlace::kLongName) target = dir_ / std::string(249, 'n');
        if (r.where == InPlace::kLockedDirectory) {
            // The other user may write the file but make nothing beside it.
            directory = dir_ / "locked";
            target = directory + "/out.ts";
            ASSERT_TRUE(std::filesystem::create_directory(directory));
            ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
        }
        tool_test::WriteText(target, kOld);
        ASSERT_EQ(chmod(target.c_str(), r.where == InPlace::kLockedDirectory ? 0666 : 0640), 0);
        if (r.where == InPlace::kHardLink) { ASSERT_EQ(link(target.c_str(), (dir_ / "other-name.ts").c_str()), 0); }
        vars_["{TARGET}"] = target;
        tool_test::WriteText(dir_ / "rotation-out.txt", kOld);
        // The other user may write the rotation-out file too: the run fails for its input alone.
        ASSERT_EQ(chmod((dir_ / "rotation-out.txt").c_str(), 0666), 0);
        const FileState before = FileState::Of(target);
        const std::set<std::string> entries = Entries();
        const tool_test::Run run = r.where == InPlace::kLockedDirectory ? RunAsOtherUser(bin, r.program, Expanded(r.args))
                                                                        : tool_test::RunTool(r.program, Expanded(r.args));
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_TRUE(FileState::Of(target) == before);
        EXPECT_EQ(Entries(), entries);
        if (r.where == InPlace::kHardLink) {
            EXPECT_TRUE(tool_test::ReadText(dir_ / "other-name.ts") == kOld);
            std::filesystem::remove(dir_ / "other-name.ts");
        }
        if (r.where == InPlace::kLockedDirectory) {
            EXPECT_EQ(std::filesystem::directory_iterator(directory)->path().filename(), "out.ts");
            std::filesystem::remove_all(directory);
        } else {
            std::filesystem::remove(target);
        }
        // Where the system refused the temporary file, the run says why.
        if (r.where != InPlace::kHardLink && !r.before_output) {
            EXPECT_NE(run.err.find("it is written in place"), std::string::npos);
        }
        // Else nothing of it was read: the refusal names the later media alone.
        if (r.before_output) {
            EXPECT_EQ(run.err.find("nopmt.ts"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("no transport stream packet found in the input (" + vars_["{LETTERS}"] + ")"),
                      std::string::npos) << run.err;
        }
    }
}

// A file of another user that the caller may write is written in place to the end where it cannot
// be replaced (a sticky directory), and a replaced file keeps its owner, group and mode.
TEST_F(FailedRunOutputsTest, FilesOfOtherUsersAreWrittenAndKeepTheirOwner) {
    if (const std::optional<std::string> reason = NoOtherUser()) GTEST_SKIP() << *reason;
    struct Row {
        std::string name;
        std::string program;
        std::vector<std::string> args;  // {TARGET} is the other user's file
    };
    const std::vector<std::string> ecm = {"--cid-ext", "1", "--drm-key", kHex, "--cw", kHex, "--next-cw", kHex,
                                          "--protection", "bbts-2.0"};
    std::vector<std::string> tables_ecm = ecm;
    tables_ecm.insert(tables_ecm.end(), {"--ecm-pid", "500", "--service-name", "svc", "{TARGET}"});
    std::vector<std::string> single_ecm = ecm;
    single_ecm.push_back("{TARGET}");
    const std::vector<Row> rows = {
        {"encrypt", "QelEncrypt", EncryptArgs({"{IN}", "{TARGET}"})},
        {"decrypt", "QelDecrypt", {"--key", kKey, "{PROTECTED}", "{TARGET}"}},
        {"stitcher", "QelFileEncrypterStitcher", StitcherArgs("{IN}", {"{TARGET}"})},
        {"adaptive", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"--rotation-out", "{TARGET}.points", "{IN}", "{TARGET}"})},
        {"ECM", "QelGenerateECM", single_ecm},
        {"tables and ECMs", "QelGenerateTablesECMs", tables_ecm},
    };
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    vars_["{IN}"] = ReadableInput(dir_);
    const std::string bin = OtherUserPrograms(dir_);
    vars_["{PROTECTED}"] = dir_ / "protected.ts";
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", "{PROTECTED}"}))).status, 0);
    ASSERT_EQ(chmod((dir_ / "protected.ts").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir_ / "points.txt").c_str(), 0644), 0);
    const std::string shared = dir_ / "shared";
    ASSERT_TRUE(std::filesystem::create_directory(shared));
    for (const Row& r : rows) {
        for (const bool sticky : {true, false}) {
            SCOPED_TRACE(r.name + (sticky ? ", sticky directory" : ", replaced by root"));
            // Sticky: root's file, writable by all, written by the other user. Else: the other
            // user's file in a group of its own, replaced by root.
            ASSERT_EQ(chmod(shared.c_str(), sticky ? 01777 : 0755), 0);
            const std::string target = shared + "/f.out";
            vars_["{TARGET}"] = target;
            for (const std::string& file : {target, target + ".points"}) {
                tool_test::WriteText(file, kOld);
                ASSERT_EQ(chmod(file.c_str(), sticky ? 0666 : 0640), 0);
                if (!sticky) { ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherGroup), 0); }
            }
            const FileState before = FileState::Of(target);
            const tool_test::Run run =
                sticky ? RunAsOtherUser(bin, r.program, Expanded(r.args)) : tool_test::RunTool(r.program, Expanded(r.args));
            EXPECT_EQ(run.status, 0) << run.err;
            const FileState after = FileState::Of(target);
            EXPECT_NE(after.bytes, kOld);
            EXPECT_FALSE(after.bytes.empty());
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.gid, before.gid);
            EXPECT_EQ(after.mode, before.mode);
            std::set<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(shared)) left.insert(entry.path().filename());
            EXPECT_EQ(left, (std::set<std::string>{"f.out", "f.out.points"}));
            if (r.program == "QelAdaptiveAwareEncrypt") {
                EXPECT_EQ(FileState::Of(target + ".points").uid, before.uid);
                EXPECT_EQ(tool_test::ReadText(target + ".points"), "100\n");
            }
            for (const std::string& name : left) std::filesystem::remove(shared + "/" + name);
        }
    }
}

}  // namespace

namespace {

// Quotes a word for sh.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The shell's command line that runs a built program with `args`.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = Quoted(tool_test::Program(program));
    for (const std::string& arg : args) {
        line += ' ';
        line += Quoted(arg);
    }
    return line;
}

// Runs a shell script: standard input /dev/null, standard output and error captured unless the
// script redirects them.
tool_test::Run Shell(const std::string& script) { return tool_test::RunProgram("/bin/sh", {"-c", script}); }

// Whole packets, each starting with the sync byte: no text spliced in.
bool OnPacketGrid(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() || bytes.size() % 188 != 0) return false;
    for (std::size_t at = 0; at < bytes.size(); at += 188) {
        if (bytes[at] != 0x47) return false;
    }
    return true;
}

// The four programs that write a stream, with the input and output words last.
struct StreamRun {
    std::string program;
    std::vector<std::string> (*args)(const std::string& input, const std::string& output);
    bool decrypts;
};

const std::vector<StreamRun>& StreamRuns() {
    static const std::vector<StreamRun> runs = {
        {"QelEncrypt", [](const std::string& in, const std::string& out) { return EncryptArgs({in, out}); }, false},
        {"QelDecrypt",
         [](const std::string& in, const std::string& out) { return std::vector<std::string>{"--key", kKey, in, out}; },
         true},
        {"QelFileEncrypterStitcher",
         [](const std::string& in, const std::string& out) { return StitcherArgs(in, {out}); }, false},
        {"QelAdaptiveAwareEncrypt", [](const std::string& in, const std::string& out) { return AdaptiveArgs({in, out}); },
         false},
    };
    return runs;
}

// Runs refused before anything is written, whatever the shell gives them: an output that is the
// input through a standard stream, an input that cannot be read, rotation points written over
// themselves. The input keeps its bytes and nothing is left beside it.
TEST_F(FailedRunOutputsTest, RunsOnTheirOwnInputThroughTheStandardStreamsAreRefused) {
    struct Row {
        std::string name;
        std::string program;
        std::vector<std::string> args;
        std::string redirection;  // {F} is the input file
        int status;
        std::string err;
    };
    const std::string same = "ERROR: input and output are the same file (@STDOUT)\n";
    const std::vector<Row> rows = {
        {"encrypt, appended to its input", "QelEncrypt", EncryptArgs({"{F}", "@STDOUT"}), ">> {F}", 1, same},
        {"encrypt, standard input appended to", "QelEncrypt", EncryptArgs({"@STDIN", "@STDOUT"}), "< {F} >> {F}", 1,
         same},
        {"encrypt, /dev/stdout appended to its input", "QelEncrypt", EncryptArgs({"{F}", "/dev/stdout"}), ">> {F}", 1,
         "ERROR: input and output are the same file (/dev/stdout)\n"},
        {"decrypt, appended to its input", "QelDecrypt", {"--key", kKey, "{F}", "@STDOUT"}, ">> {F}", 1, same},
        {"decrypt, standard input appended to", "QelDecrypt", {"--key", kKey, "@STDIN", "@STDOUT"}, "< {F} >> {F}", 1,
         same},
        {"stitcher, appended to its media", "QelFileEncrypterStitcher", StitcherArgs("{F}", {"@STDOUT"}), ">> {F}", 1,
         same},
        {"stitcher, standard input appended to", "QelFileEncrypterStitcher", StitcherArgs("@STDIN", {"@STDOUT"}),
         "< {F} >> {F}", 1, same},
        {"adaptive, appended to its input", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"{F}", "@STDOUT"}), ">> {F}", 1,
         same},
        {"adaptive, standard input appended to", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"@STDIN", "@STDOUT"}),
         "< {F} >> {F}", 1, same},
        {"adaptive, rotation-out over rotation-in", "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"--rotation-out", "{POINTS}", "{F}", "{OUT}"}), "", 1,
         "ERROR: input and output are the same file ({POINTS})\n"},
        {"encrypt, standard input a directory", "QelEncrypt", EncryptArgs({"@STDIN", "{OUT}"}), "< /", 233,
         "ERROR: cannot read the input, error -10007 (@STDIN: Is a directory)\n"},
        {"decrypt, standard input closed", "QelDecrypt", {"--key", kKey, "@STDIN", "{OUT}"}, "<&-", 233,
         "cannot open file @STDIN: Bad file descriptor\n"},
        {"adaptive, standard output closed", "QelAdaptiveAwareEncrypt", AdaptiveArgs({"{F}", "@STDOUT"}), ">&-", 233,
         "cannot open file @STDOUT: Bad file descriptor\n"},
        // The name leads to no file the caller gave: never to the stream the run opened there.
        {"adaptive, rotation-out a descriptor the caller closed", "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"--rotation-out", "/dev/fd/4", "{F}", "{OUT}"}), "4>&-", 233,
         "saving rotation points failed with error -10007 (/dev/fd/4: Bad file descriptor)\n"},
        {"adaptive, rotation-out /proc/self/fd/5 closed", "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"--rotation-out", "/proc/self/fd/5", "{F}", "{OUT}"}), "4>&- 5>&-", 233,
         "saving rotation points failed with error -10007 (/proc/self/fd/5: Bad file descriptor)\n"},
    };
    tool_test::WriteBytes(dir_ / "clear.ts", tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts")));
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", dir_ / "protected.ts"}))).status, 0);
    const std::string points = tool_test::ReadText(dir_ / "points.txt");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string input = dir_ / (r.program == "QelDecrypt" ? "protected.ts" : "clear.ts");
        vars_["{F}"] = input;
        const std::string before = tool_test::ReadText(input);
        const std::set<std::string> entries = Entries();
        const tool_test::Run run =
            Shell(CommandLine(r.program, Expanded(r.args)) + " " + tool_test::Expand(r.redirection, vars_));
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err, tool_test::Expand(r.err, vars_));
        EXPECT_TRUE(tool_test::ReadText(input) == before);
        EXPECT_EQ(tool_test::ReadText(dir_ / "points.txt"), points);
        EXPECT_EQ(Entries(), entries);
    }
}

// An empty input holds no packet: every stream writer refuses it as such, whether it is an empty
// file, /dev/null or an empty standard input, and an existing output (both names of a hard link)
// keeps its bytes.
TEST_F(FailedRunOutputsTest, AnEmptyInputIsRefusedAndTheOutputKept) {
    struct Input {
        std::string word;
        std::string redirection;
        std::string shown;
    };
    const std::vector<Input> inputs = {
        {"{EMPTY}", "", dir_ / "empty.ts"}, {"/dev/null", "", "/dev/null"}, {"@STDIN", "< /dev/null", "@STDIN"},
        {"@STDIN", "<&- 0< {EMPTY}", "@STDIN"}};
    for (const StreamRun& program : StreamRuns()) {
        for (const Input& input : inputs) {
            SCOPED_TRACE(program.program + ", " + input.word + " " + input.redirection);
            tool_test::WriteText(dir_ / "out.ts", kOld);
            ASSERT_EQ(link((dir_ / "out.ts").c_str(), (dir_ / "other-name.ts").c_str()), 0);
            const std::set<std::string> entries = Entries();
            const tool_test::Run run = Shell(CommandLine(program.program, Expanded(program.args(input.word, "{OUT}"))) +
                                             " " + tool_test::Expand(input.redirection, vars_));
            EXPECT_EQ(run.status, 63);
            EXPECT_EQ(run.err, "ERROR: no transport stream packet found in the input (" + input.shown + ")\n");
            EXPECT_TRUE(tool_test::ReadText(dir_ / "out.ts") == kOld);
            EXPECT_TRUE(tool_test::ReadText(dir_ / "other-name.ts") == kOld);
            EXPECT_EQ(Entries(), entries);
            std::filesystem::remove(dir_ / "other-name.ts");
        }
    }
}

// A program started with standard output or standard error closed writes its stream alone: its
// output file never takes the closed descriptor, so neither its lines nor a damage notice land in
// the stream.
TEST_F(FailedRunOutputsTest, ClosedStandardDescriptorsNeverCarryTheOutput) {
    // 300 bytes cut out in the middle: the run names the damage on standard error.
    const auto source = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    std::vector<std::uint8_t> cut(source.begin(), source.begin() + 188100);
    cut.insert(cut.end(), source.begin() + 188400, source.end());
    tool_test::WriteBytes(dir_ / "cut.ts", cut);
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", dir_ / "protected.ts"}))).status, 0);
    auto protected_cut = tool_test::ReadBytes(dir_ / "protected.ts");
    protected_cut.erase(protected_cut.begin() + 188100, protected_cut.begin() + 188400);
    tool_test::WriteBytes(dir_ / "protected-cut.ts", protected_cut);
    // The first file a program opens takes the lowest closed descriptor: its output when it reads
    // standard input, its input file otherwise.
    struct Closed {
        bool standard_input;
        std::string redirection;
    };
    const std::vector<Closed> closings = {{true, ">&-"}, {true, "2>&-"}, {false, ">&- 2>&-"}};
    for (const StreamRun& program : StreamRuns()) {
        const std::string input = dir_ / (program.decrypts ? "protected-cut.ts" : "cut.ts");
        // What a run with every descriptor open writes.
        const tool_test::Run reference = Shell(CommandLine(program.program, Expanded(program.args(input, "{OUT}"))));
        ASSERT_EQ(reference.status, 0) << reference.err;
        ASSERT_NE(reference.err.find("damaged input"), std::string::npos);
        const auto expected = tool_test::ReadBytes(dir_ / "out.ts");
        for (const Closed& closed : closings) {
            SCOPED_TRACE(program.program + (closed.standard_input ? " < input " : " input ") + closed.redirection);
            std::filesystem::remove(dir_ / "out.ts");
            const std::set<std::string> entries = Entries();
            const std::string command =
                CommandLine(program.program, Expanded(program.args(closed.standard_input ? "@STDIN" : input, "{OUT}")));
            const tool_test::Run run =
                Shell(command + (closed.standard_input ? " < " + Quoted(input) : std::string()) + " " + closed.redirection);
            EXPECT_EQ(run.status, 0);
            const auto written = tool_test::ReadBytes(dir_ / "out.ts");
            EXPECT_TRUE(OnPacketGrid(written));
            EXPECT_EQ(written.size(), expected.size());
            // Decrypting is deterministic; the encrypters draw their IVs.
            if (program.decrypts) { EXPECT_TRUE(written == expected); }
            std::set<std::string> now = Entries();
            now.erase("out.ts");
            EXPECT_EQ(now, entries);
        }
    }
}

// An output named as an open descriptor is written through it: appended where the shell appends,
// into a pipe as a stream alone, with the program's lines on standard error and no note about a
// temporary file.
TEST_F(FailedRunOutputsTest, ADescriptorNamedAsAFileIsWrittenThroughIt) {
    struct Row {
        std::string output;
        std::string redirection;  // {ACC} holds earlier bytes
        bool standard_output;     // the program's lines go to standard error
    };
    const std::vector<Row> rows = {
        {"/dev/stdout", ">> {ACC}", true},
        {"/proc/self/fd/1", ">> {ACC}", true},
        {"/dev/stdout", "| cat >> {ACC}", true},
        {"/dev/fd/3", "3>> {ACC}", false},
        // Every spelling of the process's descriptor directory.
        {"/proc/thread-self/fd/1", ">> {ACC}", true},
        {"/proc/{OWN PID}/fd/1", ">> {ACC}", true},
        {"/dev/fd//1", ">> {ACC}", true},
        {"/dev//fd/./1", ">> {ACC}", true},
    };
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", dir_ / "protected.ts"}))).status, 0);
    vars_["{ACC}"] = dir_ / "acc.ts";
    const std::string earlier(188, 'e');
    for (const StreamRun& program : StreamRuns()) {
        const std::string input = program.decrypts ? dir_ / "protected.ts" : tool_test::DataFile("b_mpeg2_mp2.ts");
        ASSERT_EQ(tool_test::RunTool(program.program, Expanded(program.args(input, "{OUT}"))).status, 0);
        const auto expected = tool_test::ReadBytes(dir_ / "out.ts");
        std::filesystem::remove(dir_ / "out.ts");
        for (const Row& r : rows) {
            SCOPED_TRACE(program.program + " " + r.output + " " + r.redirection);
            tool_test::WriteText(dir_ / "acc.ts", earlier);
            const std::set<std::string> entries = Entries();
            // The shell's own process number is the program's once the shell gives it its place.
            std::string command = CommandLine(program.program, Expanded(program.args(input, r.output)));
            if (const std::size_t at = command.find("{OWN PID}"); at != std::string::npos) {
                command.replace(at, 9, "'\"$$\"'");
            }
            const tool_test::Run run = Shell("exec " + command + " " + tool_test::Expand(r.redirection, vars_));
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err.find("temporary"), std::string::npos) << run.err;
            const std::string& lines = r.standard_output ? run.err : run.out;
            EXPECT_NE(lines.find(program.decrypts ? "done decrypting file" : "done"), std::string::npos) << lines;
            if (r.standard_output) { EXPECT_EQ(run.out, ""); }
            const auto acc = tool_test::ReadBytes(dir_ / "acc.ts");
            ASSERT_GE(acc.size(), earlier.size());
            EXPECT_EQ(std::string(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(earlier.size())), earlier);
            const std::vector<std::uint8_t> stream(acc.begin() + static_cast<std::ptrdiff_t>(earlier.size()), acc.end());
            EXPECT_TRUE(OnPacketGrid(stream));
            EXPECT_EQ(stream.size(), expected.size());
            if (program.decrypts) { EXPECT_TRUE(stream == expected); }
            EXPECT_EQ(Entries(), entries);
        }
    }
}

// Bytes of a fixed pseudo-random sequence: about one byte in 256 is a sync byte.
std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(generator() & 0xFF);
    return bytes;
}

// A file written in place is never cut by a run that fails for a file it reads or writes after the
// input: every input and output is opened before the cut. A file the run made in place goes when
// the run fails, also after its first bytes were written.
TEST_F(FailedRunOutputsTest, AnInPlaceOutputOutlivesFailuresFoundLater) {
    struct Row {
        std::string name;
        std::string program;
        std::vector<std::string> args;  // {TARGET} is written in place
        bool made_by_the_run;           // else a hard-linked file that exists
        int status;
        std::string err;
    };
    const std::string in = tool_test::DataFile("b_mpeg2_mp2.ts");
    const std::string later = "::" + kCid + "::" + kHex;
    const std::vector<Row> rows = {
        {"adaptive, rotation-out in a missing directory", "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"--rotation-out", dir_ / "missing/r.txt", "{IN}", "{TARGET}"}), false,
         tool_test::Status(-10700),
         "saving rotation points failed with error -10700 (" + dir_ / "missing/r.txt" + ": No such file or directory)\n"},
        {"stitcher, second media missing", "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"--media", dir_ / "missing.ts" + later, "{TARGET}"}), false, tool_test::Status(-10700),
         "ZPR_File_Open failed=-10700 (" + dir_ / "missing.ts" + ": No such file or directory)\n"},
        {"stitcher, second media a directory", "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"--media", dir_.path() + later, "{TARGET}"}), false, tool_test::Status(-10007),
         "ZPR_File_Open failed=-10007 (" + dir_.path() + ": Is a directory)\n"},
        {"stitcher, second media not a stream", "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"--media", dir_ / "points.txt" + later, "{TARGET}"}), false, 63,
         "damaged input: 4 bytes skipped at byte offset 0 (" + dir_ / "points.txt" +
             ")\nERROR: no transport stream packet found in the input (" + dir_ / "points.txt" + ")\n"},
        {"stitcher, second media empty", "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"--media", dir_ / "empty.ts" + later, "{TARGET}"}), false, 63,
         "ERROR: no transport stream packet found in the input (" + dir_ / "empty.ts" + ")\n"},
        // Sync bytes that start no packet the reader would take, none in the last packet's length.
        {"stitcher, second media text with sync bytes", "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"--media", dir_ / "letters.txt" + later, "{TARGET}"}), false, 63,
         "damaged input: 8040 bytes skipped at byte offset 0 (" + dir_ / "letters.txt" +
             ")\nERROR: no transport stream packet found in the input (" + dir_ / "letters.txt" + ")\n"},
        {"stitcher, second media random bytes", "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"--media", dir_ / "random.bin" + later, "{TARGET}"}), false, 63,
         "damaged input: 200000 bytes skipped at byte offset 0 (" + dir_ / "random.bin" +
             ")\nERROR: no transport stream packet found in the input (" + dir_ / "random.bin" + ")\n"},
        // Points that fall fail the run after its first bytes went out.
        {"adaptive, new file, points that fall", "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"--rotation-in", "{FALLING}", "{IN}", "{TARGET}"}), true, tool_test::Status(-10003),
         "\nencryption failed with error -10003\n"},
        {"stitcher, new file, second media missing", "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"--media", dir_ / "missing.ts" + later, "{TARGET}"}), true, tool_test::Status(-10700),
         "ZPR_File_Open failed=-10700 (" + dir_ / "missing.ts" + ": No such file or directory)\n"},
    };
    tool_test::WriteText(dir_ / "falling.txt", "2000\n100\n");
    vars_["{FALLING}"] = dir_ / "falling.txt";
    std::string letters;
    for (int i = 0; i < 200; ++i) letters += "Going to the Garden, Grace said: Good.\n";
    for (int i = 0; i < 30; ++i) letters += "the end\n";
    tool_test::WriteText(dir_ / "letters.txt", letters);
    std::vector<std::uint8_t> random = RandomBytes(200000, 7);
    std::replace(random.end() - 188, random.end(), std::uint8_t{0x47}, std::uint8_t{0x46});
    ASSERT_NE(std::count(random.begin(), random.end(), std::uint8_t{0x47}), 0);
    tool_test::WriteBytes(dir_ / "random.bin", random);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A name too long for a temporary file's suffix, or a second name of the file.
        const std::string target = r.made_by_the_run ? dir_ / std::string(249, 'n') : dir_ / "out.ts";
        vars_["{TARGET}"] = target;
        if (!r.made_by_the_run) {
            tool_test::WriteText(target, kOld);
            ASSERT_EQ(link(target.c_str(), (dir_ / "other-name.ts").c_str()), 0);
        }
        const std::set<std::string> entries = Entries();
        const tool_test::Run run = tool_test::RunTool(r.program, Expanded(r.args));
        EXPECT_EQ(run.status, r.status);
        std::string err = run.err;
        if (const std::size_t note = err.find("note: no temporary file"); note != std::string::npos) {
            err.erase(note, err.find('\n', note) + 1 - note);
        }
        EXPECT_EQ(err, r.err);
        // No media was taken before the failure was found.
        EXPECT_EQ(run.out.find("done!"), std::string::npos) << run.out;
        EXPECT_EQ(Entries(), entries);
        if (!r.made_by_the_run) {
            EXPECT_TRUE(tool_test::ReadText(target) == kOld);
            EXPECT_TRUE(tool_test::ReadText(dir_ / "other-name.ts") == kOld);
            std::filesystem::remove(target);
            std::filesystem::remove(dir_ / "other-name.ts");
        }
    }
}

// A later media is judged before an output written in place is cut exactly as it is judged in its
// turn: the pre-check refuses it, with the damage and the line its turn would give, when the turn
// (standard input, read once, is not checked before) refuses it, and lets through what the turn
// accepts, up to the bound on input without packets and a packet that goes on from the media
// before.
TEST_F(FailedRunOutputsTest, ALaterMediaIsJudgedBeforeTheCutAsInItsTurn) {
    const auto stream = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    const auto text = [](const std::string& t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
    const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::string sentence;
    for (int i = 0; i < 200; ++i) sentence += "Going to the Garden, Grace said: Good.\n";
    std::vector<std::uint8_t> m2ts;
    for (std::size_t at = 0; at + 188 <= 3000 * 188; at += 188) {
        m2ts.insert(m2ts.end(), 4, 0);
        m2ts.insert(m2ts.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    // The media before ends with the first 100 bytes of a null packet; the media goes on with 88
    // bytes that end it and then a packet that does not parse.
    std::vector<std::uint8_t> torn_start = {0x47, 0x1F, 0xFF, 0x10};
    torn_start.resize(100, 0xFF);
    std::vector<std::uint8_t> goes_on(88, 'x');
    const std::vector<std::uint8_t> unparsed = {0x47, 0x00, 0x00, 0x30, 200};
    goes_on.insert(goes_on.end(), unparsed.begin(), unparsed.end());
    goes_on.resize(88 + 188, 0);
    goes_on.insert(goes_on.end(), {0x47, 'x', 'x'});
    struct Row {
        std::string name;
        std::vector<std::uint8_t> media;
        std::vector<std::uint8_t> before;  // the first media; empty: the clear stream
        int status;
    };
    const std::vector<Row> rows = {
        {"text with sync bytes", text(sentence), {}, 63},
        {"random bytes", RandomBytes(200000, 7), {}, 63},
        {"random bytes past the bound", RandomBytes(1500000, 11), {}, 63},
        {"a stream after a MiB of junk", join(std::vector<std::uint8_t>(1048576, 't'), stream), {}, 63},
        {"a stream after a byte less", join(std::vector<std::uint8_t>(1048575, 't'), stream), {}, 0},
        {"a start cut short at the end", join(text("xx"), join({0x47}, std::vector<std::uint8_t>(100, 'y'))), {}, 63},
        {"one packet", std::vector<std::uint8_t>(stream.begin(), stream.begin() + 188), {}, 0},
        {"192-byte packets", m2ts, {}, 63},
        {"no packet after whole packets", goes_on, {}, 63},
        {"a packet from the media before", goes_on, join(stream, torn_start), 0},
    };
    const std::string later = "::" + kCid + "::" + kHex;
    const std::string media = dir_ / "media.bin";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string before = tool_test::DataFile("b_mpeg2_mp2.ts");
        if (!r.before.empty()) {
            before = dir_ / "before.ts";
            tool_test::WriteBytes(before, r.before);
        }
        tool_test::WriteBytes(media, r.media);
        const tool_test::Run turn = Shell(
            CommandLine("QelFileEncrypterStitcher", StitcherArgs(before, {"--media", "@STDIN" + later, dir_ / "turn.ts"})) +
            " < " + Quoted(media));
        tool_test::WriteText(dir_ / "out.ts", kOld);
        ASSERT_EQ(link((dir_ / "out.ts").c_str(), (dir_ / "other-name.ts").c_str()), 0);
        const std::set<std::string> entries = Entries();
        const tool_test::Run run = tool_test::RunTool(
            "QelFileEncrypterStitcher", StitcherArgs(before, {"--media", media + later, dir_ / "out.ts"}));
        EXPECT_EQ(turn.status, r.status) << turn.err;
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_EQ(Entries(), entries);
        if (r.status != 0) {
            std::string err = turn.err;
            for (std::size_t at; (at = err.find("@STDIN")) != std::string::npos;) err.replace(at, 6, media);
            EXPECT_EQ(run.err, err);
            EXPECT_EQ(run.out.find("done!"), std::string::npos) << run.out;
            EXPECT_TRUE(tool_test::ReadText(dir_ / "out.ts") == kOld);
            EXPECT_TRUE(tool_test::ReadText(dir_ / "other-name.ts") == kOld);
        } else {
            const auto written = tool_test::ReadBytes(dir_ / "other-name.ts");
            EXPECT_TRUE(OnPacketGrid(written));
            EXPECT_EQ(written.size(), tool_test::ReadBytes(dir_ / "turn.ts").size());
        }
        std::filesystem::remove(dir_ / "out.ts");
        std::filesystem::remove(dir_ / "other-name.ts");
        std::filesystem::remove(dir_ / "turn.ts");
    }
}

// Two runs writing one file in place at once: the second is refused before it writes anything, and
// the first ends with its own complete output.
TEST_F(FailedRunOutputsTest, ASecondRunIntoAFileWrittenInPlaceIsRefused) {
    tool_test::WriteText(dir_ / "out.ts", kOld);
    ASSERT_EQ(link((dir_ / "out.ts").c_str(), (dir_ / "other-name.ts").c_str()), 0);
    int feed = -1;
    const pid_t first = StartWriting(tool_test::Program("QelEncrypt"), Expanded(EncryptArgs({"@STDIN", "{OUT}"})), &feed,
                                     "out.ts");
    ASSERT_GT(first, 0);
    // The first run holds the file's lock once it has opened it.
    const int probe = open((dir_ / "other-name.ts").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    bool locked = false;
    for (int attempt = 0; attempt < 500 && !locked; ++attempt) {
        locked = flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (!locked) {
            flock(probe, LOCK_UN);
            usleep(10000);
        }
    }
    close(probe);
    EXPECT_TRUE(locked);
    const tool_test::Run second = tool_test::RunTool("QelDecrypt", Expanded({"--key", kKey, "{IN}", "{OUT}"}));
    EXPECT_EQ(second.status, tool_test::Status(-10007));
    EXPECT_EQ(second.err, "ERROR: another run is writing the output (" + dir_ / "out.ts" + ")\n");
    const auto source = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    const std::vector<std::uint8_t> rest(source.begin() + 3000 * 188, source.end());
    EXPECT_EQ(write(feed, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(feed);
    EXPECT_EQ(tool_test::Reap(first, "QelEncrypt"), 0);
    const auto written = tool_test::ReadBytes(dir_ / "other-name.ts");
    EXPECT_TRUE(OnPacketGrid(written));
    EXPECT_GT(written.size(), source.size());
    EXPECT_EQ(Entries(), (std::set<std::string>{"empty.ts", "other-name.ts", "out.ts", "points.txt"}));
}

// A file written in place because its file system has no inode left for a temporary file is cut
// only once the room for the output is allocated: without it, or without the input's size, the
// run fails and the file keeps its bytes.
TEST_F(FailedRunOutputsTest, AFileSystemWithoutRoomKeepsTheFileWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can mount a small file system";
    if (!test_support::HaveCommand("unshare") ||
        tool_test::RunProgram(test_support::CommandOutput("command -v unshare | tr -d '\\n'"), {"-m", "true"}).status != 0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    struct Row {
        std::string name;
        std::string size;  // of the file system
        bool piped;        // the input comes through a pipe: its size is not known
        int status;
    };
    const std::vector<Row> rows = {
        {"room for the output", "4m", false, 0},
        {"no room for the output", "1m", false, 255},
        {"input of unknown size", "4m", true, 255},
    };
    const std::string mount_point = dir_ / "small";
    ASSERT_TRUE(std::filesystem::create_directory(mount_point));
    const std::string in = tool_test::DataFile("b_mpeg2_mp2.ts");
    const std::string source_size = std::to_string(std::filesystem::file_size(in));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string output = mount_point + "/out.ts";
        const std::string input = r.piped ? "@STDIN" : in;
        // The file system takes the output file and no other: no temporary file fits.
        const std::string script =
            "mount -t tmpfs -o size=" + r.size + ",nr_inodes=2 tmpfs " + Quoted(mount_point) + " || exit 99\n" +
            "printf %s " + Quoted(kOld) + " > " + Quoted(output) + "\n" +
            (r.piped ? "cat " + Quoted(in) + " | " : "") + CommandLine("QelEncrypt", EncryptArgs({input, output})) +
            " > /dev/null\necho $? > " + Quoted(dir_ / "status") + "\ncp " + Quoted(output) + " " +
            Quoted(dir_ / "after.ts") + "\nls -A " + Quoted(mount_point) + " > " + Quoted(dir_ / "list") + "\n";
        const tool_test::Run run = tool_test::RunProgram(
            test_support::CommandOutput("command -v unshare | tr -d '\\n'"), {"-m", "/bin/sh", "-c", script});
        if (run.status == 99) GTEST_SKIP() << "no file system can be mounted here: " << run.err;
        EXPECT_EQ(tool_test::ReadText(dir_ / "status"), std::to_string(r.status) + "\n") << run.err;
        EXPECT_EQ(tool_test::ReadText(dir_ / "list"), "out.ts\n");
        const auto after = tool_test::ReadBytes(dir_ / "after.ts");
        if (r.status == 0) {
            EXPECT_TRUE(OnPacketGrid(after));
            EXPECT_GT(after.size(), std::stoull(source_size));
        } else {
            EXPECT_EQ(std::string(after.begin(), after.end()), kOld);
        }
        EXPECT_NE(run.err.find("it is written in place"), std::string::npos) << run.err;
    }
}

// The programs whose report is their standard output fail, naming it and the reason, when the
// report does not reach it.
TEST_F(FailedRunOutputsTest, AReportThatIsLostFailsTheRun) {
    const std::vector<std::string> ecm = {"--cid-ext", "1",   "--drm-key", kHex,         "--cw", kHex,
                                          "--next-cw", kHex, "--protection", "bbts-2.0", dir_ / "ecm.bin"};
    ASSERT_EQ(tool_test::RunTool("QelGenerateECM", ecm).status, 0);
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", dir_ / "protected.ts"}))).status, 0);
    struct Row {
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"QelInfo", {dir_ / "protected.ts"}},
        {"QelDumpECM", {"--drm-key", kHex, dir_ / "ecm.bin"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.program);
        EXPECT_EQ(Shell(CommandLine(r.program, r.args)).status, 0);
        const tool_test::Run full = Shell(CommandLine(r.program, r.args) + " > /dev/full");
        EXPECT_EQ(full.status, 255);
        EXPECT_EQ(full.err, "writing to file failed with error -1 (@STDOUT: No space left on device)\n");
        const tool_test::Run closed = Shell(CommandLine(r.program, r.args) + " >&-");
        EXPECT_EQ(closed.status, tool_test::Status(-10007));
        EXPECT_EQ(closed.err, "writing to file failed with error -10007 (@STDOUT: Bad file descriptor)\n");
    }
}

}  // namespace

namespace {

// The arguments of QelGenerateECM writing `output`, with control words of `fill`.
std::vector<std::string> EcmArgs(const std::string& output, char fill = '0') {
    const std::string word(32, fill);
    return {"--cid-ext", "1", "--drm-key", kHex, "--cw", word, "--next-cw", word, "--protection", "bbts-2.0", output};
}

// Waits up to `limit` for a started program to end; kills it and gives nothing when it still runs.
std::optional<int> WaitForEnd(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wait_status = 0;
    while (waitpid(pid, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            return std::nullopt;
        }
        usleep(2000);
    }
    return wait_status;
}

// A stop signal ends a run that waits: for a reader of a FIFO it writes (the output, an ECM,
// rotation points), or to give its last line to a full pipe once its outputs are in place. It
// ends as the signal ends a process, with nothing on standard error, every file as it was, or
// the output whole where it was already in place.
TEST_F(FailedRunOutputsTest, AStopSignalEndsARunThatWaits) {
    struct Row {
        std::string name;
        std::string program;
        std::vector<std::string> args;  // {FIFO} has no reader
        int signal_number;
        bool full_pipe = false;  // standard output is a pipe nobody reads, already full
    };
    const std::vector<Row> rows = {
        {"encrypt into a FIFO", "QelEncrypt", EncryptArgs({"{IN}", "{FIFO}"}), SIGTERM},
        {"encrypt into a FIFO, SIGINT", "QelEncrypt", EncryptArgs({"{IN}", "{FIFO}"}), SIGINT},
        {"decrypt into a FIFO", "QelDecrypt", {"--key", kKey, "{PROTECTED}", "{FIFO}"}, SIGTERM},
        {"ECM into a FIFO", "QelGenerateECM", EcmArgs("{FIFO}"), SIGTERM},
        {"tables and ECMs into a FIFO", "QelGenerateTablesECMs",
         {"--cid-ext", "1", "--drm-key", kHex, "--cw", kHex, "--next-cw", kHex, "--protection", "bbts-2.0",
          "--ecm-pid", "500", "--service-name", "svc", "{FIFO}"},
         SIGTERM},
        {"stitcher into a FIFO", "QelFileEncrypterStitcher", StitcherArgs("{IN}", {"{FIFO}"}), SIGTERM},
        {"adaptive, rotation points into a FIFO", "QelAdaptiveAwareEncrypt",
         AdaptiveArgs({"--rotation-out", "{FIFO}", "{IN}", "{OUT}"}), SIGTERM},
        {"encrypt, last line into a full pipe", "QelEncrypt", EncryptArgs({"{IN}", "{OUT}"}), SIGTERM, true},
        {"decrypt, last line into a full pipe", "QelDecrypt", {"--key", kKey, "{PROTECTED}", "{OUT}"}, SIGINT, true},
    };
    const tool_test::ScratchDir aside;
    vars_["{PROTECTED}"] = aside / "protected.ts";
    vars_["{FIFO}"] = dir_ / "fifo";
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", "{PROTECTED}"}))).status, 0);
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The whole output of the run, for a run stopped once it stands.
        std::uintmax_t whole = 0;
        if (r.full_pipe) {
            ASSERT_EQ(tool_test::RunTool(r.program, Expanded(r.args)).status, 0);
            whole = std::filesystem::file_size(dir_ / "out.ts");
        }
        tool_test::WriteText(dir_ / "out.ts", kOld);
        tool_test::WriteText(dir_ / "rotation-out.txt", kOld);
        const std::set<std::string> before = Entries();
        int pipe_fds[2] = {-1, -1};
        tool_test::ChildDescriptors fds;
        fds.Open(0, "/dev/null", O_RDONLY).Open(2, aside / "err", O_WRONLY | O_CREAT | O_TRUNC);
        if (r.full_pipe) {
            ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
            const std::string filler(4096, 'f');
            while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
            }
            ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, 0), 0);  // the program's writes wait
            fds.Dup(pipe_fds[1], 1);
        } else {
            fds.Open(1, aside / "out", O_WRONLY | O_CREAT | O_TRUNC);
        }
        const pid_t pid = tool_test::Start(tool_test::Program(r.program), Expanded(r.args), fds);
        ASSERT_GT(pid, 0);
        if (r.full_pipe) {
            // The run waits on its line once the output stands.
            for (int attempt = 0; attempt < 1000 && std::filesystem::file_size(dir_ / "out.ts") != whole; ++attempt) {
                usleep(10000);
            }
        }
        usleep(200000);
        kill(pid, r.signal_number);
        const std::optional<int> wait_status = WaitForEnd(pid, std::chrono::seconds(5));
        if (r.full_pipe) {
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        ASSERT_TRUE(wait_status.has_value()) << "the run went on after the signal";
        ASSERT_TRUE(WIFSIGNALED(*wait_status));
        EXPECT_EQ(WTERMSIG(*wait_status), r.signal_number);
        EXPECT_EQ(tool_test::ReadText(aside / "err"), "");
        if (r.full_pipe) {
            EXPECT_EQ(std::filesystem::file_size(dir_ / "out.ts"), whole);
        } else {
            EXPECT_TRUE(tool_test::ReadText(dir_ / "out.ts") == kOld);
        }
        EXPECT_TRUE(tool_test::ReadText(dir_ / "rotation-out.txt") == kOld);
        EXPECT_EQ(std::filesystem::status(dir_ / "fifo").type(), std::filesystem::file_type::fifo);
        EXPECT_EQ(Entries(), before);
    }
}

}  // namespace

namespace {

// A later media that fails, of any kind, leaves a hard-linked output written in place as it was:
// what can be judged before the output is opened is (an already protected file), and the output
// is held until a media judged only in its turn (a device, standard input) is accepted there.
TEST_F(FailedRunOutputsTest, ALaterMediaOfAnyKindLeavesAnInPlaceOutputAsItWas) {
    struct Row {
        std::string media;
        std::string redirection;
        int status;
        std::string last_line;  // of standard error
    };
    const std::string no_packet = "ERROR: no transport stream packet found in the input (";
    const std::string protected_line = "ERROR: the input is already protected (its PMT carries a Marlin CA descriptor)\n";
    const std::vector<Row> rows = {
        {"/dev/null", "", 63, no_packet + "/dev/null)\n"},
        {"/dev/zero", "", 63, no_packet + "/dev/zero)\n"},
        {"@STDIN", "< /dev/null", 63, no_packet + "@STDIN)\n"},
        {"{PROTECTED}", "", 231, protected_line},
        {"@STDIN", "< {PROTECTED}", 231, protected_line},
        {"{FIFO}", "& cat {PROTECTED} > {FIFO}; wait $!", 231, protected_line},
    };
    const tool_test::ScratchDir aside;
    vars_["{PROTECTED}"] = aside / "protected.ts";
    vars_["{FIFO}"] = aside / "fifo";
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", "{PROTECTED}"}))).status, 0);
    ASSERT_EQ(mkfifo((aside / "fifo").c_str(), 0600), 0);
    const std::string later = "::" + kKey;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.media + " " + r.redirection);
        tool_test::WriteText(dir_ / "out.ts", kOld);
        ASSERT_EQ(link((dir_ / "out.ts").c_str(), (dir_ / "other-name.ts").c_str()), 0);
        const std::set<std::string> entries = Entries();
        const tool_test::Run run = Shell(
            CommandLine("QelFileEncrypterStitcher", Expanded(StitcherArgs("{IN}", {"--media", r.media + later, "{OUT}"}))) +
            " " + tool_test::Expand(r.redirection, vars_));
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_GE(run.err.size(), r.last_line.size());
        EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), r.last_line.size())), r.last_line);
        EXPECT_TRUE(tool_test::ReadText(dir_ / "out.ts") == kOld);
        EXPECT_TRUE(tool_test::ReadText(dir_ / "other-name.ts") == kOld);
        EXPECT_EQ(Entries(), entries);
        std::filesystem::remove(dir_ / "other-name.ts");
    }
}

// Media are judged one at a time: more media than the descriptors a process may hold are stitched.
TEST_F(FailedRunOutputsTest, AnyNumberOfMediaIsStitched) {
    const auto source = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    tool_test::WriteBytes(dir_ / "clip.ts", std::vector<std::uint8_t>(source.begin(), source.begin() + 200 * 188));
    std::vector<std::string> args;
    constexpr int kMedia = 70;
    for (int i = 0; i < kMedia; ++i) args.insert(args.end(), {"--media", dir_ / "clip.ts::" + kKey});
    args.insert(args.end(), {"--protection", "bbts-2.0", "{OUT}"});
    const tool_test::Run run = Shell("ulimit -n 64 && " + CommandLine("QelFileEncrypterStitcher", Expanded(args)));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::size_t done = 0;
    for (std::size_t at = 0; (at = run.out.find(" done!\n", at)) != std::string::npos; ++at) ++done;
    EXPECT_EQ(done, static_cast<std::size_t>(kMedia));
    const auto written = tool_test::ReadBytes(dir_ / "out.ts");
    EXPECT_TRUE(OnPacketGrid(written));
    EXPECT_GT(written.size(), kMedia * 200u * 188u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"clip.ts", "empty.ts", "out.ts", "points.txt"}));
}

// Two runs that make one new file in place at once never remove each other's file: a run removes
// only a file it made and holds, so whenever one of them succeeds the file stands, whole.
TEST_F(FailedRunOutputsTest, TwoRunsMakingOneFileNeverRemoveEachOthers) {
    ASSERT_EQ(tool_test::RunTool("QelGenerateECM", EcmArgs(dir_ / "reference.ecm")).status, 0);
    const std::string ecm = tool_test::ReadText(dir_ / "reference.ecm");
    // No temporary file fits a name this long: the file is made in place.
    const std::string target = dir_ / std::string(249, 'e');
    const tool_test::ScratchDir aside;
    const std::string busy = "ERROR: another run is writing the output (" + target + ")\n";
    for (int pair = 0; pair < 200; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        pid_t pids[2];
        for (int i = 0; i < 2; ++i) {
            tool_test::ChildDescriptors fds;
            fds.Open(0, "/dev/null", O_RDONLY)
                .Open(1, "/dev/null", O_WRONLY)
                .Open(2, aside / ("err" + std::to_string(i)), O_WRONLY | O_CREAT | O_TRUNC);
            pids[i] = tool_test::Start(tool_test::Program("QelGenerateECM"), EcmArgs(target), fds);
        }
        bool succeeded = false;
        for (int i = 0; i < 2; ++i) {
            const int status = tool_test::Reap(pids[i], "QelGenerateECM");
            const std::string err = tool_test::ReadText(aside / ("err" + std::to_string(i)));
            succeeded = succeeded || status == 0;
            if (status != 0) {
                ASSERT_EQ(status, tool_test::Status(-10007)) << err;
                ASSERT_EQ(err, busy);
            }
        }
        ASSERT_TRUE(succeeded);
        ASSERT_TRUE(tool_test::FileExists(target));
        ASSERT_TRUE(tool_test::ReadText(target) == ecm);
        std::filesystem::remove(target);
        ASSERT_EQ(Entries(), (std::set<std::string>{"empty.ts", "points.txt", "reference.ecm"}));
    }
}

}  // namespace

namespace {

// The unshare program, or empty when no mount namespace can be made here.
std::string Unshare(std::string* reason) {
    if (geteuid() != 0) {
        *reason = "only root can mount a small file system";
        return {};
    }
    if (!test_support::HaveCommand("unshare")) {
        *reason = "unshare is not installed";
        return {};
    }
    const std::string unshare = test_support::CommandOutput("command -v unshare | tr -d '\\n'");
    if (tool_test::RunProgram(unshare, {"-m", "true"}).status != 0) {
        *reason = "no mount namespace can be made here";
        return {};
    }
    return unshare;
}

// Files written in place on a small file system with little or no room. A run keeps every old
// file it cannot finish: a reservation that fails puts the file back to its size and frees what
// it took (ext4 extends the file before it finds no room). A small output (an ECM, rotation
// points) reserves only its own bytes, nothing where they fit the file's blocks, and is written.
TEST_F(FailedRunOutputsTest, AFullFileSystemKeepsEveryFileWrittenInPlace) {
    std::string reason;
    const std::string unshare = Unshare(&reason);
    if (unshare.empty()) GTEST_SKIP() << reason;
    // A tmpfs of 1 MiB; with inodes for the root, one file and a filler; an ext4 image of 8 MiB.
    enum class Kind { kTmpfs, kTmpfsFewInodes, kExt4 };
    struct Row {
        std::string name;
        Kind kind;
        std::string setup;  // shell lines run in {M}, the file system's root
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string err;  // "note: ..." lines aside
        std::map<std::string, std::string> files;  // in {M} afterwards: name and bytes
    };
    const tool_test::ScratchDir aside;
    const std::string mount_point = aside / "m";
    ASSERT_TRUE(std::filesystem::create_directory(mount_point));
    // Old files, and what the runs make of their inputs elsewhere.
    tool_test::WriteBytes(aside / "old.bin", RandomBytes(1000000, 3));
    tool_test::WriteText(aside / "old.txt", kOld);
    ASSERT_EQ(tool_test::RunTool("QelGenerateECM", EcmArgs(aside / "old.ecm", '1')).status, 0);
    ASSERT_EQ(tool_test::RunTool("QelGenerateECM", EcmArgs(aside / "new.ecm")).status, 0);
    const std::vector<std::string> tables_args = {"--cid-ext", "1", "--drm-key", kHex, "--cw", kHex, "--next-cw",
                                                  kHex, "--protection", "bbts-2.0", "--ecm-pid", "500",
                                                  "--service-name", "svc"};
    std::vector<std::string> tables_reference = tables_args;
    tables_reference.push_back(aside / "tables.bin");
    ASSERT_EQ(tool_test::RunTool("QelGenerateTablesECMs", tables_reference).status, 0);
    const std::string tables = tool_test::ReadText(aside / "tables.bin");
    std::vector<std::string> tables_in_place = tables_args;
    tables_in_place.push_back("{M}/f.ecm");
    const std::string old_bin = tool_test::ReadText(aside / "old.bin");
    const std::string new_ecm = tool_test::ReadText(aside / "new.ecm");
    ASSERT_EQ(new_ecm.size(), 88u);
    const std::string copy_old = "cp " + Quoted(aside / "old.txt") + " out.ts && ln out.ts other-name.ts\n";
    // No inode left (each row's file system has inodes for its files only), 844 KiB free.
    const std::string ecm_without_inode = "cp " + Quoted(aside / "old.ecm") + " f.ecm && dd if=/dev/zero of=fill bs=1k count=176 2>/dev/null\n";
    const std::string no_space = "writing to file failed with error -1 ({M}/out.ts: No space left on device)\n";
    const std::string fill_ext4 =
        "dd if=/dev/zero of=fill bs=1k count=$(( $(df -k --output=avail . | tail -1) - 400 )) 2>/dev/null\n";
    const std::vector<Row> rows = {
        {"ECM over an ECM, no inode, 844 KiB free", Kind::kTmpfsFewInodes, ecm_without_inode, "QelGenerateECM",
         EcmArgs("{M}/f.ecm"), 0, "", {{"f.ecm", new_ecm}}},
        {"tables and ECMs over an ECM, no inode", Kind::kTmpfsFewInodes, ecm_without_inode, "QelGenerateTablesECMs",
         tables_in_place, 0, "", {{"f.ecm", tables}}},
        {"rotation points over a file, no inode", Kind::kTmpfsFewInodes,
         "cp " + Quoted(aside / "old.txt") + " r.txt && dd if=/dev/zero of=fill bs=1k count=176 2>/dev/null\n",
         "QelAdaptiveAwareEncrypt", AdaptiveArgs({"--rotation-out", "{M}/r.txt", "{IN}", aside / "out.ts"}), 0, "",
         {{"r.txt", "100\n"}}},
        {"encrypt, hard link, 1 MiB file system", Kind::kTmpfs, copy_old, "QelEncrypt",
         EncryptArgs({"{IN}", "{M}/out.ts"}), 255, "\n" + no_space, {{"out.ts", kOld}, {"other-name.ts", kOld}}},
        {"decrypt, hard link, 1 MiB file system", Kind::kTmpfs, copy_old, "QelDecrypt",
         {"--key", kKey, aside / "protected.ts", "{M}/out.ts"}, 255, no_space,
         {{"out.ts", kOld}, {"other-name.ts", kOld}}},
        {"stitcher, hard link, 1 MiB file system", Kind::kTmpfs, copy_old, "QelFileEncrypterStitcher",
         StitcherArgs("{IN}", {"{M}/out.ts"}), 255,
         "ERROR, can't write in output file ({M}/out.ts: No space left on device)\n",
         {{"out.ts", kOld}, {"other-name.ts", kOld}}},
        {"encrypt, ext4, hard link, 400 KiB free", Kind::kExt4,
         "cp " + Quoted(aside / "old.bin") + " out.ts && ln out.ts other-name.ts\n" + fill_ext4, "QelEncrypt",
         EncryptArgs({"{IN}", "{M}/out.ts"}), 255, "\n" + no_space, {{"out.ts", old_bin}, {"other-name.ts", old_bin}}},
        {"encrypt, ext4, no inode for a temporary file", Kind::kExt4,
         "cp " + Quoted(aside / "old.bin") + " out.ts && " + fill_ext4 +
             "n=0 && while (: > i$n) 2>/dev/null; do n=$((n+1)); done\n",
         "QelEncrypt", EncryptArgs({"{IN}", "{M}/out.ts"}), 255, "\n" + no_space, {{"out.ts", old_bin}}},
    };
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", aside / "protected.ts"}))).status, 0);
    const bool have_ext4 = test_support::HaveCommand("mkfs.ext4");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.kind == Kind::kExt4 && !have_ext4) {
            std::printf("[ SKIPPED  ] %s: mkfs.ext4 is not installed\n", r.name.c_str());
            continue;
        }
        vars_["{M}"] = mount_point;
        const std::string image = aside / "ext4.img";
        const std::string mount =
            r.kind != Kind::kExt4
                ? "mount -t tmpfs -o size=1m" + std::string(r.kind == Kind::kTmpfsFewInodes ? ",nr_inodes=3" : "") +
                      " tmpfs " + Quoted(mount_point)
                : "truncate -s 8M " + Quoted(image) + " && mkfs.ext4 -q -F -N 64 " + Quoted(image) +
                      " && mount -o loop " + Quoted(image) + " " + Quoted(mount_point);
        // The free blocks before and after the run tell what a failed run left taken.
        const std::string script = mount + " || exit 99\ntrap 'cd / && umount " + Quoted(mount_point) + "' EXIT\ncd " +
                                   Quoted(mount_point) + " && " + r.setup + "df -k --output=avail . | tail -1 > " +
                                   Quoted(aside / "free-before") + "\n" + CommandLine(r.program, Expanded(r.args)) +
                                   " > /dev/null\necho $? > " + Quoted(aside / "status") +
                                   "\ndf -k --output=avail . | tail -1 > " + Quoted(aside / "free-after") +
                                   "\nrm -rf " + Quoted(aside / "after") + " && mkdir " + Quoted(aside / "after") +
                                   " && cp -a . " + Quoted(aside / "after") + "\n";
        const tool_test::Run run = tool_test::RunProgram(unshare, {"-m", "/bin/sh", "-c", script});
        if (run.status == 99) GTEST_SKIP() << "no file system can be mounted here: " << run.err;
        EXPECT_EQ(tool_test::ReadText(aside / "status"), std::to_string(r.status) + "\n") << run.err;
        std::string err = run.err;
        if (const std::size_t note = err.find("note: no temporary file"); note != std::string::npos) {
            err.erase(note, err.find('\n', note) + 1 - note);
        }
        EXPECT_EQ(err, tool_test::Expand(r.err, vars_));
        for (const auto& [name, bytes] : r.files) {
            EXPECT_TRUE(tool_test::ReadText(aside / ("after/" + name)) == bytes) << name;
        }
        if (r.status != 0) {
            // What the failed run took is free again (a block or two of the file's own bookkeeping aside).
            EXPECT_LE(std::stol(tool_test::ReadText(aside / "free-before")),
                      std::stol(tool_test::ReadText(aside / "free-after")) + 8);
        }
    }
}

}  // namespace
