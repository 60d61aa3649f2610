// QelDecrypt run as a process: its argument table and what it makes of a clear stream.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

using tool_test::ArgCase;
using tool_test::Status;

// Expected usage text; the "missing arguments" case expects it after its error line.
const std::string kUsage =
    "Mpeg2Ts decrypt - Version 3.0\n\n\n"
    "usage: QelDecrypt [--key <cid>::<k>] <input> <output>\n"
    "Options:\n"
    "  --key: <cid> is a content id and <k> a 128-bit key in hex\n";

// 32 hex digits, used as the key value and as the text that must not show in the running command
// line.
const std::string kHex = "00112233445566778899aabbccddeeff";
const std::string kKey = "cid:marlin#Ptest@0000002a::" + kHex;

// Fixture for QelDecrypt; vars_ maps placeholders to the test stream and to paths under dir_.
class QelDecryptTest : public tool_test::ToolTest {
protected:
    QelDecryptTest() : ToolTest("QelDecrypt") {}

    void SetUp() override {
        tool_test::WriteText(dir_ / "empty.ts", "");
        // 20 clear packets: less than the output holds back before its first write.
        const auto head = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
        // 20 packets of 188 bytes each, cut from the start of the test stream.
        tool_test::WriteBytes(dir_ / "small.ts", {head.begin(), head.begin() + 20 * 188});
        // {MISSING} names a file never created, for the open-failure case.
        vars_ = {{"{IN}", tool_test::DataFile("b_mpeg2_mp2.ts")},
                 {"{SMALL}", dir_ / "small.ts"},
                 {"{OUT}", dir_ / "out.ts"},
                 {"{EMPTY}", dir_ / "empty.ts"},
                 {"{MISSING}", dir_ / "missing.ts"}};
    }

};

TEST_F(QelDecryptTest, CommandLineTable) {
    // Command-line refusals exit with 1; failures found later, such as a missing or empty input,
    // exit through their error codes.
    const std::vector<ArgCase> cases = {
        {"no word", {}, "", kUsage, 1},
        {"one positional word", {"{IN}"}, "", "ERROR: missing arguments\n" + kUsage, 1},
        {"key without value", {"{IN}", "{OUT}", "--key"}, "", "ERROR: missing argument after --key option\n", 1},
        {"short key", {"--key", kKey.substr(1, kKey.size() - 2), "{IN}", "{OUT}"}, "", "ERROR: invalid key argument\n", 1},
        {"key not hex", {"--key", kKey.substr(0, kKey.size() - 1) + "z", "{IN}", "{OUT}"}, "",
         "ERROR: invalid key argument\n", 1},
        {"third positional word", {"{IN}", "{OUT}", "more"}, "", "ERROR: unexpected argument (more)\n", 1},
        {"missing input", {"{MISSING}", "{OUT}"}, "", "cannot open file {MISSING}: No such file or directory\n", -10700},
        {"input as output", {"{EMPTY}", "{EMPTY}"}, "", "ERROR: input and output are the same file ({EMPTY})\n", 1},
        // An empty input holds no packet: refused as an input without one.
        {"zero-byte input", {"{EMPTY}", "{OUT}"}, "", "ERROR: no transport stream packet found in the input ({EMPTY})\n",
         -120001},
        {"clear input without keys", {"{IN}", "{OUT}"}, "done decrypting file\n", "", 0},
        {"keys may repeat", {"--key", kKey, "--key", kKey, "--key", "::" + kHex, "{IN}", "{OUT}"},
         "done decrypting file\n", "", 0},
        {"full disk, one write at the end", {"{SMALL}", "/dev/full"}, "",
         "writing to file failed with error -1 (/dev/full: No space left on device)\n", -1},
    };
    // The check after RunCases confirms the input-as-output case was refused before empty.ts could
    // be truncated or written.
    RunCases(cases);
    EXPECT_EQ(tool_test::ReadBytes(dir_ / "empty.ts").size(), 0u);
}

// Words no option takes and files that cannot be written are named, with the system's reason.
TEST_F(QelDecryptTest, NamesTheWordOrFileThatFailed) {
    RunCases({
        {"unknown option", {"--keys", kKey, "{IN}", "{OUT}"}, "", "ERROR: unknown option (--keys)\n", 1},
        {"output on a full disk", {"{IN}", "/dev/full"}, "",
         "writing to file failed with error -1 (/dev/full: No space left on device)\n", -1},
    });
    // Neither case may leave out.ts behind.
    EXPECT_FALSE(tool_test::FileExists(dir_ / "out.ts"));
}

TEST_F(QelDecryptTest, AClearStreamComesOutAsItWent) {
    const tool_test::Run run = Run({"{IN}", "{OUT}"});
    ASSERT_EQ(run.status, 0);
    const auto source = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts")));
    const auto clear = tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "out.ts"));
    // PAT and PMT are re-emitted with the stream's own continuity counters; all else is untouched.
    const int pmt_pid = tool_test::FirstPmtPid(source);
    ASSERT_GT(pmt_pid, 0);
    // One output packet for each source packet, so the comparison on the next line holds packet
    // for packet.
    EXPECT_EQ(clear.size(), source.size());
    EXPECT_TRUE(tool_test::WithoutPids(clear, {0, pmt_pid}) == tool_test::WithoutPids(source, {0, pmt_pid}));
}

TEST_F(QelDecryptTest, AClosedPipeIsAWriteFailure) {
    // Standard output is closed before the stream is written, so writing to @STDOUT fails.
    const tool_test::Run run = tool_test::RunWithClosedStdout("QelDecrypt", {tool_test::DataFile("b_mpeg2_mp2.ts"), "@STDOUT"});
    EXPECT_EQ(run.err, "writing to file failed with error -1 (@STDOUT: Broken pipe)\n");
    EXPECT_EQ(run.status, Status(-1));
}

TEST_F(QelDecryptTest, TheKeysLeaveTheArgumentVector) {
    // Two --key words, both with kHex as key value; kHex must not show in the command line
    // captured while the tool runs.
    const std::string command_line = tool_test::CommandLineWhileRunning(
        "QelDecrypt", {"--key", kKey, "--key", "cid:x::" + kHex, "@STDIN", dir_ / "out.ts"}, kHex);
    ASSERT_FALSE(command_line.empty());
    EXPECT_EQ(command_line.find(kHex), std::string::npos);
}

}  // namespace
