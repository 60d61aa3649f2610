// QelFileEncrypterStitcher run as a process: its argument table and how a run ends.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

using tool_test::ArgCase;
using tool_test::Status;

// Expected usage text, compared whole. It has no trailing newline, so a case that appends it to an
// error line ends exactly where the tool's text ends.
const std::string kUsage =
    "Mpeg2Ts file stitcher and encrypter - Version 3.0\n\n\n"
    "usage: QelFileEncrypterStitcher [options] <output>\n"
    "Options:\n"
    "  --media <path>::<cid>::<k>\tMANDATORY: <path> is a path of a ts clear text file\n"
    "                    \t                   <cid>  is a bbts formatted content id\n"
    "                    \t                   <k>    a 128-bit key in hex\n"
    "  --protection <prot>\tMANDATORY: <prot> is : bbts-2.0\n"
    "  --crypto-period <n>\t\tin seconds, between 1 and 120 (default: 2)\n"
    "  --varying-iv\t\t\ta different IV will be used for each ECM\n"
    "  --zero-iv\ta fixed all 0's IV will be used\n"
    "  --rights-issuer <url>\t\turi template for rights issuer\n"
    "  --silent-rights <url>\t\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n"
    "  --skip-payload-unit-start\tSkip encryption if payload unit start indicator is encountered\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, tag and "
    "value are in hex";

// The key placed after the second "::" of every accepted --media value: 32 hex digits give the 128
// bits the usage asks for.
const std::string kHex = "00112233445566778899aabbccddeeff";
const std::string kCid = "cid:marlin#Pone@00000001";
const std::string kCid2 = "cid:marlin#Ptwo@00000002";
// Standard-output line of every run that fails after its arguments were accepted. Refusals of the
// command line itself leave standard output empty.
const std::string kFailed = "Couldn't encrypt the file(s)\n";

// Each RunCases row gives a name, the words, the expected standard output, the expected standard
// error and the exit status. Progress lines go in the third field; usage and errors go in the
// fourth.
class QelFileEncrypterStitcherTest : public tool_test::ToolTest {
protected:
    QelFileEncrypterStitcherTest() : ToolTest("QelFileEncrypterStitcher") {}

    // Writes the files the cases read before each test. Later tests add their own entries to vars_
    // after this has run.
    void SetUp() override {
        tool_test::WriteText(dir_ / "empty.ts", "");
        // 20 clear packets: less than the output holds back before its first write.
        const auto head = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
        // 20 × 188 = 3760 bytes from the front of the sample stream, so small.ts ends on a packet
        // boundary.
        tool_test::WriteBytes(dir_ / "small.ts", {head.begin(), head.begin() + 20 * 188});
        // {MISSING} is never written and {NODIR} lies under a folder that is never made, so
        // opening either one fails.
        vars_ = {{"{B}", tool_test::DataFile("b_mpeg2_mp2.ts")},
                 {"{SMALL}", dir_ / "small.ts"},
                 {"{OUT}", dir_ / "out.ts"},
                 {"{EMPTY}", dir_ / "empty.ts"},
                 {"{MISSING}", dir_ / "missing.ts"},
                 {"{NODIR}", dir_ / "no-dir/out.ts"}};
    }

};

