// Where the encrypting tools put the tables they insert, in a stream of two programmes whose
// second PMT comes after the protected one and whose PIDs start at 0x20, the first the tools would
// take: no inserted table lands on a PID of the source, and decrypting gives back every PID.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "library/bbts/TestStreamBuilder.h"
#include "tools/ToolRunner.h"

namespace {

using tool_test::Packet;

// Every encrypting tool and QelDecrypt get this same key string, so the decryption in each test
// can undo the encryption.
const std::string kKey = "cid:marlin#Ptest@0000002a::00112233445566778899aabbccddeeff";
constexpr std::uint16_t kPmtPid = 0x100;
constexpr std::uint16_t kOtherPmtPid = 0x110;

// Groups of PAT, the protected programme's PMT and 30 of its packets (PCR 0.1 s apart), then the
// second programme's PMT and packets on 0x20 and 0x21: the second PMT comes more than one 4096-byte
// chunk after the first.
std::vector<std::uint8_t> TwoProgrammes() {
    // One continuity counter per PID, shared by both lambdas, so each PID's counter keeps counting
    // across all six groups instead of restarting.
    std::map<std::uint16_t, std::uint8_t> cc;
    std::vector<tsb::Bytes> packets;
    const auto section = [&](std::uint16_t pid, const tsb::Bytes& s) {
        for (const tsb::Bytes& p : tsb::Packetize(pid, s, &cc[pid])) packets.push_back(p);
    };
    const auto es = [&](std::uint16_t pid, tsb::EsOptions o = {}) {
        // The seed is the running packet count times 7, cut to 8 bits, so neighbouring ES packets
        // get different payloads.
        o.seed = static_cast<std::uint8_t>(packets.size() * 7);
        packets.push_back(tsb::EsPacket(pid, cc[pid]++, o));
    };
    for (int g = 0; g < 6; ++g) {
        section(0, tsb::PatSection({{1, kPmtPid}, {2, kOtherPmtPid}}));
        section(kPmtPid, tsb::PmtSection(1, 0x200, {{0x1B, 0x200}, {0x0F, 0x201}}));
        for (int i = 0; i < 30; ++i) {
            tsb::EsOptions o;
            // PCR base is in 90 kHz units: group g carries g * 9000, which puts the groups 0.1 s
            // apart.
            if (i == 0) o.pcr_base = static_cast<std::uint64_t>(g) * 9000;
            // Every third packet (i = 2, 5, 8, ...) goes to 0x201, so each group puts 20 packets
            // on 0x200 and 10 on 0x201.
            es(i % 3 == 2 ? 0x201 : 0x200, o);
        }
        section(kOtherPmtPid, tsb::PmtSection(2, 0x20, {{0x1B, 0x20}, {0x0F, 0x21}}));
        // The second programme's packets alternate between 0x20 and 0x21, giving 5 on each per
        // group.
        for (int i = 0; i < 10; ++i) es(i % 2 == 0 ? 0x20 : 0x21);
    }
    return tsb::Join(packets);
}

// Keeps each PID's packets in stream order, so both per-PID counts and packet-by-packet contents
// can be compared.
std::map<int, std::vector<Packet>> ByPid(const std::vector<Packet>& packets) {
    std::map<int, std::vector<Packet>> by_pid;
    for (const Packet& p : packets) by_pid[tool_test::Pid(p)].push_back(p);
    return by_pid;
}

class InsertedTablesTest : public ::testing::Test {
protected:
    tool_test::ScratchDir dir_;
};

TEST_F(InsertedTablesTest, NoInsertedTableTakesASourcePidAndDecryptingGivesEveryPidBack) {
    const std::string in = dir_ / "in.ts";
    const std::string out = dir_ / "out.ts";
    const std::string clear = dir_ / "clear.ts";
    tool_test::WriteBytes(in, TwoProgrammes());
    tool_test::WriteText(dir_ / "points.txt", "100\n");
    struct Case {
        const char* tool;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"QelEncrypt", {"--key", kKey, "--protection", "bbts-2.0", "--rights-issuer", "https://ri/", in, out}},
        {"QelFileEncrypterStitcher",
         {"--media", in + "::" + kKey, "--protection", "bbts-2.0", "--rights-issuer", "https://ri/", out}},
        {"QelAdaptiveAwareEncrypt",
         {"--key", kKey, "--traffic-seed", "5eed5eed015eed5eed015eed5eed0101", "--ksm-pid", "500", "--traffic-key-lifetime", "10",
          "--protection", "bbts-2.0", "--rights-issuer", "https://ri/", "--rotation-in", dir_ / "points.txt",
          "--rotation-out", dir_ / "rot.txt", in, out}},
    };
    // All three cases encrypt the same input, so the source grouping is built once.
    const auto source = ByPid(tool_test::SplitPackets(tool_test::ReadBytes(in)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const tool_test::Run run = tool_test::RunTool(c.tool, c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        // Every source PID carries as many packets as in the source: the inserted tables are all
        // on PIDs of their own (and the CAT, which the source lacks).
        const auto output = ByPid(tool_test::SplitPackets(tool_test::ReadBytes(out)));
        for (const auto& [pid, packets] : source) {
            // at() throws if a source PID is missing from the output, and gtest reports that as a
            // failure.
            EXPECT_EQ(output.at(pid).size(), packets.size()) << "PID " << pid;
        }
        // Three PIDs that the source does not have.
        EXPECT_EQ(output.size(), source.size() + 3) << "the CAT, the rights-URL table and the KSM";

        const tool_test::Run decrypted = tool_test::RunTool("QelDecrypt", {"--key", kKey, out, clear});
        ASSERT_EQ(decrypted.status, 0) << decrypted.err;
        auto back = ByPid(tool_test::SplitPackets(tool_test::ReadBytes(clear)));
        // After decryption the PID count must equal the source's, which shows every inserted PID
        // has been removed again.
        ASSERT_EQ(back.size(), source.size());
        for (const auto& [pid, packets] : source) {
            std::vector<Packet> expected = packets;
            // operator[] yields an empty list for a PID the decrypter dropped, so EXPECT_EQ
            // reports a mismatch instead of throwing.
            std::vector<Packet>& actual = back[pid];
            // The PAT and the PMT are written again: with their own continuity counters and
            // transport_priority set.
            if (pid == 0 || pid == kPmtPid) {
                for (auto* list : {&expected, &actual}) {
                    for (Packet& p : *list) {
                        // 0xDF clears bit 0x20 of header byte 1, the transport_priority flag.
                        p[1] &= 0xDF;
                        // 0xF0 clears the low nibble of byte 3, the continuity counter, so
                        // rewritten PAT and PMT packets compare equal to the source apart from
                        // these fields.
                        p[3] &= 0xF0;
                    }
                }
            }
            EXPECT_EQ(actual, expected) << "PID " << pid;
        }
    }
}

// The encrypting tools, each with its arguments around an input, an output and extra options.
struct Tool {
    const char* name;
    // The %d marker is filled in by Failed.
    std::string failed;  // what the tool says after a failing read: "%d" stands for the result
};
const Tool kTools[] = {
    {"QelEncrypt", "\nencryption failed with error %d\n"},
    {"QelFileEncrypterStitcher", "ERROR: encrypt buffer failed\n"},
    {"QelAdaptiveAwareEncrypt", "\nencryption failed with error %d\n"},
};

// Builds the argument list for one tool and runs it. The stitcher takes its input and key together
// as "--media in::key" and has no positional input. The other tools take --key and a positional
// input. `extra` always goes before the input and output.
tool_test::Run Encrypt(const Tool& tool, const tool_test::ScratchDir& dir, const std::string& in,
                       const std::string& out, const std::vector<std::string>& extra) {
    std::vector<std::string> args;
    const std::string name = tool.name;
    if (name == "QelFileEncrypterStitcher") {
        args = {"--media", in + "::" + kKey, "--protection", "bbts-2.0"};
    } else {
        args = {"--key", kKey, "--protection", "bbts-2.0"};
    }
    if (name == "QelAdaptiveAwareEncrypt") {
        // The rotation file is rewritten on every call, so the adaptive tool always finds it in
        // `dir`.
        tool_test::WriteText(dir / "points.txt", "1000\n");
        for (const std::string& a : {std::string("--traffic-seed"), std::string("5eed5eed015eed5eed015eed5eed0101"), std::string("--ksm-pid"),
                                     std::string("500"), std::string("--traffic-key-lifetime"), std::string("10"),
                                     std::string("--rotation-in"), dir / "points.txt", std::string("--rotation-out"),
                                     dir / "rot.txt"}) {
            args.push_back(a);
        }
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (name != "QelFileEncrypterStitcher") args.push_back(in);
    args.push_back(out);
    return tool_test::RunTool(name, args);
}

// Replaces only the first "%d". For example, result -10011 gives "\nencryption failed with error
// -10011\n". The stitcher's text has no marker and comes back unchanged.
std::string Failed(const Tool& tool, int result) {
    std::string text = tool.failed;
    const std::size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(result));
    return text;
}

using tsb::Sections;

// One programme: `lead` packets, then PAT, PMT (video 0x200) and video packets, twice.
std::vector<std::uint8_t> OneProgramme(const std::vector<tsb::Bytes>& lead, std::uint8_t pmt_version = 0) {
    std::map<std::uint16_t, std::uint8_t> cc;
    std::vector<tsb::Bytes> packets = lead;
    // Reads the 13-bit PID from bytes 1 and 2 and sets its next counter to one past the lead
    // packet's counter, so the generated packets continue the lead's sequence on a shared PID.
    for (const tsb::Bytes& p : lead) cc[static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2])] = (p[3] & 0x0F) + 1;
    for (int g = 0; g < 2; ++g) {
        for (const tsb::Bytes& p : tsb::Packetize(0, tsb::PatSection({{1, kPmtPid}}), &cc[0])) packets.push_back(p);
        for (const tsb::Bytes& p :
             tsb::Packetize(kPmtPid, tsb::PmtSection(1, 0x200, {{0x1B, 0x200}}, {}, pmt_version), &cc[kPmtPid])) {
            packets.push_back(p);
        }
        for (int i = 0; i < 5; ++i) packets.push_back(tsb::EsPacket(0x200, cc[0x200]++));
    }
    return tsb::Join(packets);
}

