// Runs QelInfo on the streams of Tests/data (the shared fixtures and the hand-made streams of
// make_scan_streams.py), on damaged inputs, and on streams made by the other programs when they
// are built; the Dolby Vision lines are checked against ffprobe when it is installed.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

using tool_test::RunTool;
using tool_test::Status;

// The standard error when QelInfo gets no arguments, and the text after the missing-argument line
// when the input is missing.
const char kUsage[] =
    "Mpeg2Ts info - Version 3.0\n\nUSAGE: QelInfo [options] <input>\nOptions:\n"
    "  --max-packet-count <m>                   max number of packets screened\n"
    "                                               -1 is unbounded (default is 100)\n"
    "  --max-cat-packet-count-from-ksm <n>      max packets to screen for CAT after KSMT/ECM is gathered\n"
    "                                                value can be from 0 to max-packet-count (default is 100)\n"
    "  --program-number <p>                     selects specific program/AV-stream-pair (default is 1)\n\n";

// The path of a fixture in the data directory, which the build supplies as QEL_TEST_DATA_DIR.
std::string Data(const std::string& name) { return std::string(QEL_TEST_DATA_DIR) + "/" + name; }

// The report heading for BBTS 2.0 streams, shared by the Marlin rows.
const std::string kMarlinBbts =
    "Marlin Protected file:\nTraffic Protection System: BBTS 2.0, TRUNCATED SHA1 KDF\n";
const std::string kStreamOne = "Marlin content id is cid:marlin#Pstream.one@00003039\n";
// The URL lines of a stream carrying all three. Rows whose scan stops before the CAT expect them
// absent.
const std::string kUrls =
    "Rights issuer url is http://ri.example/\nSilent rights url is http://silent.example/\n"
    "Preview rights url is http://preview.example/\n";
// The elementary stream lists of the hand-made scan streams and of the H.264/AAC fixture. Stream
// types print in hex without padding, such as 1B and F.
const std::string kScanStreams = "\nes pid:  257\nes type: 1B\n\nes pid:  258\nes type: F\n";
const std::string kH264Aac = "\nes pid:  256\nes type: 1B\n\nes pid:  257\nes type: F\n";

// The error line for a failed library call. The exit status is Status(result) of the same code.
std::string Failure(int result) { return "marlin info creation failed with error " + std::to_string(result) + "\n"; }