TEST_F(QelFileEncrypterStitcherTest, RefusesBadCommandLines) {
    const std::string media = "{B}::" + kCid + "::" + kHex;
    // Each row here ends with status 1 before any file is opened. With fewer than three words the
    // usage is printed alone. With three or more words and a mandatory option absent, "ERROR:
    // missing arguments" comes first.
    const std::string missing = "ERROR: missing argument after --";
    // 32 'X's: in "media key not hex", "c::" plus 31 digits plus "q" is 35 characters, written as
    // "XXX" plus these 32.
    const std::string masked_key(32, 'X');
    // Worked masks: "c::" plus 31 key digits becomes 34 'X's, and "c::d::" plus 29 digits becomes
    // 35. "second period" is refused while scanning, before the absent --media and --protection
    // are noticed.
    RunCases({
        {"no word", {}, "", kUsage, 1},
        {"two words", {"--protection", "bbts-2.0"}, "", kUsage, 1},
        {"no media", {"--protection", "bbts-2.0", "{OUT}"}, "", "ERROR: missing arguments\n" + kUsage, 1},
        {"no protection", {"--media", media, "{OUT}"}, "", "ERROR: missing arguments\n" + kUsage, 1},
        {"no output", {"--media", media, "--protection", "bbts-2.0"}, "", "ERROR: missing arguments\n" + kUsage, 1},
        {"media without value", {"--protection", "bbts-2.0", "--media"}, "", missing + "media option\n", 1},
        {"protection without value", {"--media", media, "--protection"}, "", missing + "protection option\n", 1},
        {"period without value", {"--media", media, "--crypto-period"}, "", missing + "crypto-period option\n", 1},
        {"issuer without value", {"--media", media, "--rights-issuer"}, "", missing + "rights-issuer option\n", 1},
        {"silent without value", {"--media", media, "--silent-rights"}, "", missing + "silent-rights option\n", 1},
        {"preview without value", {"--media", media, "--preview-rights"}, "", missing + "preview-rights option\n", 1},
        {"other protection", {"--media", media, "--protection", "clear"}, "",
         "ERROR: unexpected argument after --protection (clear)\n", 1},
        {"second period", {"--crypto-period", "3", "--crypto-period", "3", "{OUT}"}, "",
         "ERROR: crypto period already set\n", 1},
        {"second output", {"--media", media, "{OUT}", "again"}, "", "ERROR, unexpected argument (again)\n", 1},
        {"bad criterion", {"--media", media, "--access-criteria", "0g:ff", "{OUT}"}, "",
         "ERROR: --access-criteria must be followed by a <tag>:<value>\n", 1},
        // A refused media value is shown with everything after the first "::" masked.
        {"media without separator", {"--media", "plain", "{OUT}"}, "", "ERROR: couldn't parse media arg (plain)\n", 1},
        {"media without key", {"--media", "p::" + kCid, "{OUT}"}, "",
         "ERROR: couldn't parse media arg (p::" + std::string(kCid.size(), 'X') + ")\n", 1},
        {"media with a short key", {"--media", "p::c::" + kHex.substr(1), "{OUT}"}, "",
         "ERROR: couldn't parse media arg (p::" + std::string(34, 'X') + ")\n", 1},
        {"media key not hex", {"--media", "p::c::" + kHex.substr(1) + "q", "{OUT}"}, "",
         "ERROR: couldn't parse media arg (p::XXX" + masked_key + ")\n", 1},
        {"third separator ends in the key", {"--media", "p::c::d::" + kHex.substr(3), "{OUT}"}, "",
         "ERROR: couldn't parse media arg (p::" + std::string(35, 'X') + ")\n", 1},
    });
}