// Checks two cases. A source CAT with version 3 keeps that version once the CA descriptor is added
// and decrypts back byte for byte. A CAT too large to take the descriptor makes the tool fail.
TEST_F(InsertedTablesTest, TheCatKeepsTheSourceVersionAndStaysALegalSection) {
    const std::string in = dir_ / "in.ts";
    const std::string out = dir_ / "out.ts";
    const std::string clear = dir_ / "clear.ts";
    const std::vector<std::string> urls = {"--rights-issuer", "https://ri/"};
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        // PID 1's counter restarts for each input, so every run packetizes the CAT from counter 0.
        std::uint8_t cc = 0;
        tool_test::WriteBytes(in, OneProgramme(tsb::Packetize(1, tsb::CatSection(40, 3), &cc)));
        tool_test::Run run = Encrypt(tool, dir_, in, out, urls);
        ASSERT_EQ(run.status, 0) << run.err;
        // Bits 1 to 5 of section byte 5 hold version_number.
        for (const tsb::Bytes& cat : Sections(tool_test::ReadBytes(out), 1, 0x01)) EXPECT_EQ((cat[5] >> 1) & 0x1F, 3);
        run = tool_test::RunTool("QelDecrypt", {"--key", kKey, out, clear});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto cats = Sections(tool_test::ReadBytes(clear), 1, 0x01);
        ASSERT_FALSE(cats.empty());
        EXPECT_EQ(cats.front(), tsb::CatSection(40, 3)) << "the source's CAT comes back as it was";

        cc = 0;
        tool_test::WriteBytes(in, OneProgramme(tsb::Packetize(1, tsb::CatSection(1020, 0), &cc)));
        run = Encrypt(tool, dir_, in, out, urls);
        // Status(-10011) is the exit status the runner reports for that tool result.
        EXPECT_EQ(run.status, tool_test::Status(-10011));
        EXPECT_EQ(run.err,
                  "the CAT on PID 1 would be 1029 bytes long with the CA descriptor, more than the 1024 bytes a "
                  "section may have: it cannot be protected\n" + Failed(tool, -10011));
        // Checks only whatever CAT sections reach the output before the failure, possibly none:
        // none may be longer than 1024 bytes.
        for (const tsb::Bytes& cat : Sections(tool_test::ReadBytes(out), 1, 0x01)) EXPECT_LE(cat.size(), 1024u);
    }
}

