// What both encrypting streams (time-rotated and adaptive-aware) do through their shared tables:
// the CAT they write, input they refuse, where their tables go in a multi-programme stream and the
// numbering on the PMT PID. Each case runs on both streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "DecryptTestSupport.h"
#include "EncryptTestSupport.h"
#include "QelAdaptiveAwareEncryptingInputStream.h"
#include "QelRotationPointArray.h"

namespace {

using tsb::Bytes;

constexpr ZPR_UInt16 kPmtPid = 0x100;
constexpr ZPR_UInt16 kVideoPid = 0x101;
constexpr ZPR_UInt16 kAudioPid = 0x102;
constexpr ZPR_UInt16 kAdaptiveKsmPid = 0x500;
constexpr const char* kRightsIssuer = "https://ri.example/";

enum class Kind { kTimeRotated, kAdaptive };
constexpr Kind kKinds[] = {Kind::kTimeRotated, Kind::kAdaptive};
const char* Name(Kind kind) { return kind == Kind::kTimeRotated ? "time-rotated" : "adaptive-aware"; }

class Writer : public tsb::PacketWriter<Writer> {
public:
    Writer& Pat(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programmes = {{1, kPmtPid}}) {
        return Section(0, tsb::PatSection(programmes));
    }
    Writer& Pmt(std::uint8_t version = 0) {
        return Section(kPmtPid, tsb::PmtSection(1, kVideoPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}}, {}, version));
    }
};

struct Encrypted {
    ZPR_Result end = ZPR_SUCCESS;  // of the creation when it failed, else of the Read that ended
    Bytes output;
};

// Encrypts `input` with one of the streams, rights issuer URL optional. The adaptive-aware stream
// takes its KSM PID from the caller; its one rotation point lies past the input (its KSM is not
// what these cases look at).
Encrypted Encrypt(Kind kind, const Bytes& input, const char* rights_issuer = nullptr, ZPR_Size chunk = 4096) {
    Encrypted run;
    tsb::Source source(input);
    ZPR_Ref<ZPR_InputStream> stream;
    QEL_RotationPointArray* points = nullptr;
    if (kind == Kind::kTimeRotated) {
        enc::Options o;
        o.rights_issuer_url = rights_issuer;
        run.end = enc::CreateStream(source, o, &stream);
    } else {
        EXPECT_EQ(QEL_RotationPointArray_Create(0, &points), ZPR_SUCCESS);
        EXPECT_EQ(QEL_RotationPointArray_Append(points, 100000), ZPR_SUCCESS);
        static constexpr ZPR_UInt8 kSeed[4] = {1, 2, 3, 4};
        run.end = QEL_AdaptiveAwareEncryptingInputStream_Create(
            source.get(), enc::kContentId, enc::kDrmKey.data(), nullptr, 3, 10, kSeed, sizeof kSeed, 0, points,
            kAdaptiveKsmPid, rights_issuer, nullptr, nullptr, nullptr, 0, stream.out());
    }
    if (run.end == ZPR_SUCCESS) run.output = tsb::ReadAll(stream.get(), chunk, &run.end);
    stream.Reset();
    QEL_RotationPointArray_Destroy(points);
    return run;
}

using enc::NoticeCapture;
using tsb::Sections;

int Version(const Bytes& section) { return (section[5] >> 1) & 0x1F; }

class ProtectionTablesTest : public ::testing::Test {
protected:
    enc::RepeatableRandom random_;
};

// ---------------------------------------------------------------------------------------------
// The CAT

TEST_F(ProtectionTablesTest, TheMergedCatStaysALegalSectionOrIsRefused) {
    // The Marlin descriptor naming the rights-URL table takes 9 bytes.
    struct Case {
        const char* name;
        std::size_t source_size;
        ZPR_Result end;
    };
    const Case cases[] = {{"fits", 1015, ZPR_ERROR_END_OF_STREAM},
                          {"one byte over", 1016, ZPR_ERROR_NOT_ENOUGH_SPACE},
                          {"a full source CAT", 1020, ZPR_ERROR_NOT_ENOUGH_SPACE}};
    for (const Kind kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
            const Bytes cat = tsb::CatSection(c.source_size);
            ASSERT_EQ(cat.size(), c.source_size);
            const Bytes input = Writer().Section(1, cat).Pat().Pmt().Es(kVideoPid).Es(kAudioPid).bytes();
            NoticeCapture notices;
            const Encrypted run = Encrypt(kind, input, kRightsIssuer);
            EXPECT_EQ(run.end, c.end);
            for (const Bytes& section : Sections(run.output, 1, 0x01)) EXPECT_LE(section.size(), 1024u);
            if (c.end == ZPR_ERROR_NOT_ENOUGH_SPACE) {
                EXPECT_TRUE(Sections(run.output, 1, 0x01).empty());
                EXPECT_EQ(notices.lines,
                          std::vector<std::string>{"the CAT on PID 1 would be " + std::to_string(c.source_size + 9) +
                                                   " bytes long with the CA descriptor, more than the 1024 bytes a "
                                                   "section may have: it cannot be protected\n"});
            } else {
                EXPECT_EQ(Sections(run.output, 1, 0x01).size(), 1u);
            }
        }
    }
}

