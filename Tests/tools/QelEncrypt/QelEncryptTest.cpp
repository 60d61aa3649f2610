// QelEncrypt run as a process: its argument table, the files it refuses and what a run writes.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

using tool_test::ArgCase;
using tool_test::Status;

// Printed alone for too few positional words, and after "ERROR: missing arguments" when a required
// option is missing.
const std::string kUsage =
    "Mpeg2Ts encrypt - Version 3.0\n\n\n"
    "usage: QelEncrypt [options] <input> <output>\n"
    "Options:\n"
    "  --key <cid>::<k>\tMANDATORY: <cid> is a BBTS formatted content id\n"
    "                  \t           <k> a 128-bit key in hex\n"
    "  --protection <prot>\tMANDATORY: <prot> is : bbts-2.0\n"
    "  --crypto-period <n>\tin seconds, between 1 and 120 (default: 2)\n"
    "  --varying-iv\ta different IV will be used for each ECM\n"
    "  --zero-iv\ta fixed all 0's IV will be used\n"
    "  --rights-issuer <url>\turi template for rights issuer\n"
    "  --silent-rights <url>\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n"
    "  --skip-payload-unit-start\tSkip encryption if payload unit start indicator is encountered\n"
    "  --single-key-layer\t\tUse the BBTS single key layer mode\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, tag and "
    "value are in hex\n";

const std::string kHex = "00112233445566778899aabbccddeeff";
// A key argument is "<content id>::<32 hex digits>". kOtherKey differs from kKey only in its
// content id.
const std::string kKey = "cid:marlin#Ptest@0000002a::" + kHex;
const std::string kOtherKey = "cid:marlin#Pother@00000001::" + kHex;
// What a successful run prints when the stream goes to a file; with @STDOUT it moves to standard
// error.
const std::string kDone = "\ndone encrypting file\n";
const std::string kMissingArguments = "ERROR: missing arguments\n" + kUsage;