// Each row stops at the first failing step and exits with that step's status. Lines printed before
// the failure, such as "media ... done!", stay on standard output.
TEST_F(QelFileEncrypterStitcherTest, RunsEndAsTheirFirstFailure) {
    const std::string b = "{B}::" + kCid + "::" + kHex;
    // The same stream under a second content id, so the second media differs from the first only
    // in its id.
    const std::string b2 = "{B}::" + kCid2 + "::" + kHex;
    // "0" and "10abc" both fail in QEL_BbtsBufferEncrypter_Create with -10003, then name the
    // option. A bad id in a later media reports "couldn't reset the drm" rather than the create
    // call, with the same -120017. An output equal to a media is refused with status 1 and nothing
    // on standard output.
    RunCases({
        {"one media", {"--media", b, "--protection", "bbts-2.0", "{OUT}"},
         "media {B} done!\nSuccessfully encrypted the file {OUT}\n", "", 0},
        {"output cannot be opened", {"--media", b, "--protection", "bbts-2.0", "{NODIR}"}, kFailed,
         "ZPR_File_Open failed=-10700 ({NODIR}: No such file or directory)\n", -10700},
        // Every media file is opened before the first is read.
        {"media file missing", {"--media", b, "--media", "{MISSING}::" + kCid2 + "::" + kHex, "--protection",
                                "bbts-2.0", "{OUT}"},
         kFailed, "ZPR_File_Open failed=-10700 ({MISSING}: No such file or directory)\n", -10700},
        // Settings the encrypter refuses are refused before the output is opened, naming the option.
        {"period refused", {"--media", b, "--protection", "bbts-2.0", "--crypto-period", "0", "{OUT}"},
         kFailed,
         "QEL_BbtsBufferEncrypter_Create failed=-10003\n"
         "ERROR: invalid value for --crypto-period (0): a whole number from 1 to 120 is expected\n",
         -10003},
        {"period not whole", {"--media", b, "--protection", "bbts-2.0", "--crypto-period", "10abc", "{OUT}"},
         kFailed,
         "QEL_BbtsBufferEncrypter_Create failed=-10003\n"
         "ERROR: invalid value for --crypto-period (10abc): a whole number from 1 to 120 is expected\n",
         -10003},
        {"first content id refused", {"--media", "{B}::cid:bad::" + kHex, "--protection", "bbts-2.0", "{OUT}"},
         kFailed, "QEL_BbtsBufferEncrypter_Create failed=-120017\nERROR: invalid content id in --media (cid:bad)\n",
         -120017},
        {"later content id refused", {"--media", b, "--media", "{B}::cid:bad::" + kHex, "--protection", "bbts-2.0",
                                      "{OUT}"},
         kFailed, "couldn't reset the drm\nERROR: invalid content id in --media (cid:bad)\n", -120017},
        {"URL too long", {"--media", b, "--protection", "bbts-2.0", "--silent-rights", std::string(254, 'u'), "{OUT}"},
         kFailed, "ERROR: encrypt buffer failed\nERROR: --silent-rights URL too long (254 characters, at most 253)\n",
         -10011},
        {"empty first media", {"--media", "{EMPTY}::" + kCid + "::" + kHex, "--media", b2, "--protection",
                               "bbts-2.0", "{OUT}"},
         kFailed, "ERROR: no transport stream packet found in the input ({EMPTY})\n", -120001},
        // A read error skips the rest of that media; the run goes on but is not reported as a success.
        {"read error in a middle media", {"--media", b, "--media", "/proc/self/mem::" + kCid2 + "::" + kHex,
                                          "--media", b, "--protection", "bbts-2.0", "{OUT}"},
         "media {B} done!\nmedia {B} done!\n" + kFailed,
         "error reading from the file: -1 (/proc/self/mem: Input/output error)\n", -1},
        {"output names a media", {"--media", b, "--media", "{EMPTY}::" + kCid2 + "::" + kHex, "--protection",
                                  "bbts-2.0", "{EMPTY}"},
         "", "ERROR: input and output are the same file ({EMPTY})\n", 1},
        {"full disk, one write at the end", {"--media", "{SMALL}::" + kCid + "::" + kHex, "--protection", "bbts-2.0",
                                             "/dev/full"},
         kFailed, "ERROR, can't write in output file (/dev/full: No space left on device)\n", -1},
        {"read error in the last media", {"--media", b, "--media", "/proc/self/mem::" + kCid2 + "::" + kHex,
                                          "--protection", "bbts-2.0", "{OUT}"},
         "media {B} done!\n" + kFailed, "error reading from the file: -1 (/proc/self/mem: Input/output error)\n", -1},
    });
}

