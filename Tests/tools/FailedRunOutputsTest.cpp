// What the writing programs leave behind when a run fails, is refused or is stopped by a signal:
// an existing output keeps its bytes, and no partial or temporary file stays in its directory.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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
    vars_["{NOPMT}"] = dir_ / "nopmt.ts";
    vars_["{TEXT}"] = dir_ / "text.ts";
    vars_["{PROTECTED}"] = dir_ / "protected.ts";
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", Expanded(EncryptArgs({"{IN}", "{PROTECTED}"}))).status, 0);
    for (const std::string name : {"nopmt.ts", "text.ts", "protected.ts", "points.txt"}) {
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
        if (r.where != InPlace::kHardLink) { EXPECT_NE(run.err.find("it is written in place"), std::string::npos); }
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
