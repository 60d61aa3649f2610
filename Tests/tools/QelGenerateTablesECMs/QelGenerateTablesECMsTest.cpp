// Runs QelGenerateTablesECMs and compares its output file with packets built here from section
// bytes computed independently (Python: MPEG-2 CRC-32, HMAC-SHA1, `cryptography` AES-128), and has
// tshark check the PSI CRCs and the CA descriptor when it is installed.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/EcmVectors.h"
#include "tools/ToolRunner.h"

namespace {

using namespace ecm_vectors;
using tool_test::FromHex;
using tool_test::Status;
using Bytes = std::vector<std::uint8_t>;

// The expected standard error for a run with no arguments, and the text after "ERROR: missing
// argument\n" when a mandatory option is absent. It must match the tool byte for byte, including
// tabs, trailing spaces and blank lines.
const char kUsage[] =
    "Mpeg2Ts Generate Tables and ECM packets Tool - Version 3.0  \n\n\nusage: QelGenerateTablesECMs [options] <output "
    "file>\nOptions:\n  --ecm-pid <n>\tMANDATORY: ECM id\n  --protection <prot>\tMANDATORY: <prot> is one of : "
    "bbts-2.0, or dvb-csa\n  --service-name <name>\tMANDATORY: service name\n"
    "  --drm-key <k>\t\tMANDATORY: <k> a 128-bit key in hex\n  --cid-ext <ext>\tMANDATORY: <ext> an integer "
    "representing the content id extension\n  --cw <cw>\t\tMANDATORY: <cw> a control word in hex, 128-bit for "
    "bbts-2.0 protection and 64-bit for dvb-csa protection\n  --next-cw <ncw>\tMANDATORY: <ncw> a control word in "
    "hex, 128-bit for bbts-2.0 protection and 64-bit for dvb-csa protection\n"
    "  --iv <iv>\t\t<iv> a 128-bit iv in hex\n  --next-iv <niv>\t<niv> a 128-bit iv in hex\n      Default for iv "
    "and next-iv is 00000000000000000000000000000000\n  --crypto-period <p>\t<p> crypto period (between 1 and 120), "
    "default is 120\n  --is-service\t\tgenerating an ECM for a service, if not set, "
    "generating an ECM for a programme\n  --access-criteria <tag>:<value> this option can be repeated to add more "
    "than one access criteria, tag and value are in hex\n  --odd\t\t\tspecify that the current key is the odd key, "
    "default is even.\n";

// The PAT section that every expected file starts with. TablesFile writes it on PID 0, and its
// bytes are compared exactly as given.
const std::string kPat = "00b00d0001c100000001e100e8f95e7d";
// PMT of programme 1 (current, PCR PID 0x1FFF) whose programme info is one Marlin CA descriptor
// naming PID 512: middle "abc" and KDF 1; middle "abc" alone (DVB-CSA); KDF 1 alone.
const std::string kPmtBbts = "02b01b0001c10000fffff00e090c4af4e20001036162630301010e83cf17";
const std::string kPmtCsa = "02b0180001c10000fffff00b09094af4e200010361626301e9ee81";
const std::string kPmtNoName = "02b0160001c10000fffff00909074af4e200030101c3239375";

// TS packets of one section: pointer_field 0, transport_priority 1, payload only, 0xFF fill.
Bytes Packets(std::uint16_t pid, int counter, const Bytes& section) {
    // The section is prefixed with a zero pointer_field and cut into 184-byte payloads of one
    // 188-byte packet each. Only the first packet sets 0x40, each packet takes the next counter
    // modulo 16, and the last is padded. Example: a 295-byte section plus the pointer is 296
    // bytes, so 184 go to packet one and 112 to packet two, followed by 72 bytes of 0xFF.
    Bytes payload = {0};
    payload.insert(payload.end(), section.begin(), section.end());
    Bytes out;
    for (std::size_t at = 0; at < payload.size(); at += 184, ++counter) {
        const bool first = at == 0;
        // The header bytes are sync 0x47, then the flags ORed with the top five PID bits, then the
        // low PID byte, then 0x10 with the counter. For PID 512 and counter 5 this gives 47 62 00
        // 15.
        out.insert(out.end(), {0x47, static_cast<std::uint8_t>((first ? 0x40 : 0) | 0x20 | (pid >> 8)),
                               static_cast<std::uint8_t>(pid & 0xFF), static_cast<std::uint8_t>(0x10 | (counter & 15))});
        // n is 184 except in the last packet. When the payload is an exact multiple of 184, no
        // fill is added.
        const std::size_t n = std::min<std::size_t>(184, payload.size() - at);
        out.insert(out.end(), payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
        out.insert(out.end(), 184 - n, 0xFF);
    }
    return out;
}

// Wraps the KSM in a section with table_id 0x80. The second byte holds private_indicator in bit 6,
// the 0x30 bits and the top bits of the length; the third holds the length's low byte. Example:
// 292 bytes with indicator 1 give 80 71 24. The rows pass 1 for bbts-2.0 and 0 for dvb-csa.
Bytes KsmSection(const std::string& ksm_hex, int private_indicator) {
    const Bytes ksm = FromHex(ksm_hex);
    Bytes section = {0x80, static_cast<std::uint8_t>((private_indicator << 6) | 0x30 | (ksm.size() >> 8)),
                     static_cast<std::uint8_t>(ksm.size() & 0xFF)};
    section.insert(section.end(), ksm.begin(), ksm.end());
    return section;
}

// The expected file is the PAT on PID 0 from counter 1, then the PMT on 0x100 from counter 3, then
// the ECM from counter 5, in that order. The counters are fixed, so this fits only runs whose PAT
// and PMT each take one packet.
Bytes TablesFile(const std::string& pmt_hex, std::uint16_t ecm_pid, const Bytes& ksm_section) {
    Bytes out = Packets(0, 1, FromHex(kPat));
    const Bytes pmt = Packets(0x100, 3, FromHex(pmt_hex));
    out.insert(out.end(), pmt.begin(), pmt.end());
    const Bytes ecm = Packets(ecm_pid, 5, ksm_section);
    out.insert(out.end(), ecm.begin(), ecm.end());
    return out;
}

// Builds a full command line for ECM PID 512, name abc and cid-ext 1; dvb-csa gets the first 16
// hex digits of each control word, i.e. 64 bits. extra is appended last, so an option in it may
// appear twice, and the error rows show that the later value is the one checked.
std::vector<std::string> Line(std::vector<std::string> extra, const std::string& protection = "bbts-2.0") {
    std::vector<std::string> args = {"--ecm-pid", "512", "--service-name", "abc", "--protection", protection,
                                     "--cid-ext", "1", "--drm-key", kDrmKey};
    if (protection == "bbts-2.0") {
        args.insert(args.end(), {"--cw", kCw, "--next-cw", kNextCw});
    } else {
        args.insert(args.end(), {"--cw", kCw.substr(0, 16), "--next-cw", kNextCw.substr(0, 16)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

class TablesTest : public ::testing::Test {
protected:
    // Each test gets its own scratch directory; out_ is the path whose bytes are compared and
    // whose absence the failure tests check.
    void SetUp() override { out_ = dir_ / "tables.ts"; }
    // Appends out_ as the final positional argument, so callers pass options only.
    tool_test::Run Generate(std::vector<std::string> args) {
        args.push_back(out_);
        return tool_test::RunTool("QelGenerateTablesECMs", args);
    }

    tool_test::ScratchDir dir_;
    std::string out_;
};

TEST_F(TablesTest, OutputFiles) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Bytes expected;
    };
    // Each row runs the tool and compares the whole file in hex. The --odd row expects its own KSM
    // while table_id stays 0x80. The empty-name row spells out its line so that --service-name is
    // given once and empty; it expects the PMT without the name part and the same ECM as the
    // programme row.
    const Row rows[] = {
        {"bbts_programme", Line({}), TablesFile(kPmtBbts, 512, KsmSection(kProgrammeEcm, 1))},
        {"dvb_csa_service", Line({"--is-service"}, "dvb-csa"), TablesFile(kPmtCsa, 512, KsmSection(kCsaEcm, 0))},
        {"odd_keeps_table_id_0x80", Line({"--odd"}), TablesFile(kPmtBbts, 512, KsmSection(kOddEcm, 1))},
        {"empty_service_name", {"--service-name", "", "--ecm-pid", "512", "--protection", "bbts-2.0", "--cid-ext", "1",
                                "--drm-key", kDrmKey, "--cw", kCw, "--next-cw", kNextCw},
         TablesFile(kPmtNoName, 512, KsmSection(kProgrammeEcm, 1))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tool_test::Run r = Generate(row.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tool_test::ToHex(tool_test::ReadBytes(out_)), tool_test::ToHex(row.expected));
        // Removing the file means the next row reads only its own output.
        std::remove(out_.c_str());
    }
}

// An ECM too long for one packet continues on the ECM PID with the next continuity counter.
TEST_F(TablesTest, LongEcmTakesSeveralPackets) {
    // 400 hex digits give a 200-byte criterion value, which makes the ECM section too long for one
    // packet.
    const tool_test::Run r = Generate(Line({"--access-criteria", "01:" + std::string(400, 'e')}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes file = tool_test::ReadBytes(out_);
    // The four packets are the PAT, the PMT and two ECM packets.
    ASSERT_EQ(file.size(), 4u * 188u);
    const Bytes second_ecm_packet(file.begin() + 3 * 188, file.begin() + 3 * 188 + 4);
    // The first ECM packet holds 47 62 00 15, as Packets gives for PID 512 and counter 5. Then
    // come pointer 00 and table_id 80, then 71 24: indicator 1, the 0x30 bits and length 0x124 =
    // 292.
    EXPECT_EQ(tool_test::ToHex({file.begin() + 2 * 188, file.begin() + 2 * 188 + 8}), "4762001500807124");
    // 0x22 lacks the 0x40 start flag, and 0x16 carries counter 6.
    EXPECT_EQ(tool_test::ToHex(second_ecm_packet), "47220016");
    // 88 + 2 + 202 = 292 KSM bytes, 3 header bytes and pointer_field: 112 bytes go to packet 4.
    EXPECT_EQ(Bytes(file.begin() + 3 * 188 + 4 + 112, file.end()), Bytes(72, 0xFF));
}

TEST_F(TablesTest, CommandLineErrors) {
    struct Row {
        const char* name;
        std::vector<std::string> args;  // the output file name is appended
        int status;
        std::string err;
    };
    // Any missing mandatory option gives this line followed by the usage text.
    const std::string missing = std::string("ERROR: missing argument\n") + kUsage;
    // A PID past 32 bits gets the range message instead of wrapping, and cid-ext 4294967296 is
    // 2^32. In cw_checked_after_scan, protection switches to dvb-csa after 128-bit words were
    // given, so the length check runs only after every option is read. Names of 244 bytes pass, as
    // LimitsOfPidAndName shows, while 245 fail. dvb-csa without --is-service fails in KSM
    // creation.
    const Row rows[] = {
        {"only_file", {}, 1, missing},
        {"no_ecm_pid", {"--service-name", "abc", "--protection", "bbts-2.0", "--cid-ext", "1", "--drm-key", kDrmKey,
                        "--cw", kCw, "--next-cw", kNextCw},
         1, missing},
        {"no_service_name", {"--ecm-pid", "512", "--protection", "bbts-2.0", "--cid-ext", "1", "--drm-key", kDrmKey,
                             "--cw", kCw, "--next-cw", kNextCw},
         1, missing},
        {"ecm_pid_negative", Line({"--ecm-pid", "-1"}), 1, "ERROR: --ecm-pid should be positive\n"},
        {"ecm_pid_8192", Line({"--ecm-pid", "8192"}), 1, "ERROR: --ecm-pid must be between 0 and 8191\n"},
        {"ecm_pid_huge", Line({"--ecm-pid", "99999999999"}), 1, "ERROR: --ecm-pid must be between 0 and 8191\n"},
        {"cid_ext_shared_check", Line({"--cid-ext", "4294967296"}), 1, "ERROR: input integers for --cid-ext arg\n"},
        {"cw_checked_after_scan", Line({"--protection", "dvb-csa"}), 1,
         "ERROR: --cw must be followed by a 64-bit cw for dvb-csa protection\n"},
        {"csa_empty_name", Line({"--service-name", "", "--is-service"}, "dvb-csa"), Status(-10003),
         "ERROR: couldn't create a ca descriptor\n"},
        {"name_of_245_bytes", Line({"--service-name", std::string(245, 'n')}), Status(-10003),
         "ERROR: couldn't create a ca descriptor\n"},
        {"csa_programme", Line({}, "dvb-csa"), Status(-10003), "ERROR: QEL_Mpeg2TsCryptKSM_Create -10003\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tool_test::Run r = Generate(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        // No failure may leave a file behind, whether partial or empty.
        EXPECT_FALSE(tool_test::FileExists(out_));
    }
    // Options whose value is missing end the line; only the two options of this tool are shown here,
    // the shared ones are those of the single-ECM writer.
    EXPECT_EQ(tool_test::RunTool("QelGenerateTablesECMs", {"--ecm-pid"}).err, "ERROR: missing argument after --ecm-pid arg\n");
    EXPECT_EQ(tool_test::RunTool("QelGenerateTablesECMs", {"--service-name"}).err,
              "ERROR: missing argument after --service-name arg\n");
    // With no arguments at all, only the usage is printed, without the missing-argument line, and
    // the status is 1.
    const tool_test::Run r = tool_test::RunTool("QelGenerateTablesECMs", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
}

// The ECM PID may not be one the file's own tables use, words no option takes are named, and a file
// that cannot be written is named with the system's reason.
TEST_F(TablesTest, RefusalsAndFileFailures) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string path;
        int status;
        std::string err;
    };
    // PIDs 0, 1 and 256 all share this single message.
    const std::string own_pid = "ERROR: --ecm-pid must not be 0 (PAT), 1 (CAT) or 256 (PMT)\n";
    // Each row names its own output path. Digits with a leading or trailing letter are refused
    // whole, and --ecm_pid with an underscore is unknown. The missing folder and /dev/full fail
    // only when writing, with the system text after the path.
    const Row rows[] = {
        {"ecm_pid_of_the_pat", Line({"--ecm-pid", "0"}), out_, 1, own_pid},
        {"ecm_pid_without_digits", Line({"--ecm-pid", "x12"}), out_, 1,
         "ERROR: invalid value for --ecm-pid (x12): a whole number from 0 to 8191 is expected\n"},
        {"ecm_pid_with_suffix", Line({"--ecm-pid", "12x"}), out_, 1,
         "ERROR: invalid value for --ecm-pid (12x): a whole number from 0 to 8191 is expected\n"},
        {"ecm_pid_of_the_cat", Line({"--ecm-pid", "1"}), out_, 1, own_pid},
        {"ecm_pid_of_the_pmt", Line({"--ecm-pid", "256"}), out_, 1, own_pid},
        {"unknown_option", Line({"--ecm_pid", "2"}), out_, 1, "ERROR: unknown option (--ecm_pid)\n"},
        {"missing_folder", Line({}), dir_ / "no-dir/t.ts", Status(-10700),
         "cannot write file " + dir_ / "no-dir/t.ts" + ": No such file or directory\n"},
        {"full_disk", Line({}), "/dev/full", Status(-1), "cannot write file /dev/full: No space left on device\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        // The path goes last, as in Generate.
        args.push_back(row.path);
        const tool_test::Run r = tool_test::RunTool("QelGenerateTablesECMs", args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(tool_test::FileExists(out_));
    }
    // PIDs next to them are still taken.
    EXPECT_EQ(Generate(Line({"--ecm-pid", "2"})).status, 0);
    EXPECT_EQ(Generate(Line({"--ecm-pid", "257"})).status, 0);
}

TEST_F(TablesTest, StandardOutputGetsTheBytesOfTheFile) {
    ASSERT_EQ(Generate(Line({})).status, 0);
    std::vector<std::string> args = Line({});
    // @STDOUT as the output name sends the file's bytes to standard output. The run above wrote
    // the same options to out_ for the comparison.
    args.push_back("@STDOUT");
    const tool_test::Run r = tool_test::RunTool("QelGenerateTablesECMs", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // EXPECT_TRUE with == reports only the expression on failure, not the two binary strings.
    EXPECT_TRUE(r.out == tool_test::ReadText(out_));
}

TEST_F(TablesTest, LimitsOfPidAndName) {
    // 8191 is the largest PID accepted and 244 bytes the longest name.
    tool_test::Run r = Generate(Line({"--ecm-pid", "8191", "--service-name", std::string(244, 'n')}));
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes file = tool_test::ReadBytes(out_);
    ASSERT_EQ(file.size(), 4u * 188u);  // the PMT takes two packets, so the ECM starts on counter 6
    // 0x7F = 0x40 | 0x20 | 0x1F, then FF is the low PID byte, and 0x16 is the payload flag with
    // counter 6.
    EXPECT_EQ(tool_test::ToHex({file.begin() + 3 * 188, file.begin() + 3 * 188 + 4}), "477fff16");
}

// tshark as an independent reader: both CRCs good, the CA descriptor names the ECM PID.
TEST_F(TablesTest, TsharkAcceptsTheTables) {
    // command -v exits non-zero when tshark is not on the PATH.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    // 4660 is 0x1234, the CA PID expected below.
    ASSERT_EQ(Generate(Line({"--ecm-pid", "4660"})).status, 0);
    // Prints one tab-separated line per packet with the listed fields. tshark's standard error is
    // discarded, and the path is single-quoted for the shell.
    const tool_test::Run r =
        tool_test::RunProgram("/bin/sh", {"-c", "tshark -r '" + out_ +
                                  "' -o mpeg_sect.verify_crc:TRUE -T fields -e mp2t.pid -e mp2t.cc "
                                  "-e mpeg_sect.crc.status -e mpeg_descr.ca.sys_id -e mpeg_descr.ca.pid "
                                  "-e mpeg_pmt.pcr_pid -e mpeg_pmt.pg_num -e mpeg_pmt.cur_next_ind 2>/dev/null"});
    // The PAT and PMT show CRC status 1 and the ECM packet shows none. The PMT line carries the CA
    // system id, CA PID 0x1234, PCR PID 0x1fff, programme 1 and current_next 1. The counters 1, 3
    // and 5 are those TablesFile uses.
    EXPECT_EQ(r.out,
              "0x00000000\t1\t1\t\t\t\t\t\n"
              "0x00000100\t3\t1\t0x4af4\t0x1234\t0x1fff\t0x0001\t0x01\n"
              "0x00001234\t5\t\t\t\t\t\t\n");
}

}  // namespace