TEST_F(ProtectionTablesTest, TheMergedCatKeepsTheSourceVersionAndDecryptionGivesItBack) {
    const Bytes other_ca = {0x09, 0x04, 0x0B, 0x00, 0xE0, 0x50};
    const Bytes cat3 = tsb::LongSection(0x01, 0xFFFF, other_ca, 3);
    Bytes changed_ca = other_ca;
    changed_ca[5] = 0x51;
    const Bytes cat4 = tsb::LongSection(0x01, 0xFFFF, changed_ca, 4);
    const Bytes input = Writer()
                            .Section(1, cat3)
                            .Pat()
                            .Pmt()
                            .Es(kVideoPid)
                            .Section(1, cat3)
                            .Es(kAudioPid)
                            .Section(1, cat4)
                            .Es(kVideoPid)
                            .bytes();
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        const Encrypted run = Encrypt(kind, input, kRightsIssuer);
        EXPECT_EQ(run.end, ZPR_ERROR_END_OF_STREAM);
        std::vector<int> versions;
        for (const Bytes& section : Sections(run.output, 1, 0x01)) versions.push_back(Version(section));
        // The source's version first, the same while the content stays, one more when it changes.
        EXPECT_EQ(versions, (std::vector<int>{3, 3, 4}));

        dec::Keys keys;
        const dec::Decrypted d = dec::Decrypt(run.output, keys);
        EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
        std::vector<int> clear_versions;
        for (const Bytes& section : Sections(d.bytes, 1, 0x01)) clear_versions.push_back(Version(section));
        EXPECT_EQ(clear_versions, (std::vector<int>{3, 3, 4}));
    }
}

// ---------------------------------------------------------------------------------------------
// Input already scrambled

TEST_F(ProtectionTablesTest, PacketsOfTheProgrammeThatCameScrambledAreRefused) {
    struct Case {
        const char* name;
        tsb::EsOptions es;
        std::uint8_t tsc;
        bool transport_error;
        ZPR_Result end;
    };
    tsb::EsOptions unit_start;
    unit_start.pusi = true;
    tsb::EsOptions adaptation_only;
    adaptation_only.adaptation_only = true;
    const Case cases[] = {
        {"even key of another system", {}, 2, false, ZPR_ERROR_NOT_SUPPORTED},
        {"odd key of another system", {}, 3, false, ZPR_ERROR_NOT_SUPPORTED},
        {"reserved scrambling control", {}, 1, false, ZPR_ERROR_NOT_SUPPORTED},
        {"a unit start", unit_start, 2, false, ZPR_ERROR_NOT_SUPPORTED},
        {"no payload", adaptation_only, 3, false, ZPR_ERROR_NOT_SUPPORTED},
        {"a transport error is damage, not scrambling", {}, 2, true, ZPR_ERROR_END_OF_STREAM},
    };
    for (const Kind kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
            Writer w;
            w.Pat().Pmt().Es(kVideoPid).Es(kAudioPid);
            Bytes scrambled = tsb::EsPacket(kAudioPid, 1, c.es);
            scrambled[3] = static_cast<std::uint8_t>((scrambled[3] & 0x3F) | (c.tsc << 6));
            if (c.transport_error) scrambled[1] |= 0x80;
            w.Add(scrambled).Es(kVideoPid);
            NoticeCapture notices;
            const Encrypted run = Encrypt(kind, w.bytes(), nullptr, 188);
            EXPECT_EQ(run.end, c.end);
            const auto packets = tsb::Split(run.output);
            if (c.end == ZPR_ERROR_NOT_SUPPORTED) {
                // PAT, PMT, (KSM,) the two packets before: nothing of the scrambled packet or after it.
                EXPECT_EQ(packets.size(), kind == Kind::kTimeRotated ? 5u : 4u);
                EXPECT_EQ(notices.lines, std::vector<std::string>{
                                             "PID 258 of the programme to protect is already scrambled "
                                             "(transport_scrambling_control " + std::to_string(c.tsc) +
                                             "): scrambled input cannot be protected\n"});
            } else {
                EXPECT_TRUE(notices.lines.empty());
            }
        }
    }
}