// One parameterised case: its arguments, the expected exit status, and the exact standard output
// and error.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// The cases are built when called, since every fixture path goes through Data.
std::vector<Case> Cases() {
    // This late-CAT stream is shared by all the packet-limit rows.
    const std::string late_cat = Data("scan_late_cat.ts");
    const std::string two = Data("c_two_programs.ts");
    // Programme numbers keep their low 16 bits: 65538 = 0x10002 picks programme 2, while 65536
    // leaves 0 and fails with -10003. Options and input may come in any order. In the limit rows
    // the KSM is packet 3 and the CAT comes six later, so a reach of 6 finds the URLs while 5 or 0
    // misses them. Two packets stop before the KSM, leaving the content id unknown, and one packet
    // sees only the PAT and fails.
    return {
        {"clear_h264_aac", {Data("a_h264_aac.ts")}, 0, "Cleartext stream:\n" + kH264Aac, ""},
        {"clear_mpeg2_mp2", {Data("b_mpeg2_mp2.ts")}, 0,
         "Cleartext stream:\n\nes pid:  256\nes type: 2\n\nes pid:  257\nes type: 3\n", ""},
        {"two_programmes_first", {two}, 0, "Cleartext stream:\n" + kH264Aac, ""},
        {"two_programmes_second", {"--program-number", "2", two}, 0,
         "Cleartext stream:\n\nes pid:  258\nes type: 2\n\nes pid:  259\nes type: 3\n", ""},
        {"two_programmes_low_16_bits", {"--program-number", "65538", two}, 0,
         "Cleartext stream:\n\nes pid:  258\nes type: 2\n\nes pid:  259\nes type: 3\n", ""},
        {"programme_not_listed", {two, "--program-number", "3"}, Status(-10012), "", Failure(-10012)},
        {"programme_65536", {"--program-number", "65536", two}, Status(-10003), "", Failure(-10003)},
        // A number beyond 32 bits is refused instead of wrapping to programme 1.
        {"programme_beyond_32_bits", {"--program-number", "4294967297", two}, 1, "",
         "ERROR: invalid value for --program-number (4294967297): a whole number from -2147483648 to 2147483647 is "
         "expected\n"},
        {"dolby_vision", {Data("d_hevc_dovi.ts")}, 0,
         "Cleartext stream:\n\nDolby Vision Info:\n\tSDR compatible\n\tSingle PID\n\tPrimary PID: 256\n"
         "\tPrimary version major: 1\n\tPrimary version minor: 0\n\tPrimary profile: 8\n\tPrimary level: 4\n"
         "\tPrimary RPU present: 1\n\tPrimary EL present: 0\n\tPrimary BL present: 1\n"
         "\nes pid:  256\nes type: 24\n\nes pid:  257\nes type: 81\n",
         ""},
        {"dolby_vision_dual_pid", {Data("scan_dolby_vision.ts")}, 0,
         "Cleartext stream:\n\nDolby Vision Info:\n\tSDR compatible\n\tDual PID\n\tPrimary PID: 257\n"
         "\tPrimary version major: 1\n\tPrimary version minor: 0\n\tPrimary profile: 8\n\tPrimary level: 4\n"
         "\tPrimary RPU present: 1\n\tPrimary EL present: 0\n\tPrimary BL present: 1\n"
         "\tSecondary PID: 258\n\tSecondary version major: 2\n\tSecondary version minor: 1\n"
         "\tSecondary profile: 9\n\tSecondary level: 6\n\tSecondary RPU present: 1\n\tSecondary EL present: 1\n"
         "\tSecondary BL present: 0\n"
         "\nes pid:  257\nes type: 24\n\nes pid:  258\nes type: 6\n\nes pid:  259\nes type: 81\n",
         ""},
        {"bbts_with_urls", {Data("scan_bbts_urls.ts")}, 0, kMarlinBbts + kStreamOne + kUrls + kScanStreams, ""},
        // Texts from the stream print up to their first NUL; a URL starting with one is still present.
        {"texts_with_nul", {Data("scan_nul_texts.ts")}, 0,
         kMarlinBbts +
             "Marlin content id is cid:marlin#Pmid@00003039\nRights issuer url is \nPreview rights url is http://p\n" +
             kScanStreams,
         ""},
        {"cat_before_pmt", {Data("scan_cat_first.ts")}, 0, kMarlinBbts + kStreamOne + kScanStreams, ""},
        {"dvb_csa", {Data("scan_dvb_csa.ts")}, 0,
         "Marlin Protected file:\nTraffic Protection System: DVB CSA\nMarlin content id is cid:marlin#Ssvc@fffffffe\n" +
             kScanStreams,
         ""},
        {"other_ca_system", {Data("scan_other_ca.ts")}, 0, "Unknown conditional access system:\n" + kScanStreams, ""},
        // Limits: the KSM is packet 3, the CAT comes six packets after it.
        {"cat_within_reach", {"--max-cat-packet-count-from-ksm", "6", late_cat}, 0,
         kMarlinBbts + kStreamOne + kUrls + kScanStreams, ""},
        {"cat_out_of_reach", {"--max-cat-packet-count-from-ksm", "5", late_cat}, 0,
         kMarlinBbts + kStreamOne + kScanStreams, ""},
        {"stop_at_the_ksm", {"--max-cat-packet-count-from-ksm", "0", late_cat}, 0,
         kMarlinBbts + kStreamOne + kScanStreams, ""},
        {"unbounded", {"--max-packet-count", "-1", "--max-cat-packet-count-from-ksm", "-1", late_cat}, 0,
         kMarlinBbts + kStreamOne + kUrls + kScanStreams, ""},
        {"before_the_ksm", {"--max-packet-count", "2", late_cat}, 0,
         kMarlinBbts + "Marlin content id is (unknown)\n" + kScanStreams, ""},
        {"only_the_pat", {"--max-packet-count", "1", late_cat}, Status(-120006), "", Failure(-120006)},
        // Damaged inputs.
        {"short_ksm", {Data("scan_short_ksm.ts")}, Status(-120004), "", Failure(-120004)},
        {"pmt_on_pid_0", {Data("scan_pmt_on_pid0.ts")}, Status(-120006), "", Failure(-120006)},
        {"empty_file", {"/dev/null"}, Status(-120001), "",
         "ERROR: no transport stream packet found in the input (/dev/null)\n"},
        // Command line.
        {"no_arguments", {}, 1, "", kUsage},
        {"no_input", {"--max-packet-count", "5"}, 1, "", std::string("ERROR: missing argument\n") + kUsage},
        {"max_packets_missing", {"x.ts", "--max-packet-count"}, 1, "",
         "ERROR: missing argument after --max-packet-count arg\n"},
        {"max_cat_missing", {"x.ts", "--max-cat-packet-count-from-ksm"}, 1, "",
         "ERROR: missing argument after --max-cat-packet-count-from-ksm arg\n"},
        {"program_missing", {"x.ts", "--program-number"}, 1, "",
         "ERROR: missing argument after --program-number arg\n"},
        {"program_zero", {"--program-number", "0", "x.ts"}, 1, "",
         "ERROR: --program-number should be followed by non-zero positive integer\n"},
        {"program_not_a_number", {"--program-number", "abc", "x.ts"}, 1, "",
         "ERROR: invalid value for --program-number (abc): a whole number from -2147483648 to 2147483647 is "
         "expected\n"},
        {"max_packets_not_whole", {"--max-packet-count", " 2x", "x.ts"}, 1, "",
         "ERROR: invalid value for --max-packet-count ( 2x): a whole number from -2147483648 to 2147483647 is "
         "expected\n"},
        {"two_inputs", {"a.ts", "--max-packet-count", "3", "b.ts"}, 1, "", "ERROR, unexpected argument (b.ts)\n"},
        {"unknown_option", {"--verbose", "a.ts"}, 1, "", "ERROR: unknown option (--verbose)\n"},
        {"missing_file", {Data("no-such-file.ts")}, Status(-10700), "",
         "cannot open file " + Data("no-such-file.ts") + ": No such file or directory\n"},
    };
}