// The key and protection every run needs, then `extra`.
std::vector<std::string> KeyedArgs(std::vector<std::string> extra) {
    // Key and protection first, then extra in its own order.
    std::vector<std::string> args = {"--key", kKey, "--protection", "bbts-2.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

class QelEncryptTest : public tool_test::ToolTest {
protected:
    QelEncryptTest() : ToolTest("QelEncrypt") {}

    void SetUp() override {
        // Zero bytes, used for the zero-byte input case and the input-as-output case.
        tool_test::WriteText(dir_ / "empty.ts", "");
        // 20 clear packets: less than the output holds back before its first write.
        const auto head = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
        // 20 packets of 188 bytes, 3760 bytes in all, cut from the head of the sample stream.
        tool_test::WriteBytes(dir_ / "small.ts", {head.begin(), head.begin() + 20 * 188});
        // Placeholders used in the cases' argument words and expected messages. {MISSING} and
        // {NODIR} are never created, and {DIR} is the scratch folder itself.
        vars_ = {{"{IN}", tool_test::DataFile("b_mpeg2_mp2.ts")},
                 {"{SMALL}", dir_ / "small.ts"},
                 {"{OUT}", dir_ / "out.ts"},
                 {"{EMPTY}", dir_ / "empty.ts"},
                 {"{MISSING}", dir_ / "missing.ts"},
                 {"{NODIR}", dir_ / "no-dir/out.ts"},
                 {"{DIR}", dir_.path()}};
    }

};

TEST_F(QelEncryptTest, RefusesBadCommandLines) {
    // Start of the message for an option given as the last word, with no value after it.
    const std::string missing = "ERROR: missing argument after --";
    // Trace of "a value may look like an option": --rights-issuer takes "--protection" as its URL,
    // bbts-2.0 and {IN} become the two positional words, and {OUT} is a third, hence the message
    // naming {OUT}. The second --key is refused even with no value after it, and a key with an
    // empty content id counts as no key.
    RunCases({
        {"no word", {}, "", kUsage, 1},
        {"two words", {"{IN}", "{OUT}"}, "", kUsage, 1},
        {"no output", {"--key", kKey, "--protection", "bbts-2.0", "{IN}"}, "", kMissingArguments, 1},
        {"no protection", {"--key", kKey, "{IN}", "{OUT}"}, "", kMissingArguments, 1},
        {"no key", {"--protection", "bbts-2.0", "{IN}", "{OUT}"}, "", kMissingArguments, 1},
        {"last key without content id", {"--key", "::" + kHex, "--protection", "bbts-2.0", "{IN}", "{OUT}"}, "",
         kMissingArguments, 1},
        {"second key", {"--key", kKey, "--key", kOtherKey, "{IN}", "{OUT}"}, "", "ERROR: key argument already set\n", 1},
        {"second key checked before its value", {"{IN}", "{OUT}", "--key", kKey, "--key"}, "",
         "ERROR: key argument already set\n", 1},
        {"key without value", {"{IN}", "{OUT}", "--key"}, "", missing + "key option\n", 1},
        {"protection without value", {"{IN}", "{OUT}", "--protection"}, "", missing + "protection option\n", 1},
        {"period without value", {"{IN}", "{OUT}", "--crypto-period"}, "", missing + "crypto-period option\n", 1},
        {"issuer without value", {"{IN}", "{OUT}", "--rights-issuer"}, "", missing + "rights-issuer option\n", 1},
        {"silent without value", {"{IN}", "{OUT}", "--silent-rights"}, "", missing + "silent-rights option\n", 1},
        {"preview without value", {"{IN}", "{OUT}", "--preview-rights"}, "", missing + "preview-rights option\n", 1},
        {"other protection", {"--protection", "bbts-1.0", "{IN}", "{OUT}"}, "",
         "ERROR: unexpected argument after --protection (bbts-1.0)\n", 1},
        {"second period", {"--crypto-period", "2", "--crypto-period", "2", "{IN}", "{OUT}"}, "",
         "ERROR: crypto period already set\n", 1},
        {"short key", {"--key", kKey.substr(0, kKey.size() - 1), "{IN}", "{OUT}"}, "", "ERROR: invalid key argument\n", 1},
        {"long key", {"--key", kKey + "0", "{IN}", "{OUT}"}, "", "ERROR: invalid key argument\n", 1},
        {"key not hex", {"--key", kKey.substr(0, kKey.size() - 1) + "x", "{IN}", "{OUT}"}, "",
         "ERROR: invalid key argument\n", 1},
        {"key without separator", {"--key", "cid" + kHex, "{IN}", "{OUT}"}, "", "ERROR: invalid key argument\n", 1},
        {"third positional word", {"{IN}", "{OUT}", "third"}, "", "ERROR, unexpected argument (third)\n", 1},
        {"a value may look like an option", {"--key", kKey, "--rights-issuer", "--protection", "bbts-2.0", "{IN}", "{OUT}"},
         "", "ERROR, unexpected argument ({OUT})\n", 1},
        {"bad criterion", {"--access-criteria", "1:fff", "{IN}", "{OUT}"}, "",
         "ERROR: --access-criteria must be followed by a <tag>:<value>\n", 1},
        {"criterion too long for its length byte", {"--access-criteria", "01:" + std::string(512, 'a'), "{IN}", "{OUT}"},
         "", "ERROR: --access-criteria must be followed by a <tag>:<value>\n", 1},
        {"criterion without value", {"{IN}", "{OUT}", "--access-criteria"}, "",
         "ERROR: --access-criteria must be followed by a <tag>:<value>\n", 1},
    });
}

TEST_F(QelEncryptTest, ReportsWhatTheStreamAndTheFilesRefuse) {
    RunCases({
        // Settings the stream refuses are refused before any file is opened, with a line naming them.
        {"period without digits", KeyedArgs({"--crypto-period", "abc", "{IN}", "{OUT}"}), "",
         "encrypting stream failed with error -10003\n"
         "ERROR: invalid value for --crypto-period (abc): a whole number from 1 to 120 is expected\n",
         -10003},
        {"period too long", KeyedArgs({"--crypto-period", "121", "{IN}", "{OUT}"}), "",
         "encrypting stream failed with error -10003\n"
         "ERROR: invalid value for --crypto-period (121): a whole number from 1 to 120 is expected\n",
         -10003},
        {"period with exponent", KeyedArgs({"--crypto-period", "1e3", "{IN}", "{OUT}"}), "",
         "encrypting stream failed with error -10003\n"
         "ERROR: invalid value for --crypto-period (1e3): a whole number from 1 to 120 is expected\n",
         -10003},
        {"period with suffix", KeyedArgs({"--crypto-period", "10abc", "{IN}", "{OUT}"}), "",
         "encrypting stream failed with error -10003\n"
         "ERROR: invalid value for --crypto-period (10abc): a whole number from 1 to 120 is expected\n",
         -10003},
        {"bad content id", {"--key", "cid:marlin#Xtest@0000002a::" + kHex, "--protection", "bbts-2.0", "{IN}", "{OUT}"},
         "",
         "encrypting stream failed with error -120017\nERROR: invalid content id in --key (cid:marlin#Xtest@0000002a)\n",
         -120017},
        {"content id without middle", {"--key", "cid:marlin#P@0000002a::" + kHex, "--protection", "bbts-2.0", "{IN}",
                                       "{OUT}"},
         "", "encrypting stream failed with error -120017\nERROR: invalid content id in --key (cid:marlin#P@0000002a)\n",
         -120017},
        {"service id in single key layer", {"--key", "cid:marlin#Stest@0000002a::" + kHex, "--protection", "bbts-2.0",
                                            "--single-key-layer", "{IN}", "{OUT}"},
         "",
         "encrypting stream failed with error -120017\nERROR: the service content id in --key "
         "(cid:marlin#Stest@0000002a) cannot be used with --single-key-layer\n",
         -120017},
        {"URL too long", KeyedArgs({"--rights-issuer", "http://" + std::string(2000, 'u'), "{IN}", "{OUT}"}), "",
         "encrypting stream failed with error -10011\nERROR: --rights-issuer URL too long (2007 characters, at most "
         "254)\n",
         -10011},
        {"zero-byte input", KeyedArgs({"{EMPTY}", "{OUT}"}), "",
         "ERROR: no transport stream packet found in the input ({EMPTY})\n", -120001},
        {"missing input", KeyedArgs({"{MISSING}", "{OUT}"}), "", "cannot open file {MISSING}: No such file or directory\n",
         -10700},
        {"output in a missing folder", KeyedArgs({"{IN}", "{NODIR}"}), "",
         "cannot open file {NODIR}: No such file or directory\n", -10700},
        {"full disk, one write at the end", KeyedArgs({"{SMALL}", "/dev/full"}), "",
         "\nwriting to file failed with error -1 (/dev/full: No space left on device)\n", -1},
        {"input as output", KeyedArgs({"{EMPTY}", "{EMPTY}"}), "",
         "ERROR: input and output are the same file ({EMPTY})\n", 1},
    });
}

TEST_F(QelEncryptTest, EncryptsWithEveryOption) {
    // The first --key has no content id and so does not count as set, which lets the second --key
    // follow without the already-set error. --varying-iv and --zero-iv are accepted together.
    std::vector<std::string> args = {"--key", "::" + kHex, "--key", kKey, "--protection", "bbts-2.0",
                                     "--crypto-period", "1", "--varying-iv", "--zero-iv", "--skip-payload-unit-start",
                                     "--rights-issuer", "http://ri", "--silent-rights", "http://sr",
                                     "--preview-rights", "http://pr", "--access-criteria", "01:ff",
                                     "--access-criteria", "0a:0102", tool_test::DataFile("b_mpeg2_mp2.ts"),
                                     dir_ / "out.ts"};
    const tool_test::Run run = tool_test::RunTool("QelEncrypt", args);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, kDone);
    EXPECT_EQ(run.status, 0);
    const auto packets = tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "out.ts"));
    const auto source = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts")));
    // The encrypted output holds more packets than the input, and each starts with the 0x47
    // transport stream sync byte.
    EXPECT_GT(packets.size(), source.size());
    for (const auto& p : packets) ASSERT_EQ(p[0], 0x47);
}