// ---------------------------------------------------------------------------------------------
// The PMT PID

// A capture that starts between the PAT and the PMT passes its first PMT on unchanged; the
// protected PMT that follows continues that PID's continuity counter under another version, so a
// receiver that keeps a PMT by its version sees the CA descriptor.
TEST_F(ProtectionTablesTest, APmtPassedOnBeforeTheFirstPatSharesNoVersionWithTheProtectedOne) {
    struct Case {
        const char* name;
        std::uint8_t passed_version, source_version;
        std::vector<int> versions;
    };
    const Case cases[] = {
        {"one version throughout", 0, 0, {0, 1, 1}},
        {"the source moved on", 4, 5, {4, 5, 5}},
        {"the last version before wrapping", 31, 31, {31, 0, 0}},
    };
    for (const Kind kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
            const Bytes input = Writer()
                                    .Pmt(c.passed_version)
                                    .Es(kVideoPid)
                                    .Pat()
                                    .Pmt(c.source_version)
                                    .Es(kVideoPid)
                                    .Pat()
                                    .Pmt(c.source_version)
                                    .Es(kAudioPid)
                                    .bytes();
            const Encrypted run = Encrypt(kind, input);
            EXPECT_EQ(run.end, ZPR_ERROR_END_OF_STREAM);
            std::vector<int> versions;
            for (const Bytes& section : Sections(run.output, kPmtPid, 0x02)) versions.push_back(Version(section));
            EXPECT_EQ(versions, c.versions);
            std::vector<int> counters;
            for (const tsb::Packet& p : tsb::Split(run.output)) {
                if (p.pid() == kPmtPid) counters.push_back(p.cc());
            }
            EXPECT_EQ(counters, (std::vector<int>{0, 1, 2}));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Other programmes whose PMT comes after the protected one

constexpr ZPR_UInt16 kOtherPmtPid = 0x110;
constexpr ZPR_UInt16 kOwnVideoPid = 0x200;
constexpr ZPR_UInt16 kOwnAudioPid = 0x201;

// Programme 1 (protected, PMT on kPmtPid, PCR on its video) and programme 2 on PIDs 0x20 and 0x21,
// the first the stream would take. Programme 2's PMT comes `other_pmt_delay` PCR periods of
// 0.25 s after programme 1's, and again in every later group.
Bytes TwoProgrammes(int groups, int other_pmt_delay) {
    Writer w;
    const Bytes pmt1 = tsb::PmtSection(1, kOwnVideoPid, {{0x1B, kOwnVideoPid}, {0x0F, kOwnAudioPid}});
    const Bytes pmt2 = tsb::PmtSection(2, 0x20, {{0x1B, 0x20}, {0x0F, 0x21}});
    int period = 0;
    for (int g = 0; g < groups; ++g) {
        w.Pat({{1, kPmtPid}, {2, kOtherPmtPid}}).Section(kPmtPid, pmt1);
        for (int i = 0; i < 4; ++i, ++period) {
            if (period == other_pmt_delay || (period > other_pmt_delay && i == 0)) w.Section(kOtherPmtPid, pmt2);
            tsb::EsOptions pcr;
            pcr.pcr_base = static_cast<std::uint64_t>(period) * 22500;
            w.Es(kOwnVideoPid, pcr).Es(kOwnAudioPid);
            // Programme 2's streams only once its PMT has come.
            if (period >= other_pmt_delay) w.Es(0x20).Es(0x21);
        }
    }
    return w.bytes();
}

Bytes WithoutPid(const Bytes& bytes, ZPR_UInt16 pid) {
    Bytes kept;
    for (const tsb::Packet& p : tsb::Split(bytes)) {
        if (p.pid() != pid) kept.insert(kept.end(), p.bytes.begin(), p.bytes.end());
    }
    return kept;
}

// Every source PID of the output carries exactly the source's packets (decrypted, PSI aside):
// nothing of the stream's own went on one.
void ExpectNoTableOnASourcePid(const Bytes& source, const Bytes& output) {
    std::set<ZPR_UInt16> source_pids;
    for (const tsb::Packet& p : tsb::Split(source)) source_pids.insert(p.pid());
    const auto packets = tsb::Split(output);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const ZPR_UInt16 pid = packets[i].pid();
        if (source_pids.count(pid) != 0 || !packets[i].pusi()) continue;
        const Bytes section = tsb::SectionAt(packets, i);
        EXPECT_TRUE(section[0] == 0x80 || section[0] == 0x81 || section[0] == 0x82 || (pid == 1 && section[0] == 0x01))
            << "output packet " << i << " on PID " << pid << " is none of the stream's tables";
    }
    for (const Bytes& pmt : Sections(output, kPmtPid, 0x02)) {
        const auto descriptors = enc::ReadPmt(pmt).program_info;
        ASSERT_FALSE(descriptors.empty());
        EXPECT_EQ(source_pids.count(descriptors.back().ca_pid()), 0u) << "the KSM PID is a source PID";
    }
    for (const Bytes& cat : Sections(output, 1, 0x01)) {
        const auto descriptors = enc::ReadDescriptors(Bytes(cat.begin() + 8, cat.end() - 4));
        ASSERT_FALSE(descriptors.empty());
        EXPECT_EQ(source_pids.count(descriptors.back().ca_pid()), 0u) << "the rights-URL table PID is a source PID";
    }
    dec::Keys keys;
    const dec::Decrypted d = dec::Decrypt(output, keys);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    dec::ExpectSameAsSource(source, d.bytes, {0, kPmtPid}, true);
}

TEST_F(ProtectionTablesTest, TablesWaitForTheOtherProgrammesPmtsFromTheFirstPacket) {
    struct Case {
        const char* name;
        int other_pmt_delay;  // PCR periods of 0.25 s
        bool moved;           // the tables had to move after all
    };
    const Case cases[] = {
        {"the other PMT right behind", 0, false},
        {"the other PMT three quarters of a second later", 3, false},
        {"the other PMT past the second the tables wait", 5, true},
    };
    for (const Kind kind : kKinds) {
        for (const Case& c : cases) {
            for (const ZPR_Size chunk : {ZPR_Size{188}, ZPR_Size{65536}}) {
                SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name + ", chunk " + std::to_string(chunk));
                const Bytes source = TwoProgrammes(3, c.other_pmt_delay);
                const Encrypted run = Encrypt(kind, source, kRightsIssuer, chunk);
                EXPECT_EQ(run.end, ZPR_ERROR_END_OF_STREAM);
                if (c.moved) {
                    // Read once the tables took their PIDs: they move off them (PMT or CAT anew).
                    const auto cats = Sections(run.output, 1, 0x01);
                    ASSERT_FALSE(cats.empty());
                    EXPECT_EQ(Version(cats.back()), 1);
                } else {
                    ExpectNoTableOnASourcePid(source, run.output);
                    for (const Bytes& pmt : Sections(run.output, kPmtPid, 0x02)) EXPECT_EQ(Version(pmt), 0);
                    for (const Bytes& cat : Sections(run.output, 1, 0x01)) EXPECT_EQ(Version(cat), 0);
                }
                // Whatever waited comes out in the source's order, nothing of the programme clear
                // (a move announces the PMT once more).
                dec::Keys keys;
                const dec::Decrypted d = dec::Decrypt(run.output, keys);
                dec::ExpectSameAsSource(WithoutPid(source, kPmtPid), WithoutPid(d.bytes, kPmtPid), {0});
                if (kind == Kind::kTimeRotated) {
                    for (const tsb::Packet& p : tsb::Split(run.output)) {
                        if (p.pid() == kOwnVideoPid || p.pid() == kOwnAudioPid) {
                            EXPECT_NE(p.tsc(), 0);
                        }
                    }
                }
            }
        }
    }
}

