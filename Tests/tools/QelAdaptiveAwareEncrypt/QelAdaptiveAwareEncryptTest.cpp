// QelAdaptiveAwareEncrypt run as a process: its argument table, how runs end, where the segments'
// KSMs go, and that runs with one seed are reproducible segment by segment.

#include <gtest/gtest.h>

#include <sstream>

#include "tools/ToolRunner.h"

namespace {

using tool_test::ArgCase;
using tool_test::Packet;
using tool_test::Status;

// Expected usage text, compared whole against standard error: the "no word" and "thirteen words"
// cases expect it alone, and the missing-argument cases expect it after their error line.
const std::string kUsage =
    "Mpeg2Ts adaptive aware encrypt - Version 3.0\n\n\n"
    "usage: QelAdaptiveAwareEncrypt [options] <input> <output>\n"
    "Options:\n"
    "  --key <cid>::<k>\tMANDATORY: <cid> is a bbts formatted content id\n"
    "                  \t           <k> a 128-bit key in hex\n"
    "  --traffic-seed <s>\tMANDATORY: traffic seed in hex\n"
    "  --ksm-pid <pid>\tMANDATORY: pid of the KSM (ECM)\n"
    "  --traffic-key-lifetime <secs>\t:MANDATORY traffic key lifetime in seconds\n"
    "                                  valid values range between 4 and 120\n"
    "  --protection <prot>\tMANDATORY: <prot> is : bbts-2.0\n"
    "  --rotation-in <path>\tMANDATORY: filepath to input rotation point file\n"
    "  --rotation-out <path>\tMANDATORY: filepath to output rotation point file\n"
    "  --first-segment-index <index>\t: specifies the first segment index\n"
    "                               \t default is 0\n"
    "  --iv <iv>\tfixed 128-bit IV in hex that will be used in every KSM(ECM)\n"
    "  --rights-issuer <url>\turi template for rights issuer\n"
    "  --silent-rights <url>\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, tag and "
    "value are in hex";

// 32 hex digits, used as the key value, as a fixed IV, and in the argument-vector test as the text
// that must not show in the running command line.
const std::string kHex = "00112233445566778899aabbccddeeff";
// Content id and key joined by "::" as --key takes them; cases cut its last character or drop its
// content id to build invalid keys.
const std::string kKey = "cid:marlin#Ptest@0000002a::" + kHex;
// 32 hex digits, the least --traffic-seed accepts: the "seed shorter than a key" case drops two of
// them and expects the message naming 30.
const std::string kSeed = "5eed5eed015eed5eed015eed5eed0101";
// Completion line: on standard output for a run to a file, and on standard error when the stream
// itself goes to @STDOUT.
const std::string kDone = "\ndone encrypting file\n";
// Inside the accepted range 16 to 8190; the passing runs show the test stream does not use it, so
// every output packet on this PID is a KSM packet.
constexpr int kKsmPid = 500;

// Fixture for QelAdaptiveAwareEncrypt; vars_ maps placeholders such as {IN} to paths under dir_,
// so case tables can name files as fixed strings.
class QelAdaptiveAwareEncryptTest : public tool_test::ToolTest {
protected:
    QelAdaptiveAwareEncryptTest() : ToolTest("QelAdaptiveAwareEncrypt") {}

    // Rewrites the fixture files for each test; the four points in points.txt are why
    // TheSavedPointsNameTheKsmOfEachSegment expects four saved points and four KSM sections.
    void SetUp() override {
        tool_test::WriteText(dir_ / "empty.ts", "");
        tool_test::WriteText(dir_ / "points.txt", "100\n1000\n2500\n4000\n");
        // {MISSING} and {NODIR} name paths never created, so reading or saving there fails;
        // {NOTHING} expands to an empty argument word.
        vars_ = {{"{IN}", tool_test::DataFile("b_mpeg2_mp2.ts")},
                 {"{OUT}", dir_ / "out.ts"},
                 {"{EMPTY}", dir_ / "empty.ts"},
                 {"{MISSING}", dir_ / "missing.txt"},
                 {"{POINTS}", dir_ / "points.txt"},
                 {"{ROT}", dir_ / "rotation-out.txt"},
                 {"{NODIR}", dir_ / "no-dir/x.txt"},
                 {"{NOTHING}", ""},
                 {"{COPY}", dir_ / "copy.ts"}};
    }