// Every media is read as QelEncrypt reads its input: leading junk within the first MiB is skipped, a
// media without a packet is refused wherever it stands (a later one before any media is read), and
// damage is named by its offset in the media and the media's path.
TEST_F(QelFileEncrypterStitcherTest, ReadsEachMediaAsAnInputOfItsOwn) {
    // Sample stream bytes, reused below to build three damaged inputs.
    const auto b = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    // 4096 zero bytes ahead of the stream. The first row expects exactly these 4096 to be reported
    // skipped at offset 0, and the run still succeeds.
    std::vector<std::uint8_t> junk_first(4096, 0x00);
    junk_first.insert(junk_first.end(), b.begin(), b.end());
    tool_test::WriteBytes(dir_ / "junk-first.ts", junk_first);
    // Noise without the sync byte, longer than the MiB after which a media is given up on.
    std::vector<std::uint8_t> noise(2u << 20);
    // The fixed seed gives the same noise on every run. The multiply-add wraps modulo 2^32, as
    // unsigned arithmetic does.
    std::uint32_t state = 1;
    for (std::uint8_t& byte : noise) {
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 of the state become the byte.
        byte = static_cast<std::uint8_t>(state >> 16);
        // Every byte equal to the sync byte 0x47 becomes 0x46, so no packet start exists anywhere
        // in the 2 << 20 = 2,097,152 bytes.
        if (byte == 0x47) byte = 0x46;
    }
    tool_test::WriteBytes(dir_ / "noise.ts", noise);
    // The first 5000 bytes of the noise. This is shorter than one MiB, so the whole 5000 bytes are
    // reported skipped before the media is refused.
    tool_test::WriteBytes(dir_ / "short-noise.ts", {noise.begin(), noise.begin() + 5000});
    // 300 bytes cut at 188,100: packet 1000 keeps 100 bytes, 1001 is gone, 1002 loses 24.
    std::vector<std::uint8_t> cut(b.begin(), b.begin() + 188100);
    // Packet 1000 starts at 188,000 and keeps 100 bytes. The stream resumes at 188,400, which is
    // 24 bytes into packet 1002 (it starts at 188,376). That leaves 100 + 164 = 264 unusable bytes
    // from offset 188,000, as the last row expects.
    cut.insert(cut.end(), b.begin() + 188400, b.end());
    tool_test::WriteBytes(dir_ / "cut.ts", cut);
    vars_["{JUNK}"] = dir_ / "junk-first.ts";
    vars_["{NOISE}"] = dir_ / "noise.ts";
    vars_["{SHORT}"] = dir_ / "short-noise.ts";
    vars_["{CUT}"] = dir_ / "cut.ts";
    // Builds a --media value from a path and a content id, always with kHex as the key.
    const auto media = [](const std::string& path, const std::string& cid) { return path + "::" + cid + "::" + kHex; };
    const std::string no_packet = "ERROR: no transport stream packet found in the input ";
    // Noise rows expect 1,048,576 bytes skipped (one MiB), not the 2 MiB file size, and status
    // -120001. In "the same media first", standard output has no "done!" line, so the refusal
    // comes before any media is encrypted.
    RunCases({
        {"leading junk in the first media", {"--media", media("{JUNK}", kCid), "--protection", "bbts-2.0", "{OUT}"},
         "media {JUNK} done!\nSuccessfully encrypted the file {OUT}\n",
         "damaged input: 4096 bytes skipped at byte offset 0 ({JUNK})\n", 0},
        {"a second media without a packet in its first MiB",
         {"--media", media("{B}", kCid), "--media", media("{NOISE}", kCid2), "--protection", "bbts-2.0", "{OUT}"},
         kFailed,
         "damaged input: 1048576 bytes skipped at byte offset 0 ({NOISE})\n" + no_packet + "({NOISE})\n", -120001},
        {"a short second media without a packet",
         {"--media", media("{B}", kCid), "--media", media("{SHORT}", kCid2), "--protection", "bbts-2.0", "{OUT}"},
         kFailed,
         "damaged input: 5000 bytes skipped at byte offset 0 ({SHORT})\n" + no_packet + "({SHORT})\n", -120001},
        {"the same media first",
         {"--media", media("{NOISE}", kCid), "--media", media("{B}", kCid2), "--protection", "bbts-2.0", "{OUT}"},
         kFailed, "damaged input: 1048576 bytes skipped at byte offset 0 ({NOISE})\n" + no_packet + "({NOISE})\n",
         -120001},
        {"damage in the second media",
         {"--media", media("{B}", kCid), "--media", media("{CUT}", kCid2), "--protection", "bbts-2.0", "{OUT}"},
         "media {B} done!\nmedia {CUT} done!\nSuccessfully encrypted the file {OUT}\n",
         "damaged input: 264 bytes skipped at byte offset 188000 ({CUT})\n", 0},
    });
}