TEST_F(InsertedTablesTest, ACaptureStartingWithItsPmtNumbersThePmtPidAsOneSequence) {
    const std::string in = dir_ / "in.ts";
    const std::string out = dir_ / "out.ts";
    std::uint8_t cc = 0;
    // The lead is a version-0 PMT on kPmtPid with counter 0, so the capture opens with its PMT
    // before any PAT.
    tool_test::WriteBytes(in, OneProgramme(tsb::Packetize(kPmtPid, tsb::PmtSection(1, 0x200, {{0x1B, 0x200}}), &cc)));
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        const tool_test::Run run = Encrypt(tool, dir_, in, out, {});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<int> versions, counters;
        for (const tsb::Bytes& pmt : Sections(tool_test::ReadBytes(out), kPmtPid, 0x02)) {
            versions.push_back((pmt[5] >> 1) & 0x1F);
        }
        for (const tsb::Packet& p : tsb::Split(tool_test::ReadBytes(out))) {
            if (p.pid() == kPmtPid) counters.push_back(p.cc());
        }
        // The PMT passed on unchanged, then the protected ones.
        EXPECT_EQ(versions, (std::vector<int>{0, 1, 1}));
        // One unbroken counter run on the PMT PID shows that the passed-on PMT and the inserted
        // ones share one sequence.
        EXPECT_EQ(counters, (std::vector<int>{0, 1, 2}));
    }
}

TEST_F(InsertedTablesTest, APmtWhosePointerFieldReachesThePayloadEndIsNamedAsDamaged) {
    const std::string in = dir_ / "in.ts";
    const std::string out = dir_ / "out.ts";
    std::vector<std::uint8_t> bytes = OneProgramme({});
    // With no lead, packet 0 is the PAT and packet 1 begins the PMT. Byte 4 follows the 4-byte
    // header, and a value of 183 skips all but the last of the 184 payload bytes, leaving no room
    // for a section header.
    bytes[188 + 4] = 183;  // the first PMT's pointer_field
    tool_test::WriteBytes(in, bytes);
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        const tool_test::Run run = Encrypt(tool, dir_, in, out, {});
        // The damaged PMT is skipped and reported, and the run still ends with status 0.
        EXPECT_EQ(run.status, 0);
        // PID 256 is kPmtPid (0x100) written in decimal.
        EXPECT_EQ(run.err, "damaged PMT skipped on PID 256\ndamaged PSI sections skipped: 1\n");
    }
}

}  // namespace