    // The mandatory options, with `replace` giving other values (or "" to leave an option out).
    std::vector<std::string> Args(const std::map<std::string, std::string>& replace = {},
                                  const std::vector<std::string>& extra = {}) {
        // Emitted in this order; with input and output appended a default vector has 16 words (7
        // pairs plus 2), so its first 13 words end on a bare --rotation-out with no positional
        // words.
        const std::vector<std::pair<std::string, std::string>> mandatory = {
            {"--key", kKey},
            {"--traffic-seed", kSeed},
            {"--ksm-pid", std::to_string(kKsmPid)},
            {"--traffic-key-lifetime", "10"},
            {"--protection", "bbts-2.0"},
            {"--rotation-in", "{POINTS}"},
            {"--rotation-out", "{ROT}"}};
        std::vector<std::string> args;
        for (const auto& [option, value] : mandatory) {
            // No entry keeps the default pair; an entry with a value substitutes that value; an
            // entry with "" drops both the option and its value.
            auto found = replace.find(option);
            if (found == replace.end()) {
                args.insert(args.end(), {option, value});
            } else if (!found->second.empty()) {
                args.insert(args.end(), {option, found->second});
            }
        }
        // Extra words sit after the mandatory options and before the two positional words.
        args.insert(args.end(), extra.begin(), extra.end());
        // The key "in" replaces the input path; it matches no option name, so the loop above never
        // consumes it.
        auto in = replace.find("in");
        args.push_back(in == replace.end() ? "{IN}" : in->second);
        // The output path is always the last word, which lets tests overwrite args.back() with
        // another output.
        args.push_back("{OUT}");
        return args;
    }