// Words no option takes and files that cannot be written are named, with the system's reason.
TEST_F(QelFileEncrypterStitcherTest, NamesTheWordOrFileThatFailed) {
    // A media value that parses, so each row fails only on the word or file under test.
    const std::string b = "{B}::" + kCid + "::" + kHex;
    RunCases({
        {"no --key option here", {"--media", b, "--key", "{OUT}"}, "", "ERROR: unknown option (--key)\n", 1},
        {"output on a full disk", {"--media", b, "--protection", "bbts-2.0", "/dev/full"}, kFailed,
         "ERROR, can't write in output file (/dev/full: No space left on device)\n", -1},
    });
    // Neither row leaves out.ts: the unknown option stops the run before anything is opened, and
    // the other row writes to /dev/full.
    EXPECT_FALSE(tool_test::FileExists(dir_ / "out.ts"));
}

// With the stream on standard output, the progress lines move to standard error, and the stream
// decrypts to what a run to a file decrypts to.
TEST_F(QelFileEncrypterStitcherTest, StandardOutputCarriesOnlyTheStream) {
    // The sample path is used as given, and the "media <path> done!" line names it exactly.
    const std::string b = tool_test::DataFile("b_mpeg2_mp2.ts");
    const std::vector<std::string> base = {"--media", b + "::" + kCid + "::" + kHex, "--protection", "bbts-2.0"};
    std::vector<std::string> to_file = base;
    to_file.push_back(dir_ / "file.ts");
    // Reference run writing to file.ts, which is decrypted below.
    ASSERT_EQ(tool_test::RunTool("QelFileEncrypterStitcher", to_file).status, 0);
    std::vector<std::string> to_stdout = base;
    to_stdout.push_back("@STDOUT");
    // "@STDOUT" as the output word sends the stream to standard output. The run reads /dev/null as
    // its input, and its output lands in piped.ts, which is decrypted below.
    const tool_test::Run run = tool_test::RunTool("QelFileEncrypterStitcher", to_stdout, "/dev/null", dir_ / "piped.ts");
    EXPECT_EQ(run.status, 0);
    // The progress and success lines now arrive on standard error, with "@STDOUT" as the file
    // name.
    EXPECT_EQ(run.err, "media " + b + " done!\nSuccessfully encrypted the file @STDOUT\n");
    // Both outputs are decrypted with the same content id and key. A failing decrypt stops the
    // test and prints its error text.
    for (const std::string name : {"file", "piped"}) {
        const tool_test::Run decrypt = tool_test::RunTool(
            "QelDecrypt", {"--key", kCid + "::" + kHex, dir_ / (name + ".ts"), dir_ / (name + "-clear.ts")});
        ASSERT_EQ(decrypt.status, 0) << name << ": " << decrypt.err;
    }
    // The clear results are compared, not the encrypted files.
    EXPECT_TRUE(tool_test::ReadBytes(dir_ / "piped-clear.ts") == tool_test::ReadBytes(dir_ / "file-clear.ts"));
}

TEST_F(QelFileEncrypterStitcherTest, TheMediaKeysLeaveTheArgumentVector) {
    // The media is read from @STDIN. The captured command line is the one the running tool shows,
    // after its arguments were handled.
    const std::string command_line = tool_test::CommandLineWhileRunning(
        "QelFileEncrypterStitcher",
        {"--media", "@STDIN::" + kCid + "::" + kHex, "--protection", "bbts-2.0", dir_ / "out.ts"}, kHex);
    // An empty capture would let the find below pass without proving anything.
    ASSERT_FALSE(command_line.empty());
    // kHex appears nowhere in the command line, so the key given in --media has left the argument
    // vector.
    EXPECT_EQ(command_line.find(kHex), std::string::npos);
}

}  // namespace