TEST_F(QelEncryptTest, TwoRunsDrawDifferentKeys) {
    const std::vector<std::string> args = {"--key", kKey, "--protection", "bbts-2.0",
                                           tool_test::DataFile("b_mpeg2_mp2.ts")};
    std::vector<std::string> first = args;
    first.push_back(dir_ / "one.ts");
    std::vector<std::string> second = args;
    second.push_back(dir_ / "two.ts");
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", first).status, 0);
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", second).status, 0);
    const auto one = tool_test::ReadBytes(dir_ / "one.ts");
    const auto two = tool_test::ReadBytes(dir_ / "two.ts");
    // Same arguments and same size, but different bytes: each run draws its own keys.
    EXPECT_EQ(one.size(), two.size());
    EXPECT_NE(one, two);
}

// Words no option takes and files that cannot be written are named, with the system's reason.
TEST_F(QelEncryptTest, NamesTheWordOrFileThatFailed) {
    // A misspelt flag after the files is still parsed as an option, not as a third positional
    // word.
    RunCases({
        {"unknown option before the files", KeyedArgs({"--bogus-option", "{IN}", "{OUT}"}), "",
         "ERROR: unknown option (--bogus-option)\n", 1},
        {"misspelt flag after the files", KeyedArgs({"{IN}", "{OUT}", "--zero_iv"}), "", "ERROR: unknown option (--zero_iv)\n",
         1},
        {"output is a folder", KeyedArgs({"{IN}", "{DIR}"}), "", "cannot open file {DIR}: Is a directory\n", -10007},
        {"output on a full disk", KeyedArgs({"{IN}", "/dev/full"}), "",
         "\nwriting to file failed with error -1 (/dev/full: No space left on device)\n", -1},
    });
    // None of these cases creates out.ts: the option errors stop before any output is opened, and
    // the other two cases write elsewhere.
    EXPECT_FALSE(tool_test::FileExists(dir_ / "out.ts"));
}