TEST_F(ProtectionTablesTest, WhatWaitsGoesOutAtTheEndOfTheInput) {
    // Programme 2's PMT never comes: the input ends within the second the tables would wait.
    Writer w;
    w.Pat({{1, kPmtPid}, {2, kOtherPmtPid}})
        .Section(kPmtPid, tsb::PmtSection(1, kOwnVideoPid, {{0x1B, kOwnVideoPid}}))
        .Es(0x20)
        .Es(kOwnVideoPid)
        .Es(0x21);
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        const Encrypted run = Encrypt(kind, w.bytes(), kRightsIssuer, 188);
        EXPECT_EQ(run.end, ZPR_ERROR_END_OF_STREAM);
        // PAT, PMT, CAT, rights-URL table, (KSM,) then the three packets in their order, on PIDs
        // the tables avoided since they were seen.
        std::vector<ZPR_UInt16> pids;
        for (const tsb::Packet& p : tsb::Split(run.output)) pids.push_back(p.pid());
        const std::vector<ZPR_UInt16> expected =
            kind == Kind::kTimeRotated
                ? std::vector<ZPR_UInt16>{0, kPmtPid, 1, 0x23, 0x22, 0x20, kOwnVideoPid, 0x21}
                : std::vector<ZPR_UInt16>{0, kPmtPid, 1, 0x22, 0x20, kOwnVideoPid, 0x21};
        EXPECT_EQ(pids, expected);
        ExpectNoTableOnASourcePid(w.bytes(), run.output);
    }
}

}  // namespace