    // Reads whitespace-separated integers and stops at the first token that is not one, so a
    // malformed file yields only the numbers before it.
    std::vector<long> Points(const std::string& path) {
        std::vector<long> points;
        std::istringstream in(tool_test::ReadText(path));
        for (long value = 0; in >> value;) points.push_back(value);
        return points;
    }

};

// Every case expects no standard output and exit status 1; the messages fix the ranges: lifetime 4
// to 120, KSM PID 16 to 8190, first segment index 0 to 4294967295.
TEST_F(QelAdaptiveAwareEncryptTest, RefusesBadCommandLines) {
    const std::string missing = "ERROR: missing argument after --";
    const std::string missing_arguments = "ERROR: missing arguments\n" + kUsage;
    // Appends the option after the output path, so the parser runs out of words while looking for
    // its value.
    auto last = [&](const std::string& option) {
        std::vector<std::string> args = Args();
        args.push_back(option);
        return args;
    };
    const std::vector<std::string> full = Args();
    // An empty seed through {NOTHING} is refused as a missing argument, like a seed left out, not
    // as an invalid seed.
    RunCases({
        {"no word", {}, "", kUsage, 1},
        {"thirteen words", std::vector<std::string>(full.begin(), full.begin() + 13), "", kUsage, 1},
        {"no key", Args({{"--key", ""}}), "", missing_arguments, 1},
        {"no seed", Args({{"--traffic-seed", ""}}), "", missing_arguments, 1},
        {"empty seed", Args({{"--traffic-seed", "{NOTHING}"}}), "", missing_arguments, 1},
        {"no pid", Args({{"--ksm-pid", ""}}), "", missing_arguments, 1},
        {"no lifetime", Args({{"--traffic-key-lifetime", ""}}), "", missing_arguments, 1},
        {"no protection", Args({{"--protection", ""}}), "", missing_arguments, 1},
        {"no rotation in", Args({{"--rotation-in", ""}}), "", missing_arguments, 1},
        {"no rotation out", Args({{"--rotation-out", ""}}), "", missing_arguments, 1},
        {"key without content id", Args({{"--key", "::" + kHex}}), "", missing_arguments, 1},
        {"key not hex", Args({{"--key", kKey.substr(0, kKey.size() - 1) + "x"}}), "", "ERROR: invalid key argument\n", 1},
        {"lifetime 3", Args({{"--traffic-key-lifetime", "3"}}), "", "ERROR invalid traffic-key-lifetime argument\n"
         "ERROR: invalid value for --traffic-key-lifetime (3): a whole number from 4 to 120 is expected\n", 1},
        {"lifetime 121", Args({{"--traffic-key-lifetime", "121"}}), "", "ERROR invalid traffic-key-lifetime argument\n"
         "ERROR: invalid value for --traffic-key-lifetime (121): a whole number from 4 to 120 is expected\n", 1},
        {"lifetime with a space", Args({{"--traffic-key-lifetime", " 10"}}), "",
         "ERROR invalid traffic-key-lifetime argument\n"
         "ERROR: invalid value for --traffic-key-lifetime ( 10): a whole number from 4 to 120 is expected\n", 1},
        {"odd seed", Args({{"--traffic-seed", "abc"}}), "", "ERROR invalid traffic-seed argument\n", 1},
        {"seed not hex", Args({{"--traffic-seed", "zz"}}), "", "ERROR invalid traffic-seed argument\n", 1},
        {"seed shorter than a key", Args({{"--traffic-seed", kSeed.substr(2)}}), "",
         "ERROR invalid traffic-seed argument\nERROR: --traffic-seed takes at least 32 hexadecimal digits (16 bytes), "
         "not 30\n", 1},
        {"lifetime 1e1", Args({{"--traffic-key-lifetime", "1e1"}}), "",
         "ERROR invalid traffic-key-lifetime argument\n"
         "ERROR: invalid value for --traffic-key-lifetime (1e1): a whole number from 4 to 120 is expected\n", 1},
        {"pid 8192", Args({{"--ksm-pid", "8192"}}), "", "ERROR: invalid argument after --ksm-pid option\n"
         "ERROR: invalid value for --ksm-pid (8192): a whole number from 16 to 8190 is expected\n", 1},
        {"null pid", Args({{"--ksm-pid", "8191"}}), "", "ERROR: invalid argument after --ksm-pid option\n"
         "ERROR: invalid value for --ksm-pid (8191): a whole number from 16 to 8190 is expected\n", 1},
        {"table pid", Args({{"--ksm-pid", "15"}}), "", "ERROR: invalid argument after --ksm-pid option\n"
         "ERROR: invalid value for --ksm-pid (15): a whole number from 16 to 8190 is expected\n", 1},
        {"pid with sign", Args({{"--ksm-pid", "+500"}}), "", "ERROR: invalid argument after --ksm-pid option\n"
         "ERROR: invalid value for --ksm-pid (+500): a whole number from 16 to 8190 is expected\n", 1},
        {"pid in hex", Args({{"--ksm-pid", "0x1f4"}}), "", "ERROR: invalid argument after --ksm-pid option\n"
         "ERROR: invalid value for --ksm-pid (0x1f4): a whole number from 16 to 8190 is expected\n", 1},
        {"negative index", Args({}, {"--first-segment-index", "-1"}), "", "ERROR invalid first-segment-index argument\n"
         "ERROR: invalid value for --first-segment-index (-1): a whole number from 0 to 4294967295 is expected\n", 1},
        {"index too big", Args({}, {"--first-segment-index", "4294967296"}), "",
         "ERROR invalid first-segment-index argument\n"
         "ERROR: invalid value for --first-segment-index (4294967296): a whole number from 0 to 4294967295 is expected\n", 1},
        {"short iv", Args({}, {"--iv", kHex.substr(2)}), "", "ERROR: invalid iv argument\n", 1},
        {"long iv", Args({}, {"--iv", kHex + "00"}), "", "ERROR: invalid iv argument\n", 1},
        {"iv not hex", Args({}, {"--iv", kHex.substr(1) + "g"}), "", "ERROR: invalid iv argument\n", 1},
        {"other protection", Args({{"--protection", "bbts-1.0"}}), "",
         "ERROR: unexpected argument after --protection (bbts-1.0)\n", 1},
        {"no crypto period here", Args({}, {"--crypto-period"}), "", "ERROR: unknown option (--crypto-period)\n", 1},
        {"criterion too long", Args({}, {"--access-criteria", "01:" + std::string(512, '0')}), "",
         "ERROR: --access-criteria must be followed by a <tag>:<value>\n", 1},
        {"key without value", last("--key"), "", missing + "key option\n", 1},
        {"protection without value", last("--protection"), "", missing + "protection option\n", 1},
        {"lifetime without value", last("--traffic-key-lifetime"), "", missing + "traffic-key-lifetime option\n", 1},
        {"seed without value", last("--traffic-seed"), "", missing + "traffic-key-seed option\n", 1},
        {"rotation in without value", last("--rotation-in"), "", missing + "rotation-in option\n", 1},
        {"rotation out without value", last("--rotation-out"), "", missing + "rotation-out option\n", 1},
        {"pid without value", last("--ksm-pid"), "", missing + "ksm-pid option\n", 1},
        {"index without value", last("--first-segment-index"), "", missing + "first-segment-index option\n", 1},
        {"issuer without value", last("--rights-issuer"), "", missing + "rights-issuer option\n", 1},
        {"silent without value", last("--silent-rights"), "", missing + "silent-rights option\n", 1},
        {"preview without value", last("--preview-rights"), "", missing + "preview-rights option\n", 1},
        {"iv without value", last("--iv"), "", missing + "iv option\n", 1},
    });
}

// Checks the exit status, messages and rotation-out file of runs that end: a run that fails or is
// refused writes no rotation-out file.
TEST_F(QelAdaptiveAwareEncryptTest, RunsEndAndSaveThePointsReached) {
    struct Case {
        std::string name;
        std::string points;  // content of the rotation-in file ("" keeps the default file)
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
        std::string saved;   // expected rotation-out file, or "-" when none is written
    };
    // The second line "abc" makes the points file malformed, which the case expects to fail with
    // -10003.
    tool_test::WriteText(dir_ / "bad.txt", "100\nabc\n");
    const auto source = tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"));
    tool_test::WriteBytes(dir_ / "copy.ts", source);
    // In the first case the saved points shift by the KSM packets inserted before them: 100 stays,
    // 1000 + 1 = 1001, 2500 + 2 = 2502; 5000, not reached, is saved unchanged.
    const std::vector<Case> cases = {
        {"points reached", "100\n1000\n2500\n", Args(), kDone, "", 0, "100\n1001\n2502\n"},
        {"points past the end stay", "100\n5000\n", Args(), kDone, "", 0, "100\n5000\n"},
        {"zero-byte input", "100\n", Args({{"in", "{EMPTY}"}}), "",
         "ERROR: no transport stream packet found in the input ({EMPTY})\n", -120001, "-"},
        {"missing points file", "", Args({{"--rotation-in", "{MISSING}"}}), "",
         "creating rotation points failed with error -10700 ({MISSING}: No such file or directory)\n", -10700, "-"},
        {"malformed points file", "", Args({{"--rotation-in", dir_ / "bad.txt"}}), "",
         "creating rotation points failed with error -10003 (" + dir_ / "bad.txt" + ")\n", -10003, "-"},
        {"bad content id", "100\n", Args({{"--key", "cid:marlin#Xt@0000002a::" + kHex}}), "",
         "encrypting stream failed with error -120017\nERROR: invalid content id in --key (cid:marlin#Xt@0000002a)\n",
         -120017, "-"},
        // The runs below fail in the copy: a failed run leaves no points file, as it leaves no output.
        {"no points", "\n", Args(), "", "\nencryption failed with error -10006\n", -10006, "-"},
        {"first point 0 is never reached", "0\n100\n", Args(), "", "\nencryption failed with error -10003\n", -10003, "-"},
        {"points that fall", "200\n100\n", Args(), "", "\nencryption failed with error -10003\n", -10003, "-"},
        {"repeated point", "200\n200\n", Args(), "", "\nencryption failed with error -10003\n", -10003, "-"},
        {"KSM PID used by the video", "100\n", Args({{"--ksm-pid", "256"}}), "",
         "the KSM PID 256 is used by the input (as an elementary stream): choose a PID the input does not use\n"
         "\nencryption failed with error -10010\n",
         -10010, "-"},
        {"KSM PID of the PMT", "100\n", Args({{"--ksm-pid", "4096"}}), "",
         "the KSM PID 4096 is used by the input (as a PMT PID): choose a PID the input does not use\n"
         "\nencryption failed with error -10010\n",
         -10010, "-"},
        {"KSM PID of the SDT", "100\n", Args({{"--ksm-pid", "17"}}), "",
         "the KSM PID 17 is used by the input (by its packets): choose a PID the input does not use\n"
         "\nencryption failed with error -10010\n",
         -10010, "-"},
        {"output names the points file", "100\n", Args({{"--rotation-in", "{OUT}"}}), "",
         "ERROR: input and output are the same file ({OUT})\n", 1, "-"},
        {"rotation out names the input", "100\n", Args({{"in", "{COPY}"}, {"--rotation-out", "{COPY}"}}), "",
         "ERROR: input and output are the same file ({COPY})\n", 1, "-"},
        {"rotation out names the rotation in", "100\n", Args({{"--rotation-out", "{POINTS}"}}), "",
         "ERROR: input and output are the same file ({POINTS})\n", 1, "-"},
        // Points that cannot be saved make the run fail, not end as done.
        {"rotation out not writable", "100\n", Args({{"--rotation-out", "{NODIR}"}}), "",
         "saving rotation points failed with error -10700 ({NODIR}: No such file or directory)\n", -10700, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case, so a file left by an earlier case cannot pass for one this
        // case saved.
        std::remove((dir_ / "rotation-out.txt").c_str());
        // Rewritten for each case; cases whose --rotation-in names another file never read it.
        tool_test::WriteText(dir_ / "points.txt", c.points);
        const tool_test::Run run = Run(c.args);
        EXPECT_EQ(run.out, c.out);
        // Messages hold placeholders such as {EMPTY}, expanded through vars_ so they match the
        // real paths the tool quotes.
        EXPECT_EQ(run.err, tool_test::Expand(c.err, vars_));
        EXPECT_EQ(run.status, Status(c.status));
        // Checked both ways: the file must exist exactly when the case expects one, and its
        // content is compared only then.
        const bool saved = std::filesystem::exists(dir_ / "rotation-out.txt");
        EXPECT_EQ(saved, c.saved != "-");
        if (saved && c.saved != "-") {
            EXPECT_EQ(tool_test::ReadText(dir_ / "rotation-out.txt"), c.saved);
        }
    }
    EXPECT_TRUE(tool_test::ReadBytes(dir_ / "copy.ts") == source);
}

// The two files a run writes never name one file, and a failure names the file and the reason.
TEST_F(QelAdaptiveAwareEncryptTest, OutputsStayApartAndFailuresNameTheirFile) {
    // The replace map goes to Args, and out_path overwrites the output word, so one table can move
    // the output and the rotation-out file separately.
    struct Case {
        std::string name;
        std::map<std::string, std::string> replace;
        std::string out_path;
        std::string err;
        int status;
        std::string saved;  // expected rotation-out.txt, or "-" when none is written
    };
    const std::string two_outputs = "ERROR: two outputs are the same file (";
    // /dev/full accepts the open but fails writes, so both full-disk cases reach the write step
    // and report this reason.
    const std::string full = "No space left on device)\n";
    // Far past the end of the stream, so the saved points do not depend on how far the copy got.
    tool_test::WriteText(dir_ / "points.txt", "5000\n");
    // "./out.ts" is the output path spelled differently; it is refused as the same file even
    // though out.ts does not exist yet.
    const std::vector<Case> cases = {
        {"rotation out names the output before it exists", {{"--rotation-out", dir_ / "./out.ts"}}, "{OUT}",
         two_outputs + dir_ / "./out.ts" + ")\n", 1, "-"},
        {"both on standard output", {{"--rotation-out", "@STDOUT"}}, "@STDOUT", two_outputs + "@STDOUT)\n", 1, "-"},
        {"output on a full disk", {}, "/dev/full", "\nwriting to file failed with error -1 (/dev/full: " + full, -1,
         "-"},
        {"rotation out on a full disk", {{"--rotation-out", "/dev/full"}}, "{OUT}",
         "saving rotation points failed with error -1 (/dev/full: " + full, -1, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed so the checks below see only what this case wrote.
        std::remove((dir_ / "out.ts").c_str());
        std::remove((dir_ / "rotation-out.txt").c_str());
        std::vector<std::string> args = Args(c.replace);
        // Args always ends with the output word, so this swaps only the output path.
        args.back() = c.out_path;
        const tool_test::Run run = Run(args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, Status(c.status));
        EXPECT_EQ(tool_test::FileExists(dir_ / "rotation-out.txt") ? tool_test::ReadText(dir_ / "rotation-out.txt") : "-",
                  c.saved);
        // A refused or failed run leaves no output.
        EXPECT_FALSE(tool_test::FileExists(dir_ / "out.ts"));
    }
}

// With the stream on standard output, the completion line moves to standard error and the stream
// is byte for byte the one a run to a file writes.
TEST_F(QelAdaptiveAwareEncryptTest, StandardOutputCarriesOnlyTheStream) {
    // This first run writes out.ts as the reference; the @STDOUT run must reproduce its bytes,
    // which also needs runs with one seed to be reproducible.
    ASSERT_EQ(Run(Args()).status, 0);
    std::vector<std::string> args = Args();
    args.back() = "@STDOUT";
    const tool_test::Run run = Run(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, kDone);
    // Besides matching out.ts, standard output must hold nothing else, since kDone moved to
    // standard error.
    EXPECT_TRUE(run.out == tool_test::ReadText(dir_ / "out.ts"));
}

// Runs with rights URL options and checks the output against the four points from SetUp.
TEST_F(QelAdaptiveAwareEncryptTest, TheSavedPointsNameTheKsmOfEachSegment) {
    const tool_test::Run run = Run(Args({}, {"--rights-issuer", "http://ri/", "--preview-rights", "http://pv/"}));
    ASSERT_EQ(run.status, 0);
    const auto source = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts")));
    const auto out = tool_test::SplitPackets(tool_test::ReadBytes(dir_ / "out.ts"));
    // Rotation-out holds output packet indices, so each one indexes out directly.
    const std::vector<long> points = Points(dir_ / "rotation-out.txt");
    ASSERT_EQ(points.size(), 4u);
    int ksm_sections = 0;
    // Counts KSM-PID packets that start a section: one KSM per segment gives 4.
    for (const Packet& p : out) ksm_sections += (tool_test::Pid(p) == kKsmPid && tool_test::PayloadUnitStart(p)) ? 1 : 0;
    EXPECT_EQ(ksm_sections, 4);
    for (std::size_t k = 0; k < points.size(); ++k) {
        SCOPED_TRACE(k);
        // Asserted first so the indexing on the next line stays in range.
        ASSERT_LT(static_cast<std::size_t>(points[k]), out.size());
        const Packet& p = out[static_cast<std::size_t>(points[k])];
        EXPECT_EQ(tool_test::Pid(p), kKsmPid);
        ASSERT_TRUE(tool_test::PayloadUnitStart(p));
        // First byte of the section: 0x80 for segment 0, 0x81 for segment 1, then again 0x80 and
        // 0x81.
        EXPECT_EQ(tool_test::SectionStartingIn(p)[0], 0x80 | (k & 1));  // the parity alternates per segment
    }
    // Media before the first point is clear, from it on encrypted.
    const std::set<int> media = {0x100, 0x101};
    // Every packet before the first point must have scrambling control 0.
    for (std::size_t i = 0; i < static_cast<std::size_t>(points[0]); ++i) EXPECT_EQ(tool_test::Scrambling(out[i]), 0);
    // The packet right after the first KSM must be scrambled (control 2 or 3) exactly when its PID
    // is in media.
    EXPECT_EQ(tool_test::Scrambling(out[static_cast<std::size_t>(points[0]) + 1]) >= 2,
              media.count(tool_test::Pid(out[static_cast<std::size_t>(points[0]) + 1])) == 1);
    // The CAT and rights-URL table follow the PMTs before the first point only, and the table is not
    // on the KSM PID.
    const std::set<int> added = tool_test::NewPids(source, out);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added.count(1), 1u);
    EXPECT_EQ(added.count(kKsmPid), 1u);
    // From the first point on no packet may carry PID 1.
    for (std::size_t i = static_cast<std::size_t>(points[0]); i < out.size(); ++i) ASSERT_NE(tool_test::Pid(out[i]), 1);
}

TEST_F(QelAdaptiveAwareEncryptTest, RunsWithOneSeedAreReproducible) {
    // Once without and once with a fixed --iv: either way two runs with one seed give identical
    // bytes, and another seed changes them.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--iv", kHex}}) {
        SCOPED_TRACE(extra.size());
        ASSERT_EQ(Run(Args({}, extra)).status, 0);
        const auto first = tool_test::ReadBytes(dir_ / "out.ts");
        ASSERT_EQ(Run(Args({}, extra)).status, 0);
        EXPECT_TRUE(tool_test::ReadBytes(dir_ / "out.ts") == first);
        // Only the seed differs from the runs above.
        ASSERT_EQ(Run(Args({{"--traffic-seed", "5eed5eed025eed5eed025eed5eed0202"}}, extra)).status, 0);
        EXPECT_FALSE(tool_test::ReadBytes(dir_ / "out.ts") == first);
    }
}

// A run from segment index n encrypts its first segment as a run from index 0 encrypts segment n.
TEST_F(QelAdaptiveAwareEncryptTest, ASegmentHasTheSameKeysWhateverTheFirstIndex) {
    // Each file lists the same points from a later segment on, so segment n of the full run covers
    // the same packets as the first segment of the run from index n.
    tool_test::WriteText(dir_ / "all.txt", "100\n1000\n2500\n");
    tool_test::WriteText(dir_ / "from1.txt", "1000\n2500\n");
    tool_test::WriteText(dir_ / "from2.txt", "2500\n");
    auto encrypt = [&](const std::string& points, const std::string& index) {
        const std::string out = dir_ / ("out" + index + ".ts");
        // The points file and --first-segment-index are the only arguments that differ between the
        // three runs.
        std::vector<std::string> args = Args({{"--rotation-in", dir_ / points}}, {"--first-segment-index", index});
        // Each run writes its own output file, so the later runs do not overwrite the earlier
        // results.
        args.back() = out;
        EXPECT_EQ(Run(args).status, 0);
        // Without the KSMs, output packet i stands for source packet i.
        return tool_test::WithoutPids(tool_test::SplitPackets(tool_test::ReadBytes(out)), {kKsmPid});
    };
    const auto all = encrypt("all.txt", "0");
    const auto from1 = encrypt("from1.txt", "1");
    const auto from2 = encrypt("from2.txt", "2");
    const std::size_t source_count =
        tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile("b_mpeg2_mp2.ts"))).size();
    // Equal counts confirm that each stripped output lines up packet for packet with the source.
    ASSERT_EQ(all.size(), source_count);
    ASSERT_EQ(from1.size(), source_count);
    ASSERT_EQ(from2.size(), source_count);

    std::size_t scrambled = 0;
    // From packet 2500 on, both runs are in segment 2, so the packets must be identical; the count
    // of scrambled packets keeps the check from passing on clear packets alone.
    for (std::size_t i = 2500; i < source_count; ++i) {
        ASSERT_TRUE(all[i] == from2[i]) << "packet " << i;  // segment 2: same keys, IVs and parity
        scrambled += tool_test::Scrambling(all[i]) >= 2 ? 1 : 0;
    }
    EXPECT_GT(scrambled, 0u);
    // Segment 1 of the first run and segment 0 of the run from index 1 share keys and IVs; the
    // scrambling bits differ, since the run from an odd index starts with the even parity.
    std::size_t compared = 0;
    // Packets 1000 to 2499 lie in segment 1 of the full run and in the first segment of the run
    // from index 1.
    for (std::size_t i = 1000; i < 2500; ++i) {
        if (tool_test::Scrambling(all[i]) == 0) continue;
        EXPECT_EQ(tool_test::Scrambling(all[i]), 3);
        EXPECT_EQ(tool_test::Scrambling(from1[i]), 2);
        // Bytes from offset 4 on, past the 4-byte transport header that carries the scrambling
        // bits, must match.
        ASSERT_TRUE(std::equal(all[i].begin() + 4, all[i].end(), from1[i].begin() + 4)) << "packet " << i;
        ++compared;
    }
    EXPECT_GT(compared, 0u);
    // In the run from index 2 the first point is 2500, so packets 1000 to 1099 lie before it and
    // stay clear.
    for (std::size_t i = 1000; i < 1100; ++i) EXPECT_EQ(tool_test::Scrambling(from2[i]), 0);
}

TEST_F(QelAdaptiveAwareEncryptTest, TheKeyAndTheSeedLeaveTheArgumentVector) {
    std::vector<std::string> args;
    // The seed is set to kHex, so the one hex string appears both in --key and in --traffic-seed;
    // the input comes from @STDIN.
    for (const std::string& a : Args({{"--traffic-seed", kHex}, {"in", "@STDIN"}})) {
        args.push_back(tool_test::Expand(a, vars_));
    }
    const std::string command_line = tool_test::CommandLineWhileRunning("QelAdaptiveAwareEncrypt", args, kHex);
    ASSERT_FALSE(command_line.empty());
    // kHex may not appear anywhere in the command line captured while the tool runs.
    EXPECT_EQ(command_line.find(kHex), std::string::npos);
}

}  // namespace