// With the stream on standard output, the completion line moves to standard error, and the stream
// decrypts to what a run to a file decrypts to.
TEST_F(QelEncryptTest, StandardOutputCarriesOnlyTheStream) {
    const std::vector<std::string> base = {"--key", kKey, "--protection", "bbts-2.0", tool_test::DataFile("b_mpeg2_mp2.ts")};
    std::vector<std::string> to_file = base;
    to_file.push_back(dir_ / "file.ts");
    ASSERT_EQ(tool_test::RunTool("QelEncrypt", to_file).out, kDone);
    std::vector<std::string> to_stdout = base;
    // @STDOUT names standard output as the output.
    to_stdout.push_back("@STDOUT");
    // Standard input is /dev/null, and piped.ts receives the tool's standard output, which the
    // decrypt loop reads back.
    const tool_test::Run run = tool_test::RunTool("QelEncrypt", to_stdout, "/dev/null", dir_ / "piped.ts");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, kDone);
    // Compared after decryption, since two runs draw different keys and their encrypted bytes
    // differ.
    for (const std::string name : {"file", "piped"}) {
        const tool_test::Run decrypt = tool_test::RunTool(
            "QelDecrypt", {"--key", kKey, dir_ / (name + ".ts"), dir_ / (name + "-clear.ts")});
        ASSERT_EQ(decrypt.status, 0) << name << ": " << decrypt.err;
    }
    EXPECT_TRUE(tool_test::ReadBytes(dir_ / "piped-clear.ts") == tool_test::ReadBytes(dir_ / "file-clear.ts"));
}

TEST_F(QelEncryptTest, AClosedPipeIsAWriteFailure) {
    // Standard output is closed for this run, so writing the stream fails with a broken pipe and
    // the run ends with Status(-1).
    const tool_test::Run run = tool_test::RunWithClosedStdout(
        "QelEncrypt", {"--key", kKey, "--protection", "bbts-2.0", tool_test::DataFile("b_mpeg2_mp2.ts"), "@STDOUT"});
    EXPECT_EQ(run.err, "\nwriting to file failed with error -1 (@STDOUT: Broken pipe)\n");
    EXPECT_EQ(run.status, Status(-1));
}

TEST_F(QelEncryptTest, TheKeyLeavesTheArgumentVector) {
    // Reads the tool's command line while it runs, with the input taken from @STDIN.
    const std::string command_line =
        tool_test::CommandLineWhileRunning("QelEncrypt", {"--key", kKey, "--protection", "bbts-2.0", "@STDIN", dir_ / "out.ts"}, kHex);
    ASSERT_FALSE(command_line.empty());
    // The hex key must be gone. A run of 'X' as long as the whole --key value shows the value was
    // overwritten in place, content id included.
    EXPECT_EQ(command_line.find(kHex), std::string::npos);
    EXPECT_NE(command_line.find(std::string(kKey.size(), 'X')), std::string::npos);
}

}  // namespace