// Runs QelInfo once per Case. Status, output and error must all match exactly.
class InfoTest : public ::testing::TestWithParam<Case> {};

TEST_P(InfoTest, Report) {
    const Case& c = GetParam();
    const tool_test::Run r = RunTool("QelInfo", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// Test names come from Case::name, so each name must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Streams, InfoTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A stream cut inside its first packets, and bytes without any sync byte.
TEST(InfoDamaged, TruncatedAndGarbageInputs) {
    const tool_test::ScratchDir dir;
    const std::vector<std::uint8_t> stream = tool_test::ReadBytes(Data("a_h264_aac.ts"));
    const std::string truncated = dir / "truncated.ts";
    // 100 bytes is less than one 188-byte packet of the clear fixture.
    tool_test::WriteBytes(truncated, {stream.begin(), stream.begin() + 100});
    const std::string garbage = dir / "garbage.ts";
    // Four packets' worth of zero bytes, so no 0x47 sync byte appears anywhere.
    tool_test::WriteBytes(garbage, std::vector<std::uint8_t>(188 * 4, 0x00));

    tool_test::Run r = RunTool("QelInfo", {truncated});
    // The zeros give the generic failure line with -120001, while the empty /dev/null in the cases
    // gets its own message for the same code.
    EXPECT_EQ(r.status, Status(-120006));
    EXPECT_EQ(r.err, Failure(-120006));
    r = RunTool("QelInfo", {garbage});
    EXPECT_EQ(r.status, Status(-120001));
    EXPECT_EQ(r.err, Failure(-120001));
    // An input that cannot be read is named with the reason.
    r = tool_test::RunProgram("/bin/sh", {"-c", "'" + tool_test::Program("QelInfo") + "' @STDIN < /"});
    EXPECT_EQ(r.status, Status(-10007));
    EXPECT_EQ(r.err, "ERROR: cannot read the input, error -10007 (@STDIN: Is a directory)\n");
}

// ffprobe reads the same Dolby Vision configuration record as the report's primary lines.
TEST(InfoDolbyVision, AgreesWithFfprobe) {
    if (!tool_test::HaveCommand("ffprobe")) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    // Asks ffprobe for the first video stream's id and side data as key=value lines.
    const tool_test::Run probe = tool_test::RunProgram(
        "/bin/sh", {"-c", "ffprobe -v error -select_streams v:0 -show_entries stream=id:stream_side_data -of "
                          "default=noprint_wrappers=1 '" + Data("d_hevc_dovi.ts") + "'"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    std::map<std::string, std::string> fields;
    // Splits the output into lines and keeps the key=value pairs. Lines without '=' are skipped, a
    // repeated key keeps its last value, and a final line without a newline is still read.
    std::size_t start = 0;
    while (start < probe.out.size()) {
        const std::size_t end = probe.out.find('\n', start);
        const std::string line = probe.out.substr(start, end - start);
        if (const std::size_t eq = line.find('='); eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end == std::string::npos ? probe.out.size() : end + 1;
    }
    // Without dv_profile no configuration record was found, and the comparisons below would
    // compare empty values.
    ASSERT_TRUE(fields.count("dv_profile")) << probe.out;
    const tool_test::Run info = RunTool("QelInfo", {Data("d_hevc_dovi.ts")});
    ASSERT_EQ(info.status, 0);
    // Each report label is paired with the ffprobe key that should hold the same number.
    const std::pair<const char*, const char*> pairs[] = {
        {"Primary version major", "dv_version_major"}, {"Primary version minor", "dv_version_minor"},
        {"Primary profile", "dv_profile"},             {"Primary level", "dv_level"},
        {"Primary RPU present", "rpu_present_flag"},   {"Primary EL present", "el_present_flag"},
        {"Primary BL present", "bl_present_flag"},
    };
    for (const auto& [label, key] : pairs) {
        // Searching for the whole tab-prefixed line means a value of 8 cannot match inside 18.
        EXPECT_NE(info.out.find(std::string("\t") + label + ": " + fields[key] + "\n"), std::string::npos)
            << label << " vs ffprobe " << key << "=" << fields[key];
    }
    // ffprobe gives the stream's PID as a hexadecimal id.
    EXPECT_NE(info.out.find("\tPrimary PID: " + std::to_string(std::stoi(fields["id"], nullptr, 16)) + "\n"),
              std::string::npos);
}

// Streams written by the other programs of the build, read back (skipped when they are not built).
class InfoOnProgramOutput : public ::testing::Test {
protected:
    // Output paths live in the fixture's scratch directory.
    std::string Path(const std::string& name) const { return dir_ / name; }
    // A program counts as built when its executable exists where tool_test::Program looks;
    // otherwise the tests skip.
    static bool Built(const std::string& program) { return tool_test::FileExists(tool_test::Program(program)); }

    tool_test::ScratchDir dir_;
};

TEST_F(InfoOnProgramOutput, TablesWithEcm) {
    if (!Built("QelGenerateTablesECMs")) {
        GTEST_SKIP() << "QelGenerateTablesECMs is not built";
    }
    // Options shared by every row. The ECM PID and output path are appended after each row's own
    // options.
    const std::vector<std::string> keys = {"--cid-ext", "1", "--drm-key", "000102030405060708090a0b0c0d0e0f"};
    // The same control word serves as both current and next, and the dvb-csa row takes its first
    // 16 hex digits.
    const std::string cw = "101112131415161718191a1b1c1d1e1f";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The content id reads P for a programme and S with --is-service, then the name, then cid-ext
    // 1 as eight hex digits. The nameless row must still be generated; only its scan fails.
    const Row rows[] = {
        {"bbts_programme", {"--protection", "bbts-2.0", "--service-name", "abc", "--cw", cw, "--next-cw", cw}, 0,
         kMarlinBbts + "Marlin content id is cid:marlin#Pabc@00000001\n", ""},
        {"dvb_csa_service", {"--protection", "dvb-csa", "--is-service", "--service-name", "abc", "--cw",
                             cw.substr(0, 16), "--next-cw", cw.substr(0, 16)},
         0, "Marlin Protected file:\nTraffic Protection System: DVB CSA\nMarlin content id is cid:marlin#Sabc@00000001\n",
         ""},
        // Without a name the CA descriptor carries no content id part: the scan refuses it.
        {"bbts_without_name", {"--protection", "bbts-2.0", "--service-name", "", "--cw", cw, "--next-cw", cw},
         Status(-10012), "", Failure(-10012)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row writes its own file, named after the row.
        const std::string out = Path(std::string(row.name) + ".ts");
        std::vector<std::string> args = keys;
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"--ecm-pid", "4660", out});
        // The ASSERT ends the test at the first row the generator refuses, before QelInfo reads a
        // missing file.
        ASSERT_EQ(RunTool("QelGenerateTablesECMs", args).status, 0);
        const tool_test::Run r = RunTool("QelInfo", {out});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

TEST_F(InfoOnProgramOutput, EncryptedStreams) {
    if (!Built("QelEncrypt")) {
        GTEST_SKIP() << "QelEncrypt is not built";
    }
    // Appended to each content id to form the --key value.
    const std::string key = "::000102030405060708090a0b0c0d0e0f";
    // The elementary streams of the MPEG-2 fixture, which appear unchanged in the report of the
    // encrypted output.
    const std::string mpeg2 = "\nes pid:  256\nes type: 2\n\nes pid:  257\nes type: 3\n";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    // Only the URLs passed on the command line are reported. No silent rights URL is given, so
    // none is printed, and --single-key-layer leaves the report unchanged.
    const Row rows[] = {
        {"with_urls",
         {"--key", "cid:marlin#Pmovie@0000002a" + key, "--rights-issuer", "http://ri.example/x", "--preview-rights",
          "http://preview.example/y"},
         kMarlinBbts +
             "Marlin content id is cid:marlin#Pmovie@0000002a\nRights issuer url is http://ri.example/x\n"
             "Preview rights url is http://preview.example/y\n" +
             mpeg2},
        {"without_urls", {"--key", "cid:marlin#Sservice.7@ffffffff" + key},
         kMarlinBbts + "Marlin content id is cid:marlin#Sservice.7@ffffffff\n" + mpeg2},
        {"single_key_layer", {"--key", "cid:marlin#Pmovie@00000001" + key, "--single-key-layer"},
         kMarlinBbts + "Marlin content id is cid:marlin#Pmovie@00000001\n" + mpeg2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = Path(std::string(row.name) + ".ts");
        std::vector<std::string> args = row.args;
        // Every row encrypts the same MPEG-2 fixture with bbts-2.0, with input and output last.
        args.insert(args.end(), {"--protection", "bbts-2.0", Data("b_mpeg2_mp2.ts"), out});
        const tool_test::Run encrypted = RunTool("QelEncrypt", args);
        ASSERT_EQ(encrypted.status, 0) << encrypted.err;
        const tool_test::Run r = RunTool("QelInfo", {out});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
    }
}

// A clear stream with a CAT of its own (another CA system): the protected stream has one CAT on
// PID 1, so the rights URLs are found whichever CAT the scan meets.
TEST_F(InfoOnProgramOutput, EncryptedStreamWithItsOwnCat) {
    if (!Built("QelEncrypt")) {
        GTEST_SKIP() << "QelEncrypt is not built";
    }
    // The CAT section without its CRC; the four CRC bytes are computed and appended below.
    std::vector<std::uint8_t> cat = {0x01, 0xB0, 0x0F, 0xFF, 0xFF, 0xC1, 0x00, 0x00, 0x09, 0x04, 0x0B, 0x00, 0xE0, 0x50};
    // MPEG-2 CRC-32: the register starts at all ones and uses polynomial 0x04C11DB7, most
    // significant bit first, with no final inversion. Each byte is XORed into the top 8 bits, then
    // shifted out one bit at a time.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : cat) {
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    // The CRC is appended most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) cat.push_back(static_cast<std::uint8_t>(crc >> shift));
    // The CAT follows every PAT of the fixture, with its own continuity counter.
    std::vector<std::uint8_t> source;
    // The counter for the added PID-1 packets, kept apart from the fixture's own counters.
    std::uint8_t cat_cc = 0;
    for (const tool_test::Packet& p : tool_test::SplitPackets(tool_test::ReadBytes(Data("b_mpeg2_mp2.ts")))) {
        source.insert(source.end(), p.begin(), p.end());
        // Every fixture packet is copied; only after a PID 0 packet is a CAT packet added.
        if (tool_test::Pid(p) != 0) continue;
        // 188 bytes of 0xFF. The header and section overwrite the start, and the rest stays as
        // fill.
        tool_test::Packet packet(tool_test::kPacketSize, 0xFF);
        // Sync, then 0x40 for payload start with PID high bits 0, then PID low byte 1, then the
        // payload-only flag with the counter modulo 16, then pointer_field 0.
        const std::uint8_t head[5] = {0x47, 0x40, 0x01, static_cast<std::uint8_t>(0x10 | (cat_cc++ & 15)), 0x00};
        std::copy(head, head + 5, packet.begin());
        std::copy(cat.begin(), cat.end(), packet.begin() + 5);
        source.insert(source.end(), packet.begin(), packet.end());
    }
    const std::string in = Path("with_cat.ts");
    const std::string out = Path("with_cat_protected.ts");
    tool_test::WriteBytes(in, source);
    const tool_test::Run encrypted =
        RunTool("QelEncrypt", {"--key", "cid:marlin#Pmovie@0000002a::000102030405060708090a0b0c0d0e0f", "--protection",
                               "bbts-2.0", "--rights-issuer", "http://ri.example/x", in, out});
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    const tool_test::Run r = RunTool("QelInfo", {out});
    EXPECT_EQ(r.status, 0);
    // Only --rights-issuer was given, so a single URL line follows the content id.
    EXPECT_EQ(r.out, kMarlinBbts +
                         "Marlin content id is cid:marlin#Pmovie@0000002a\nRights issuer url is http://ri.example/x\n" +
                         "\nes pid:  256\nes type: 2\n\nes pid:  257\nes type: 3\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
