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

const std::string kKey = "cid:marlin#Ptest@0000002a::00112233445566778899aabbccddeeff";
constexpr std::uint16_t kPmtPid = 0x100;
constexpr std::uint16_t kOtherPmtPid = 0x110;

// Groups of PAT, the protected programme's PMT and 30 of its packets (PCR 0.1 s apart), then the
// second programme's PMT and packets on 0x20 and 0x21: the second PMT comes more than one 4096-byte
// chunk after the first.
std::vector<std::uint8_t> TwoProgrammes() {
    std::map<std::uint16_t, std::uint8_t> cc;
    std::vector<tsb::Bytes> packets;
    const auto section = [&](std::uint16_t pid, const tsb::Bytes& s) {
        for (const tsb::Bytes& p : tsb::Packetize(pid, s, &cc[pid])) packets.push_back(p);
    };
    const auto es = [&](std::uint16_t pid, tsb::EsOptions o = {}) {
        o.seed = static_cast<std::uint8_t>(packets.size() * 7);
        packets.push_back(tsb::EsPacket(pid, cc[pid]++, o));
    };
    for (int g = 0; g < 6; ++g) {
        section(0, tsb::PatSection({{1, kPmtPid}, {2, kOtherPmtPid}}));
        section(kPmtPid, tsb::PmtSection(1, 0x200, {{0x1B, 0x200}, {0x0F, 0x201}}));
        for (int i = 0; i < 30; ++i) {
            tsb::EsOptions o;
            if (i == 0) o.pcr_base = static_cast<std::uint64_t>(g) * 9000;
            es(i % 3 == 2 ? 0x201 : 0x200, o);
        }
        section(kOtherPmtPid, tsb::PmtSection(2, 0x20, {{0x1B, 0x20}, {0x0F, 0x21}}));
        for (int i = 0; i < 10; ++i) es(i % 2 == 0 ? 0x20 : 0x21);
    }
    return tsb::Join(packets);
}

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
         {"--key", kKey, "--traffic-seed", "5eed5eed01", "--ksm-pid", "500", "--traffic-key-lifetime", "10",
          "--protection", "bbts-2.0", "--rights-issuer", "https://ri/", "--rotation-in", dir_ / "points.txt",
          "--rotation-out", dir_ / "rot.txt", in, out}},
    };
    const auto source = ByPid(tool_test::SplitPackets(tool_test::ReadBytes(in)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const tool_test::Run run = tool_test::RunTool(c.tool, c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        // Every source PID carries as many packets as in the source: the inserted tables are all
        // on PIDs of their own (and the CAT, which the source lacks).
        const auto output = ByPid(tool_test::SplitPackets(tool_test::ReadBytes(out)));
        for (const auto& [pid, packets] : source) {
            EXPECT_EQ(output.at(pid).size(), packets.size()) << "PID " << pid;
        }
        EXPECT_EQ(output.size(), source.size() + 3) << "the CAT, the rights-URL table and the KSM";

        const tool_test::Run decrypted = tool_test::RunTool("QelDecrypt", {"--key", kKey, out, clear});
        ASSERT_EQ(decrypted.status, 0) << decrypted.err;
        auto back = ByPid(tool_test::SplitPackets(tool_test::ReadBytes(clear)));
        ASSERT_EQ(back.size(), source.size());
        for (const auto& [pid, packets] : source) {
            std::vector<Packet> expected = packets;
            std::vector<Packet>& actual = back[pid];
            // The PAT and the PMT are written again: with their own continuity counters and
            // transport_priority set.
            if (pid == 0 || pid == kPmtPid) {
                for (auto* list : {&expected, &actual}) {
                    for (Packet& p : *list) {
                        p[1] &= 0xDF;
                        p[3] &= 0xF0;
                    }
                }
            }
            EXPECT_EQ(actual, expected) << "PID " << pid;
        }
    }
}

}  // namespace
