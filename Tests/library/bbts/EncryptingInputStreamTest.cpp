/*
 * Tests the encrypting stream from its output: packet order and inserted PIDs, PCR-driven key
 * rotation, which packets are scrambled, the Read and interface contract, refusals at creation and
 * reset, PID conflicts with the input, and agreement with an independent Python implementation.
 * StreamWriter builds synthetic streams with per-PID continuity counters; enc::Encrypt protects
 * them, and FollowProtectedStream or ExpectRoundTrip (which decrypts with the decrypting stream)
 * checks the result. Each fixture holds a RepeatableRandom, so keys and IVs repeat between runs.
 * The last section pins SHA-1 traces of both streams over recorded fixtures, for every AES path,
 * against kPinnedCases.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "DecryptTestSupport.h"
#include "EncryptTestSupport.h"
#include "PinnedStreamTraces.h"
#include "QelNotice.h"
#include "QelStreamFilter.h"

namespace {

using enc::Bytes;
using enc::Key;
using enc::Options;
using tsb::EsOptions;

constexpr ZPR_UInt16 kPmtPid = 0x100;
constexpr ZPR_UInt16 kVideoPid = 0x101;
constexpr ZPR_UInt16 kAudioPid = 0x102;
// The lowest PID the stream takes for its own tables in these tests: the KSM gets 32 and the
// rights-URL table 33 when neither is in use.
constexpr ZPR_UInt16 kFirstFreePid = 32;
constexpr std::uint64_t kTicksPerSecond = 90000;  // PCR base units

// Appends packets with per-PID continuity counters.
class StreamWriter : public tsb::PacketWriter<StreamWriter> {
public:
    // By default the PAT has one programme, 1, whose PMT is on kPmtPid.
    StreamWriter& Pat(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programmes = {{1, kPmtPid}}) {
        return Section(0, tsb::PatSection(programmes));
    }
    // By default the PMT lists video and audio, carries the PCR on the video PID and has no
    // programme info.
    StreamWriter& Pmt(std::uint16_t pcr_pid = kVideoPid,
                      const std::vector<tsb::EsEntry>& streams = {{0x1B, kVideoPid}, {0x0F, kAudioPid}},
                      const Bytes& program_info = {}, std::uint16_t pmt_pid = kPmtPid) {
        return Section(pmt_pid, tsb::PmtSection(1, pcr_pid, streams, program_info));
    }
    StreamWriter& Pcr(double seconds, bool discontinuity = false, bool adaptation_only = false) {
        EsOptions o;
        // Seconds become PCR base ticks: 1.5 s gives 135000.
        o.pcr_base = static_cast<std::uint64_t>(seconds * kTicksPerSecond);
        o.discontinuity = discontinuity;
        o.adaptation_only = adaptation_only;
        o.payload_size = 100;
        // A PCR always goes on the video PID, so video packets are where tests expect rotations.
        return Es(kVideoPid, o);
    }
};

std::vector<ZPR_UInt16> Pids(const Bytes& output) {
    std::vector<ZPR_UInt16> pids;
    for (const tsb::Packet& p : tsb::Split(output)) pids.push_back(p.pid());
    return pids;
}

// Returns packets.size() when the PID is absent, so callers can use it both as "not found" and as
// a loop end.
std::size_t IndexOf(const std::vector<tsb::Packet>& packets, ZPR_UInt16 pid, std::size_t from = 0) {
    for (std::size_t i = from; i < packets.size(); ++i) {
        if (packets[i].pid() == pid) return i;
    }
    return packets.size();
}

// Builds the private data the stream is expected to put in its CA descriptor. middle is the part
// of the content id between the P or S letter and '@', as the tests pass it ("stream.one",
// "other"), and it is left out when empty. A 2,0 entry marks single key layer, and the final 3,1,1
// is always present.
Bytes MarlinPrivateData(const std::string& middle, bool single_key_layer) {
    Bytes data;
    if (!middle.empty()) {
        data.push_back(1);
        data.push_back(static_cast<std::uint8_t>(middle.size()));
        for (char c : middle) data.push_back(static_cast<std::uint8_t>(c));
    }
    if (single_key_layer) {
        data.push_back(2);
        data.push_back(0);
    }
    for (std::uint8_t b : {3, 1, 1}) data.push_back(b);
    return data;
}

class EncryptingInputStreamTest : public ::testing::Test {
protected:
    // Installed for each test, so every test starts from the same random sequence.
    enc::RepeatableRandom random_;
};

// ---------------------------------------------------------------------------------------------
// Output order, signalling and PIDs

struct OrderCase {
    // expected uses placeholder PIDs that the test maps to the allocated PIDs before comparing.
    const char* name;
    bool with_urls;
    std::vector<ZPR_UInt16> expected;  // 0xFFFE stands for the KSM PID, 0xFFFD for the URL table PID
};

TEST_F(EncryptingInputStreamTest, EachPmtIsFollowedByItsSectionsInOrder) {
    constexpr ZPR_UInt16 K = 0xFFFE, R = 0xFFFD;
    const OrderCase cases[] = {
        {"no URLs: PMT then KSM", false, {0, kPmtPid, K, kVideoPid, kAudioPid, 0, kPmtPid, K, kVideoPid}},
        {"URLs: PMT, CAT, URL table, KSM",
         true,
         {0, kPmtPid, 1, R, K, kVideoPid, kAudioPid, 0, kPmtPid, 1, R, K, kVideoPid}},
    };
    // Two groups: PAT, PMT, video, audio, then PAT, PMT, video.
    const Bytes source = StreamWriter().Pat().Pmt().Es(kVideoPid).Es(kAudioPid).Pat().Pmt().Es(kVideoPid).bytes();
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        if (c.with_urls) {
            o.rights_issuer_url = "https://ri.example/";
            o.preview_rights_url = "https://preview.example/x";
        }
        const Bytes output = enc::Encrypt(source, o);
        const auto packets = tsb::Split(output);
        const ZPR_UInt16 ksm_pid = kFirstFreePid;
        const ZPR_UInt16 url_pid = kFirstFreePid + 1;
        std::vector<ZPR_UInt16> expected = c.expected;
        // Maps the placeholders to 32 and 33, the PIDs the stream takes when nothing in the input
        // uses them.
        for (ZPR_UInt16& pid : expected) pid = pid == K ? ksm_pid : (pid == R ? url_pid : pid);
        ASSERT_EQ(Pids(output), expected);

        // Checks both PMTs: each carries exactly one CA descriptor naming the KSM PID, with the
        // default id's private data, and has a correct CRC.
        for (std::size_t at : {IndexOf(packets, kPmtPid), IndexOf(packets, kPmtPid, IndexOf(packets, kPmtPid) + 1)}) {
            const enc::Pmt pmt = enc::ReadPmt(tsb::SectionAt(packets, at));
            EXPECT_TRUE(pmt.crc_ok);
            ASSERT_EQ(pmt.program_info.size(), 1u);
            const enc::Descriptor& ca = pmt.program_info[0];
            EXPECT_EQ(ca.tag, 9);
            EXPECT_EQ(ca.ca_system_id(), 0x4AF4);
            EXPECT_EQ(ca.ca_pid(), ksm_pid);
            EXPECT_EQ(ca.private_data(), MarlinPrivateData("stream.one", false));
        }
        if (c.with_urls) {
            // Every CAT the stream inserts must hold only its own descriptor, because the source
            // has no CAT here.
            for (std::size_t at = IndexOf(packets, 1); at < packets.size(); at = IndexOf(packets, 1, at + 1)) {
                const Bytes cat = tsb::SectionAt(packets, at);
                EXPECT_EQ(cat[0], 0x01);
                EXPECT_EQ(tsb::Crc32(cat.data(), cat.size()), 0u);
                const auto descriptors = enc::ReadDescriptors(Bytes(cat.begin() + 8, cat.end() - 4));
                ASSERT_EQ(descriptors.size(), 1u) << "the CAT must hold exactly one descriptor each time";
                EXPECT_EQ(descriptors[0].ca_system_id(), 0x4AF4);
                EXPECT_EQ(descriptors[0].ca_pid(), url_pid);
                EXPECT_EQ(descriptors[0].private_data(), Bytes({3, 1, 1}));
            }
            const Bytes table = tsb::SectionAt(packets, IndexOf(packets, url_pid));
            // The table's header, then each URL as a type byte, a length byte (19 for the issuer
            // URL) and its text. section_length is patched afterwards to the size after the 3-byte
            // header.
            Bytes expected_table = {0x82, 0x70, 0x00, 2, 19};
            const std::string ri = "https://ri.example/", pv = "https://preview.example/x";
            expected_table.insert(expected_table.end(), ri.begin(), ri.end());
            expected_table.insert(expected_table.end(), {4, static_cast<std::uint8_t>(pv.size())});
            expected_table.insert(expected_table.end(), pv.begin(), pv.end());
            expected_table[2] = static_cast<std::uint8_t>(expected_table.size() - 3);
            EXPECT_EQ(table, expected_table);
        }
        // Each inserted table counts its own packets.
        std::vector<int> ksm_counters;
        for (const tsb::Packet& p : packets) {
            if (p.pid() == ksm_pid) ksm_counters.push_back(p.cc());
        }
        // KSM packets count from 0 on their own PID, independently of the input's counters.
        EXPECT_EQ(ksm_counters, (std::vector<int>{0, 1}));

        const enc::Ksm first = enc::ReadKsm(tsb::SectionAt(packets, IndexOf(packets, ksm_pid)), enc::kDrmKey);
        EXPECT_EQ(first.table_id, 0x80);
        EXPECT_FALSE(first.odd);
        // The expected extension bytes match the hex digits after '@' in kContentId.
        EXPECT_EQ(first.cid_extension, Bytes({0x00, 0x00, 0x30, 0x39}));
        std::vector<ZPR_UInt16> inserted = {ksm_pid};
        if (c.with_urls) inserted.insert(inserted.end(), {1, url_pid});
        const enc::Follow f = enc::FollowProtectedStream(source, output, enc::kDrmKey, ksm_pid, inserted, {0, kPmtPid});
        // The three elementary-stream packets are the only scrambled ones. All of them are even
        // (tsc 2), because the default 10-second period never ends here.
        EXPECT_EQ(f.scrambled, 3);
        for (const tsb::Packet& p : packets) {
            if (p.pid() == kVideoPid || p.pid() == kAudioPid) {
                EXPECT_EQ(p.tsc(), 2);
            }
        }
    }
}

TEST_F(EncryptingInputStreamTest, KsmAndUrlTablePidsAvoidPidsKnownAtTheFirstPmtAndMoveOffLaterOnes) {
    // PIDs 32, 33 and 35 are seen before the PMT; the PMT's own stream uses 34.
    const Bytes source = StreamWriter()
                             .Es(32)
                             .Es(33)
                             .Es(35)
                             .Pat()
                             .Pmt(34, {{0x1B, 34}, {0x0F, kAudioPid}})
                             .Es(34)
                             .Es(37)
                             .bytes();
    Options o;
    o.silent_rights_url = "https://silent.example/";
    const Bytes output = enc::Encrypt(source, o);
    const auto packets = tsb::Split(output);
    // 37, first seen after the allocation, takes the rights-URL table's PID: the table moves to
    // 38, announced by a CAT before the input's packet, which passes as it is.
    EXPECT_EQ(Pids(output), (std::vector<ZPR_UInt16>{32, 33, 35, 0, kPmtPid, 1, 37, 36, 34, 1, 38, 37}));
    const enc::Pmt pmt = enc::ReadPmt(tsb::SectionAt(packets, IndexOf(packets, kPmtPid)));
    ASSERT_EQ(pmt.program_info.size(), 1u);
    EXPECT_EQ(pmt.program_info[0].ca_pid(), 36);
    // The third-last packet is the second CAT, the one announcing the move to 38.
    const Bytes cat = tsb::SectionAt(packets, packets.size() - 3);
    EXPECT_EQ(enc::ReadDescriptors(Bytes(cat.begin() + 8, cat.end() - 4)).back().ca_pid(), 38);
    // The input's packet on 37 is last, and it is passed byte for byte.
    EXPECT_EQ(packets.back().bytes, tsb::Split(source).back().bytes);
}

// ---------------------------------------------------------------------------------------------
// Crypto periods

struct Pcr {
    // Each Pcr becomes one PCR packet on video followed by one audio packet. adaptation_only gives
    // a packet with no payload, which stays clear.
    double seconds;
    bool discontinuity = false;
    bool adaptation_only = false;
};

struct TimerCase {
    const char* name;
    ZPR_UInt32 period;
    std::vector<Pcr> pcrs;
    // The expected rotations are indexes into pcrs, not packet indexes.
    std::vector<std::size_t> rotations;  // indexes into pcrs of the packets that end a period
};

TEST_F(EncryptingInputStreamTest, PcrDrivesCryptoPeriodsInSinglePrecision) {
    // Rotation happens only when the elapsed time is strictly above the period, measured from the
    // last rotation. With period 2 and PCRs 0, 2.5, 4.0, 4.5 and 5.0, it rotates at 2.5 (index 1);
    // 4.5 is exactly 2 later and does not rotate; 5.0 is 2.5 later and does (index 4). The PCR
    // base wraps at 2^33 ticks, about 95443.7 s, so from 95440 the PCR 1.0 is about 4.7 s later
    // and 1.5 about 5.2 s, which ends a 5-second period.
    const TimerCase cases[] = {
        {"a difference equal to the period does not rotate", 2, {{0}, {2.0}, {2.5}}, {2}},
        {"the first difference above the period rotates", 2, {{0}, {2.5}}, {1}},
        {"periods are measured from the last rotation", 2, {{0}, {2.5}, {4.0}, {4.5}, {5.0}}, {1, 4}},
        {"a wrapped PCR moves the reference back", 5, {{95440.0}, {1.0}, {1.5}}, {2}},
        {"a discontinuity starts from the new PCR", 2, {{0}, {10.0, true}, {11.5}, {12.5}}, {3}},
        {"an adaptation-field-only packet drives the timer", 2, {{0}, {1.0}, {2.5, false, true}, {3.0}}, {2}},
        {"no rotation within the period", 10, {{0}, {5.0}, {9.5}}, {}},
        {"a restart between the reference and the last PCR keeps the time run", 10,
         {{0}, {5.0}, {9.0}, {3.0}, {4.0}, {4.5}}, {5}},
        {"a restart below the reference keeps the time run", 10, {{100}, {104}, {108}, {2}, {3.5}, {4.5}}, {5}},
        {"a forward jump beyond the period keeps the time run", 5, {{0}, {3.0}, {1000}, {1002.5}}, {3}},
        {"a discontinuity keeps the time run", 2, {{0}, {1.5}, {50.0, true}, {50.6}}, {3}},
        {"a wrap within a plausible gap is continuous", 5, {{95440.0}, {95443.0}, {1.0}, {1.5}}, {3}},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        w.Pat().Pmt();
        for (const Pcr& pcr : c.pcrs) w.Pcr(pcr.seconds, pcr.discontinuity, pcr.adaptation_only).Es(kAudioPid);
        Options o;
        o.crypto_period = c.period;
        const Bytes output = enc::Encrypt(w.bytes(), o);
        const auto packets = tsb::Split(output);

        // Walk the output: after the PMT's KSM, every further KSM must directly follow the PCR
        // packet that ended the period; that packet still has the old parity.
        std::vector<std::size_t> rotations;
        std::size_t pcr_index = 0;
        // Starts even (tsc 2), and each rotation KSM flips it.
        int parity = 2;
        bool first_ksm_seen = false;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const tsb::Packet& p = packets[i];
            if (p.pid() == kFirstFreePid) {
                // The KSM that follows the PMT starts the stream's keys and does not count as a
                // rotation.
                if (!first_ksm_seen) {
                    first_ksm_seen = true;
                    continue;
                }
                ASSERT_GT(i, 0u);
                ASSERT_EQ(packets[i - 1].pid(), kVideoPid) << "a rotation KSM must follow the PCR packet";
                // pcr_index has already moved past the PCR packet that ended the period, hence the
                // minus one.
                rotations.push_back(pcr_index - 1);
                parity = parity == 2 ? 3 : 2;
                const enc::Ksm k = enc::ReadKsm(tsb::SectionAt(packets, i), enc::kDrmKey);
                EXPECT_EQ(k.odd, parity == 3);
                // An odd KSM uses table_id 0x81 and an even one 0x80.
                EXPECT_EQ(k.table_id, parity == 3 ? 0x81 : 0x80);
                continue;
            }
            if (p.pid() == kVideoPid) {
                const bool adaptation_only = c.pcrs[pcr_index].adaptation_only;
                // Adaptation-only PCR packets have no payload to scramble, so they stay tsc 0.
                EXPECT_EQ(p.tsc(), adaptation_only ? 0 : parity) << "PCR packet " << pcr_index;
                ++pcr_index;
            } else if (p.pid() == kAudioPid) {
                EXPECT_EQ(p.tsc(), parity);
            }
        }
        EXPECT_EQ(rotations, c.rotations);
        enc::FollowProtectedStream(w.bytes(), output, enc::kDrmKey, kFirstFreePid, {}, {0, kPmtPid});
    }
}

TEST_F(EncryptingInputStreamTest, RotationHandsOverTheAnnouncedNextKey) {
    // With a 1-second period, each of 1.5, 3.0 and 4.5 is 1.5 s after the last rotation. That
    // gives three rotations plus the PMT's KSM.
    const Bytes source = StreamWriter().Pat().Pmt().Pcr(0).Pcr(1.5).Pcr(3.0).Es(kAudioPid).Pcr(4.5).bytes();
    Options o;
    o.crypto_period = 1;
    const Bytes output = enc::Encrypt(source, o);
    const enc::Follow f =
        enc::FollowProtectedStream(source, output, enc::kDrmKey, kFirstFreePid, {}, {0, kPmtPid});
    ASSERT_EQ(f.ksm_list.size(), 4u);
    for (std::size_t i = 1; i < f.ksm_list.size(); ++i) {
        // Each rotation switches to the key and IV that the previous KSM announced as next, and
        // announces a new next key.
        EXPECT_EQ(f.ksm_list[i].key, f.ksm_list[i - 1].next_key);
        EXPECT_EQ(f.ksm_list[i].iv, f.ksm_list[i - 1].next_iv);
        EXPECT_NE(f.ksm_list[i].next_key, f.ksm_list[i].key);
        EXPECT_NE(f.ksm_list[i].odd, f.ksm_list[i - 1].odd);
    }
}

TEST_F(EncryptingInputStreamTest, FixedIvServesEveryPeriod) {
    const Bytes source = StreamWriter().Pat().Pmt().Pcr(0).Pcr(1.5).Es(kAudioPid).bytes();
    Options o;
    o.crypto_period = 1;
    o.iv = Key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes output = enc::Encrypt(source, o);
    const enc::Follow f =
        enc::FollowProtectedStream(source, output, enc::kDrmKey, kFirstFreePid, {}, {0, kPmtPid});
    ASSERT_EQ(f.ksm_list.size(), 2u);
    for (const enc::Ksm& k : f.ksm_list) {
        // A fixed IV is used for both the current and the next period, while the keys still
        // change.
        EXPECT_EQ(k.iv, *o.iv);
        EXPECT_EQ(k.next_iv, *o.iv);
    }
    EXPECT_NE(f.ksm_list[0].key, f.ksm_list[1].key);
}

// ---------------------------------------------------------------------------------------------
// Which packets are encrypted

TEST_F(EncryptingInputStreamTest, SkipPusiLeavesUnitStartsClear) {
    EsOptions start;
    start.pusi = true;
    const Bytes source =
        StreamWriter().Pat().Pmt().Es(kVideoPid, start).Es(kVideoPid).Es(kAudioPid, start).Es(kAudioPid).bytes();
    for (ZPR_Int32 skip : {0, 1}) {
        SCOPED_TRACE(skip);
        Options o;
        o.skip_pusi = skip;
        const Bytes output = enc::Encrypt(source, o);
        for (const tsb::Packet& p : tsb::Split(output)) {
            if (p.pid() != kVideoPid && p.pid() != kAudioPid) continue;
            // With skip_pusi, packets with PUSI set stay clear and every other media packet is
            // even; without it, every media packet is even.
            EXPECT_EQ(p.tsc(), p.pusi() && skip ? 0 : 2);
        }
        enc::FollowProtectedStream(source, output, enc::kDrmKey, kFirstFreePid, {}, {0, kPmtPid});
    }
}

TEST_F(EncryptingInputStreamTest, OnlyTheFirstProgrammeAfterItsPmtIsEncrypted) {
    const Bytes cat = tsb::LongSection(0x01, 0xFFFF, {0x09, 0x04, 0x0B, 0x00, 0xE1, 0x23});
    // Media and a CAT before any PAT, then a PAT with programme 0 and two programmes. A video
    // packet comes between the PAT and programme 1's PMT, and programme 2's PMT arrives first.
    const Bytes source = StreamWriter()
                             .Es(kVideoPid)
                             .Es(kAudioPid)
                             .Section(1, cat)
                             .Pat({{0, 0x10}, {1, kPmtPid}, {2, 0x200}})
                             .Es(kVideoPid)
                             .Section(0x200, tsb::PmtSection(2, 0x201, {{0x02, 0x201}, {0x03, 0x202}}))
                             .Pmt()
                             .Es(0x201)
                             .Es(0x202)
                             .Es(kAudioPid)
                             .Es(0x1FFF)
                             .bytes();
    const Bytes output = enc::Encrypt(source, Options{});
    const auto in = tsb::Split(source);
    const auto out = tsb::Split(output);
    // Only one PID is added, the KSM after kPmtPid; no CAT is inserted since no URL is set.
    EXPECT_EQ(Pids(output), (std::vector<ZPR_UInt16>{kVideoPid, kAudioPid, 1, 0, kVideoPid, 0x200, kPmtPid,
                                                     kFirstFreePid, 0x201, 0x202, kAudioPid, 0x1FFF}));
    // Everything before programme 1's PMT passes unchanged, including the video packet after the
    // PAT and programme 2's PMT.
    for (std::size_t i : {0, 1, 2, 4, 5}) {
        EXPECT_EQ(out[i].bytes, in[i].bytes) << "packet " << i;
    }
    // Output indexes run one ahead of input after the inserted KSM. Programme 2's streams and the
    // null packet pass unchanged, while the audio of programme 1 at index 10 is scrambled.
    for (std::size_t i : {8, 9, 11}) EXPECT_EQ(out[i].bytes, in[i - 1].bytes) << "packet " << i;
    EXPECT_EQ(out[10].tsc(), 2);
}

TEST_F(EncryptingInputStreamTest, SingleKeyLayerUsesTheDrmKeyForTheWholeStream) {
    const Bytes source = StreamWriter().Pat().Pmt().Pcr(0).Pcr(1.5).Es(kAudioPid).Pcr(3.0).bytes();
    Options o;
    o.crypto_period = 1;
    o.single_key_layer = 1;
    tsb::Source input(source);
    ZPR_Ref<ZPR_InputStream> stream;
    ASSERT_EQ(enc::CreateStream(input, o, &stream), 0);
    // In single-key-layer mode the stream refuses a DRM reset.
    EXPECT_EQ(QEL_DrmResetter_ResetDrm(stream.get(), enc::kContentId, enc::kDrmKey.data()), ZPR_ERROR_INVALID_STATE);
    const Bytes output = tsb::ReadAll(stream.get());
    const auto packets = tsb::Split(output);

    const enc::Follow f =
        enc::FollowProtectedStream(source, output, enc::kDrmKey, kFirstFreePid, {}, {0, kPmtPid});
    // The KSM is still sent at every period end, but it never changes.
    ASSERT_EQ(f.ksm_list.size(), 3u);
    for (const enc::Ksm& k : f.ksm_list) {
        EXPECT_EQ(k.bytes, f.ksm_list[0].bytes);
        EXPECT_EQ(k.table_id, 0x80);
        EXPECT_EQ(k.key, enc::kDrmKey);
        EXPECT_EQ(k.next_key, enc::kDrmKey);
        // The IV is all zeros in this mode.
        EXPECT_EQ(k.iv, Key{});
    }
    // The three PCR packets and the audio packet are scrambled.
    EXPECT_EQ(f.scrambled, 4);
    const enc::Pmt pmt = enc::ReadPmt(tsb::SectionAt(packets, IndexOf(packets, kPmtPid)));
    ASSERT_EQ(pmt.program_info.size(), 1u);
    EXPECT_EQ(pmt.program_info[0].private_data(), MarlinPrivateData("stream.one", true));
    EXPECT_EQ(random_.requests(), 0) << "single-key-layer mode draws no random keys";
}

// ---------------------------------------------------------------------------------------------
// The stream's contract

TEST_F(EncryptingInputStreamTest, OutputDoesNotDependOnReadSizes) {
    StreamWriter w;
    w.Pat().Pmt();
    // Twelve PCRs 0.75 s apart with a 1-second period give several rotations across the run, with
    // reads cutting packets at different places.
    for (int i = 0; i < 12; ++i) w.Pcr(i * 0.75).Es(kAudioPid);
    Options o;
    o.crypto_period = 1;
    o.rights_issuer_url = "https://ri.example/";
    std::vector<Bytes> outputs;
    for (ZPR_Size chunk : {1u, 7u, 188u, 1000u, 4096u, 1u << 20}) {
        // Each run gets its own RepeatableRandom with the default seed, replacing the fixture's
        // hook, so every run draws the same keys.
        enc::RepeatableRandom same_keys;
        ZPR_Result last = 0;
        outputs.push_back(enc::Encrypt(w.bytes(), o, chunk, &last));
        EXPECT_EQ(last, ZPR_ERROR_END_OF_STREAM);
    }
    for (const Bytes& out : outputs) {
        EXPECT_EQ(out, outputs[0]);
    }
    EXPECT_EQ(outputs[0].size() % tsb::kPacketSize, 0u);
}

TEST_F(EncryptingInputStreamTest, ReadsEndOnceAndFacesAnswerTheirIds) {
    const Bytes source = StreamWriter().Pat().Pmt().Es(kVideoPid).bytes();
    tsb::Source input(source);
    ZPR_Ref<ZPR_InputStream> stream;
    ASSERT_EQ(enc::CreateStream(input, Options{}, &stream), 0);

    ZPR_UInt8 buffer[1000];
    ZPR_Size got = 99;
    // A zero-size Read succeeds with 0 bytes before the end.
    EXPECT_EQ(stream->Read(buffer, 0, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &got), 0);
    // PAT, PMT, KSM and one video packet: four packets, 752 bytes.
    EXPECT_EQ(got, 4u * 188);
    EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &got), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(got, 0u);
    // Once the end is reached, even a zero-size Read reports it.
    EXPECT_EQ(stream->Read(buffer, 0, &got), ZPR_ERROR_END_OF_STREAM);

    ZPR_UInt64 value = 7;
    EXPECT_EQ(stream->Seek(0), ZPR_FAILURE);
    EXPECT_EQ(stream->Tell(&value), 0);
    EXPECT_EQ(value, 0u);
    value = 7;
    EXPECT_EQ(stream->GetSize(&value), 0);
    EXPECT_EQ(value, 0u);
    value = 7;
    EXPECT_EQ(stream->GetAvailable(&value), 0);
    EXPECT_EQ(value, 0u);

    // Every face must answer each id exactly as the stream does. {6,1} and the version-2 id {34,2}
    // must be refused by every face.
    const ZPR_InterfaceId ids[] = {{1, 1}, {5, 1}, {2, 1}, {32, 1}, {34, 1}, {6, 1}, {34, 2}, {3, 1}};
    ZPR_Interface* faces[] = {stream.get(), ZPR_GetInterface<ZPR_RefCounted>(stream.get()),
                              ZPR_GetInterface<QEL_StreamFilter>(stream.get()),
                              ZPR_GetInterface<QEL_DrmResetter>(stream.get())};
    for (ZPR_Interface* face : faces) {
        ASSERT_NE(face, nullptr);
        for (const ZPR_InterfaceId& id : ids) {
            EXPECT_EQ(face->GetInterface(&id), stream->GetInterface(&id)) << id.id;
        }
        EXPECT_EQ(face->GetInterface(&ids[6]), nullptr);
        EXPECT_EQ(face->GetInterface(&ids[5]), nullptr);
    }
    EXPECT_EQ(stream->GetInterface(&ids[0]), stream.get());
}

struct CreateCase {
    const char* name;
    Options options;
    Bytes source;
    ZPR_Result expected;
};

TEST_F(EncryptingInputStreamTest, CreationRefusals) {
    const Bytes good = StreamWriter().Pat().Pmt().Es(kVideoPid).bytes();
    auto with = [](auto change) {
        Options o;
        change(o);
        return o;
    };
    // Every refusal comes from creation and leaves the stream null. Valid crypto periods lie
    // between 1 and 120, and a service id cannot be combined with single key layer.
    const CreateCase cases[] = {
        {"crypto period 0", with([](Options& o) { o.crypto_period = 0; }), good, ZPR_ERROR_INVALID_PARAMETERS},
        {"crypto period 121", with([](Options& o) { o.crypto_period = 121; }), good, ZPR_ERROR_INVALID_PARAMETERS},
        {"malformed content id", with([](Options& o) { o.content_id = "cid:marlin#Xa@00000001"; }), good,
         QEL_ERROR_INVALID_CONTENT_ID},
        {"service id with single key layer",
         with([](Options& o) {
             o.content_id = "cid:marlin#Sa@00000001";
             o.single_key_layer = 1;
         }),
         good, QEL_ERROR_INVALID_CONTENT_ID},
        {"protection other than BBTS 2.0", with([](Options& o) { o.protection = 4; }), good,
         ZPR_ERROR_NOT_IMPLEMENTED},
        {"URL too long for its TLV",
         with([](Options& o) {
             static const std::string long_url(255, 'u');
             o.rights_issuer_url = long_url.c_str();
         }),
         good, ZPR_ERROR_NOT_ENOUGH_SPACE},
        {"bad access criteria", with([](Options& o) { o.access_criteria = {0, 2, 0x10, 1, 0xAA}; }), good,
         QEL_ERROR_INVALID_SIZE},
        {"empty source", Options{}, {}, ZPR_ERROR_END_OF_STREAM},
        {"PAT without programme", Options{},
         StreamWriter().Section(0, tsb::PatSection({{0, 0x10}})).bytes(), QEL_ERROR_NO_PROGRAM},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        tsb::Source input(c.source);
        ZPR_Ref<ZPR_InputStream> stream;
        EXPECT_EQ(enc::CreateStream(input, c.options, &stream), c.expected);
        EXPECT_FALSE(stream);
    }
}

TEST_F(EncryptingInputStreamTest, RandomSourceFailuresReachTheCaller) {
    const Bytes source = StreamWriter().Pat().Pmt().Pcr(0).Pcr(2).Es(kAudioPid).bytes();
    {
        // The first request fails, so creation itself fails with RANDOM_UNAVAILABLE.
        random_.FailAfter(0);
        tsb::Source input(source);
        ZPR_Ref<ZPR_InputStream> stream;
        EXPECT_EQ(enc::CreateStream(input, Options{}, &stream), QEL_ERROR_RANDOM_UNAVAILABLE);
        EXPECT_FALSE(stream);
    }
    {
        // Creation draws the first two keys and IVs; the rotation's draw fails.
        random_.FailAfter(4);
        tsb::Source input(source);
        ZPR_Ref<ZPR_InputStream> stream;
        Options o;
        o.crypto_period = 1;
        ASSERT_EQ(enc::CreateStream(input, o, &stream), 0);
        ZPR_Result last = 0;
        const Bytes output = tsb::ReadAll(stream.get(), 188, &last);
        // The failure reaches the caller as the result of a Read, not at creation.
        EXPECT_EQ(last, QEL_ERROR_RANDOM_UNAVAILABLE);
        // Output stops after PAT, PMT, KSM, the PCR-0 packet and the PCR-2 packet. The PCR-2
        // packet ends the period and is still written before the rotation's draw fails.
        EXPECT_EQ(Pids(output), (std::vector<ZPR_UInt16>{0, kPmtPid, kFirstFreePid, kVideoPid, kVideoPid}));
    }
}

// ---------------------------------------------------------------------------------------------
// DRM resets

// Encrypts `source`, reading `before` packets, then applying `reset`, then reading the rest.
template <class Reset>
Bytes EncryptWithReset(const Bytes& source, std::size_t before, Reset reset, const Options& o = {}) {
    // Uses its own random hook with the default seed, so runs with and without a reset draw
    // identical keys.
    enc::RepeatableRandom keys;
    tsb::Source input(source);
    ZPR_Ref<ZPR_InputStream> stream;
    EXPECT_EQ(enc::CreateStream(input, o, &stream), 0);
    Bytes head(before * tsb::kPacketSize);
    ZPR_Size got = 0;
    // The first Read must return exactly before packets, so the reset falls between two known
    // packets.
    EXPECT_EQ(stream->Read(head.data(), static_cast<ZPR_Size>(head.size()), &got), 0);
    EXPECT_EQ(got, head.size());
    reset(stream.get());
    Bytes tail = tsb::ReadAll(stream.get());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(EncryptingInputStreamTest, ResetDrmRekeysTheNextKsmAndKeepsTrafficKeys) {
    const Bytes source = StreamWriter().Pat().Pmt().Es(kVideoPid).Pat().Pmt().Es(kVideoPid).bytes();
    Options o;
    o.access_criteria = {0, 1, 0x21, 2, 0xAB, 0xCD};
    const Key new_key = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
    // Resets after the first group's four packets, so the second group's PMT and KSM carry the new
    // id and key.
    const Bytes output = EncryptWithReset(
        source, 4,
        [&](ZPR_InputStream* s) {
            EXPECT_EQ(QEL_DrmResetter_ResetDrm(s, "cid:marlin#Pother@cafe0001", new_key.data()), 0);
        },
        o);
    const auto packets = tsb::Split(output);
    ASSERT_EQ(Pids(output), (std::vector<ZPR_UInt16>{0, kPmtPid, kFirstFreePid, kVideoPid, 0, kPmtPid,
                                                     kFirstFreePid, kVideoPid}));
    const enc::Ksm before = enc::ReadKsm(tsb::SectionAt(packets, 2), enc::kDrmKey);
    const enc::Ksm after = enc::ReadKsm(tsb::SectionAt(packets, 6), new_key);
    // A new content id gives the next KSM another table_id while keeping the same parity and
    // traffic keys, so decryption carries on under the same keys.
    EXPECT_NE(after.table_id, before.table_id);
    EXPECT_EQ(after.odd, before.odd);
    EXPECT_EQ(after.key, before.key);
    EXPECT_EQ(after.next_key, before.next_key);
    EXPECT_EQ(after.iv, before.iv);
    // The extension is taken from the hex digits after '@' in the new id ("cafe0001").
    EXPECT_EQ(after.cid_extension, Bytes({0xCA, 0xFE, 0x00, 0x01}));
    EXPECT_TRUE(after.flags & 0x0100) << "access criteria are kept";
    // The 6 criteria bytes end 17 bytes before the end of the KSM.
    EXPECT_EQ(Bytes(after.bytes.end() - 23, after.bytes.end() - 17), o.access_criteria);
    const enc::Pmt pmt = enc::ReadPmt(tsb::SectionAt(packets, 5));
    ASSERT_EQ(pmt.program_info.size(), 1u);
    EXPECT_EQ(pmt.program_info[0].private_data(), MarlinPrivateData("other", false));
    // The traffic keys are unchanged, so packet 7 keeps the parity of packet 3.
    EXPECT_EQ(packets[7].tsc(), packets[3].tsc());
}

struct ResetCase {
    const char* name;
    const char* content_id;
    Bytes access_criteria;
    ZPR_Size access_criteria_size;  // 0xFFFFFFFF with no bytes removes the criteria
    ZPR_Result expected;
    // -1 marks a failing case, where the flags are never read.
    int expected_flags;  // programme/service/access-criteria bits of the next KSM
};

TEST_F(EncryptingInputStreamTest, ResetDrmVariantsAndFailedResetsChangeNothing) {
    const Bytes source = StreamWriter().Pat().Pmt().Es(kVideoPid).Pat().Pmt().Es(kVideoPid).bytes();
    Options o;
    o.access_criteria = {0, 1, 0x21, 1, 0x55};
    // With a null pointer, size 0 keeps the criteria and 0xFFFFFFFF removes them; 7 bytes replace
    // them. A malformed id or criteria refuse the reset.
    const ResetCase cases[] = {
        {"keep criteria", "cid:marlin#Pa@00000001", {}, 0, 0, 0x0102},
        {"remove criteria", "cid:marlin#Pa@00000001", {}, 0xFFFFFFFFu, 0, 0x0002},
        {"replace criteria", "cid:marlin#Pa@00000001", {0, 2, 1, 0, 2, 1, 7}, 7, 0, 0x0102},
        {"switch to a service id", "cid:marlin#Sa@00000001", {}, 0, 0, 0x0101},
        {"malformed id", "cid:marlin#Pa@0000000", {}, 0, QEL_ERROR_INVALID_CONTENT_ID, -1},
        {"malformed criteria", "cid:marlin#Pa@00000001", {0, 2, 1, 0}, 4, QEL_ERROR_INVALID_SIZE, -1},
    };
    // Baseline with no reset, drawn from the same seed, used to prove that a refused reset changes
    // no output byte.
    const Bytes untouched = EncryptWithReset(source, 4, [](ZPR_InputStream*) {}, o);
    const Key new_key = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes output = EncryptWithReset(
            source, 4,
            [&](ZPR_InputStream* s) {
                EXPECT_EQ(QEL_DrmResetter_ResetDrmEx(s, c.content_id, new_key.data(),
                                                     c.access_criteria.empty() ? nullptr : c.access_criteria.data(),
                                                     c.access_criteria_size),
                          c.expected);
            },
            o);
        if (c.expected != 0) {
            EXPECT_EQ(output, untouched) << "a failed reset must leave the stream as it was";
            continue;
        }
        const auto packets = tsb::Split(output);
        const enc::Ksm after = enc::ReadKsm(tsb::SectionAt(packets, 6), new_key);
        // Mask 0x0103 selects the programme, service and access-criteria bits; the expected values
        // show 0x0100 for criteria, 0x0002 for a programme id and 0x0001 for a service id.
        EXPECT_EQ(after.flags & 0x0103, c.expected_flags);
        EXPECT_EQ(after.cid_extension, Bytes({0, 0, 0, 1}));
        if (c.access_criteria_size == 7) {
            // Replaced criteria are 7 bytes, ending 17 bytes before the end of the KSM.
            EXPECT_EQ(Bytes(after.bytes.end() - 24, after.bytes.end() - 17), c.access_criteria);
        }
        EXPECT_EQ(after.key, enc::ReadKsm(tsb::SectionAt(packets, 2), enc::kDrmKey).key);
    }
}

// ---------------------------------------------------------------------------------------------
// Unsafe inputs that the stream refuses or leaves clear

TEST_F(EncryptingInputStreamTest, NullPidAndSignallingPidsAreNeverEncrypted) {
    // PCR_PID 0x1FFF means "no PCR"; a PMT that lists PID 0, 1 or its own PID as a stream does
    // not make those packets media.
    const Bytes cat = tsb::LongSection(0x01, 0xFFFF, {});
    // The first PMT lists PIDs 0, 1, kPmtPid and 0x1FFF as streams; the second PMT lists all but
    // 0x1FFF.
    const Bytes source = StreamWriter()
                             .Pat()
                             .Pmt(0x1FFF, {{0x1B, kVideoPid}, {0x06, 0}, {0x06, 1}, {0x06, kPmtPid}, {0x06, 0x1FFF}})
                             .Es(0x1FFF)
                             .Es(kVideoPid)
                             .Section(1, cat)
                             .Pat()
                             .Pmt(0x1FFF, {{0x1B, kVideoPid}, {0x06, 0}, {0x06, 1}, {0x06, kPmtPid}})
                             .Es(kVideoPid)
                             .bytes();
    const Bytes output = enc::Encrypt(source, Options{});
    // 0x1FFF and the CAT pass unchanged in place, and the second PMT still gets its KSM.
    EXPECT_EQ(Pids(output), (std::vector<ZPR_UInt16>{0, kPmtPid, kFirstFreePid, 0x1FFF, kVideoPid, 1, 0, kPmtPid,
                                                     kFirstFreePid, kVideoPid}));
    const enc::Follow f =
        enc::FollowProtectedStream(source, output, enc::kDrmKey, kFirstFreePid, {}, {0, kPmtPid});
    // Only the two video packets are scrambled.
    EXPECT_EQ(f.scrambled, 2);
    const auto packets = tsb::Split(output);
    EXPECT_EQ(enc::ReadPmt(tsb::SectionAt(packets, 7)).program_info.size(), 1u) << "the second PMT is still handled";
}

using enc::NoticeCapture;

// Decrypts a protected stream and checks that every source packet comes back; PAT, PMT and CAT
// packets (written again by the streams) are compared without continuity counter and priority.
// PMT packets (whose version_number follows the protected stream's, and which the stream may
// repeat to announce a moved KSM PID) are only counted.
void ExpectRoundTrip(const Bytes& source, const Bytes& output, const std::vector<ZPR_UInt16>& pmt_pids) {
    // Decrypts with default Keys, which hold kDrmKey under kContentId.
    dec::Keys keys;
    const dec::Decrypted d = dec::Decrypt(output, keys);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    // Takes the PMT packets out of a stream and counts them, since the decrypted stream may carry
    // more PMTs than the source.
    const auto without_pmts = [&pmt_pids](const Bytes& bytes, std::size_t* pmts) {
        Bytes kept;
        for (const tsb::Packet& p : tsb::Split(bytes)) {
            if (std::find(pmt_pids.begin(), pmt_pids.end(), p.pid()) != pmt_pids.end()) {
                ++*pmts;
                continue;
            }
            kept.insert(kept.end(), p.bytes.begin(), p.bytes.end());
        }
        return kept;
    };
    std::size_t source_pmts = 0, clear_pmts = 0;
    const Bytes expected = without_pmts(source, &source_pmts);
    // PAT and CAT, PIDs 0 and 1, are compared without continuity counter and priority.
    dec::ExpectSameAsSource(expected, without_pmts(d.bytes, &clear_pmts), {0, 1});
    EXPECT_GE(clear_pmts, source_pmts);
    // The PMTs themselves, version and CRC aside, change as the source's did.
    const auto pmt_contents = [&pmt_pids](const Bytes& bytes) {
        const auto packets = tsb::Split(bytes);
        std::vector<Bytes> contents;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const tsb::Packet& p = packets[i];
            if (!p.pusi() || std::find(pmt_pids.begin(), pmt_pids.end(), p.pid()) == pmt_pids.end()) continue;
            Bytes section = tsb::SectionAt(packets, i);
            if (section[0] != 0x02) continue;
            // Masking with 0xC1 clears version_number (bits 1 to 5) and keeps the reserved and
            // current_next bits: 0xC3, version 1, becomes 0xC1. The CRC is cut off as well, since
            // it depends on the version.
            section[5] &= 0xC1;
            section.resize(section.size() - 4);
            // Consecutive equal PMTs collapse into one, so repetitions do not count as changes.
            if (contents.empty() || contents.back() != section) contents.push_back(section);
        }
        return contents;
    };
    EXPECT_EQ(pmt_contents(d.bytes), pmt_contents(source));
}

// The PIDs named by the CA descriptors of the last PMT on `pmt_pid` and of the last CAT.
std::pair<ZPR_UInt16, ZPR_UInt16> LastTablePids(const std::vector<tsb::Packet>& packets, ZPR_UInt16 pmt_pid) {
    // Both stay QEL_PID_NULL when no PMT or CAT with a descriptor is found.
    std::pair<ZPR_UInt16, ZPR_UInt16> pids{QEL_PID_NULL, QEL_PID_NULL};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (!packets[i].pusi()) continue;
        // A PID may carry KSMs before it carries a PMT: only PMT sections count.
        if (packets[i].pid() == pmt_pid && packets[i].payload()[1] == 0x02) {
            const enc::Pmt pmt = enc::ReadPmt(tsb::SectionAt(packets, i));
            if (!pmt.program_info.empty()) pids.first = pmt.program_info.back().ca_pid();
        } else if (packets[i].pid() == 1) {
            const Bytes cat = tsb::SectionAt(packets, i);
            const auto descriptors = enc::ReadDescriptors(Bytes(cat.begin() + 8, cat.end() - 4));
            if (!descriptors.empty()) pids.second = descriptors.back().ca_pid();
        }
    }
    return pids;
}

// The version_number of each section of a table that starts on one of the PIDs.
std::vector<int> Versions(const std::vector<tsb::Packet>& packets, const std::vector<ZPR_UInt16>& pids,
                          ZPR_UInt8 table_id) {
    // version_number is bits 1 to 5 of section byte 5: 0xC3 gives 1.
    std::vector<int> versions;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const tsb::Packet& p = packets[i];
        if (!p.pusi() || std::find(pids.begin(), pids.end(), p.pid()) == pids.end()) continue;
        const Bytes section = tsb::SectionAt(packets, i);
        if (section[0] == table_id) versions.push_back((section[5] >> 1) & 0x1F);
    }
    return versions;
}

TEST_F(EncryptingInputStreamTest, TablesMoveOffPidsTheInputTurnsOutToUse) {
    // The KSM takes 32 and the rights-URL table 33 at the first PMT; then the input uses one of
    // them. The table moves to 34, the next PMT (or CAT) names it, and no input packet is lost.
    struct Case {
        const char* name;
        std::function<void(StreamWriter&)> later;
        ZPR_UInt16 later_pmt_pid;
        ZPR_UInt16 ksm_pid;   // named by the last PMT
        ZPR_UInt16 urls_pid;  // named by the last CAT
        int pmt_version;      // of the last PMT: a changed stream list or KSM PID moves it on
    };
    // pmt_version is 1 whenever the stream list or the KSM PID changed. It stays 0 when only the
    // CAT has to announce a moved URL table.
    const Case cases[] = {
        {"a later PMT names the KSM PID as a stream",
         [](StreamWriter& w) { w.Pat().Pmt(kVideoPid, {{0x1B, kVideoPid}, {0x0F, kFirstFreePid}}); }, kPmtPid, 34, 33,
         1},
        {"a later PMT names the KSM PID as its PCR PID",
         [](StreamWriter& w) { w.Pat().Pmt(kFirstFreePid, {{0x1B, kVideoPid}}).Es(kFirstFreePid); }, kPmtPid, 34, 33,
         1},
        {"a later PMT names the URL table PID",
         [](StreamWriter& w) { w.Pat().Pmt(kVideoPid, {{0x1B, kVideoPid}, {0x0F, 33}}).Es(33); }, kPmtPid, 32, 34, 1},
        {"a joined clip has its PMT on the KSM PID",
         [](StreamWriter& w) {
             w.Pat({{1, kFirstFreePid}}).Pmt(kVideoPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}}, {}, kFirstFreePid);
         },
         kFirstFreePid, 34, 33, 1},
        {"packets appear on the URL table PID", [](StreamWriter& w) { w.Es(33).Es(33).Pat().Pmt(); }, kPmtPid, 32,
         34, 0},
        {"packets appear on the KSM PID", [](StreamWriter& w) { w.Es(32).Es(kVideoPid).Es(32); }, kPmtPid, 34, 33, 1},
        {"a programme added later names the KSM PID",
         [](StreamWriter& w) {
             w.Pat({{1, kPmtPid}, {2, 0x110}})
                 .Section(0x110, tsb::PmtSection(2, 0x200, {{0x1B, 0x200}, {0x0F, 32}}))
                 .Es(32)
                 .Es(0x200);
         },
         kPmtPid, 34, 33, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        w.Pat().Pmt().Es(kVideoPid).Es(kAudioPid);
        // Every case adds its packets between two rounds of the protected programme's media.
        c.later(w);
        w.Es(kVideoPid).Es(kAudioPid);
        Options o;
        o.rights_issuer_url = "https://ri.example/";
        ZPR_Result last = 0;
        // One-packet reads, so the tables announcing a move must come out before the conflicting
        // input packet.
        const Bytes output = enc::Encrypt(w.bytes(), o, 188, &last);
        EXPECT_EQ(last, ZPR_ERROR_END_OF_STREAM);
        const auto packets = tsb::Split(output);
        const auto [ksm_pid, urls_pid] = LastTablePids(packets, c.later_pmt_pid);
        EXPECT_EQ(ksm_pid, c.ksm_pid);
        EXPECT_EQ(urls_pid, c.urls_pid);
        // The CAT that announces a move of the URL table is a new version of it.
        const std::vector<int> pmt_versions = Versions(packets, {kPmtPid, c.later_pmt_pid}, 0x02);
        const std::vector<int> cat_versions = Versions(packets, {1}, 0x01);
        ASSERT_FALSE(pmt_versions.empty());
        ASSERT_FALSE(cat_versions.empty());
        EXPECT_EQ(pmt_versions.back(), c.pmt_version);
        // Only a moved URL table (away from 33) makes the CAT a new version.
        EXPECT_EQ(cat_versions.back(), c.urls_pid != 33 ? 1 : 0);
        // The tables naming the new PID come before any input packet on the old one.
        ExpectRoundTrip(w.bytes(), output, {kPmtPid, c.later_pmt_pid});
    }
}

// Two programmes whose PIDs start where the stream would take its own.
struct TwoProgrammeCase {
    const char* name;
    ZPR_UInt16 pmt1, pmt2;
    // The first stream of each programme is the PCR PID as well.
    std::vector<tsb::EsEntry> streams1, streams2;  // the first carries the PCR
    std::vector<int> pmt1_versions;                 // of the protected programme's PMTs written
};

Bytes TwoProgrammeStream(const TwoProgrammeCase& c, int groups) {
    // Three groups, each with a PAT, both PMTs, and four rounds of every stream. Each programme's
    // first stream carries a PCR on round 0, 45000 ticks (0.5 s) per group.
    StreamWriter w;
    for (int g = 0; g < groups; ++g) {
        w.Pat({{1, c.pmt1}, {2, c.pmt2}});
        w.Section(c.pmt1, tsb::PmtSection(1, c.streams1[0].pid, c.streams1));
        w.Section(c.pmt2, tsb::PmtSection(2, c.streams2[0].pid, c.streams2));
        for (int i = 0; i < 4; ++i) {
            for (const auto* streams : {&c.streams1, &c.streams2}) {
                for (const tsb::EsEntry& e : *streams) {
                    EsOptions o;
                    if (&e == &streams->front() && i == 0) o.pcr_base = static_cast<std::uint64_t>(g) * 45000;
                    w.Es(e.pid, o);
                }
            }
        }
    }
    return w.bytes();
}

TEST_F(EncryptingInputStreamTest, OtherProgrammesKeepTheirPidsAndPassClear) {
    const TwoProgrammeCase cases[] = {
        {"the second programme's streams start at 0x20", 0x100, 0x110, {{0x1B, 0x200}, {0x0F, 0x201}},
         {{0x1B, 0x20}, {0x0F, 0x21}}, {0, 0, 0}},
        {"the PMTs sit on 0x20 and 0x21", 0x20, 0x21, {{0x1B, 0x200}, {0x0F, 0x201}}, {{0x1B, 0x300}, {0x0F, 0x301}},
         {0, 0, 0}},
    };
    for (const TwoProgrammeCase& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeCapture notices;
        // With both programmes in the PAT, 32 and 33 (0x20, 0x21) are taken by the input in both
        // cases, so the stream's tables start at 0x22.
        const Bytes source = TwoProgrammeStream(c, 3);
        Options o;
        o.silent_rights_url = "https://silent.example/";
        const Bytes output = enc::Encrypt(source, o);
        const auto packets = tsb::Split(output);
        const auto [ksm_pid, urls_pid] = LastTablePids(packets, c.pmt1);
        std::vector<ZPR_UInt16> added = dec::AddedPids(source, output);
        std::sort(added.begin(), added.end());
        // The only new PIDs are the CAT, the URL table and the KSM.
        std::vector<ZPR_UInt16> expected_added{1, urls_pid, ksm_pid};
        std::sort(expected_added.begin(), expected_added.end());
        EXPECT_EQ(added, expected_added);
        EXPECT_EQ(ksm_pid, 0x22);
        // The second programme passes untouched; the first is encrypted once its PMT is protected.
        std::size_t scrambled = 0;
        for (const tsb::Packet& p : packets) {
            for (const tsb::EsEntry& e : c.streams2) {
                if (p.pid() == e.pid) {
                    EXPECT_EQ(p.tsc(), 0);
                }
            }
            if (p.pid() == c.pmt2) {
                // Programme 2's PMT never gains a CA descriptor.
                EXPECT_TRUE(enc::ReadPmt(tsb::SectionAt(packets, static_cast<std::size_t>(&p - packets.data())))
                                .program_info.empty());
            }
            scrambled += p.tsc() != 0 ? 1 : 0;
        }
        // Programme 1 has two streams, four rounds per group, so each protected group gives 8
        // scrambled packets.
        EXPECT_GE(scrambled, 8u);
        // The first PMT waits for the second programme's, so no table of the stream has to move.
        EXPECT_EQ(Versions(packets, {c.pmt1}, 0x02), c.pmt1_versions);
        EXPECT_FALSE(enc::ReadPmt(tsb::SectionAt(packets, IndexOf(packets, c.pmt1))).program_info.empty());
        ExpectRoundTrip(source, output, {c.pmt1});
        // Exactly one notice, naming the protected programme and the count of the others.
        const std::string notice = "programme 1 is protected; 1 other programme in the PAT passes in the clear\n";
        EXPECT_EQ(notices.lines, (std::vector<std::string>{notice}));
    }
}

TEST_F(EncryptingInputStreamTest, JoinedClipsKeepRotatingAndVersionTheirPmt) {
    // Two clips joined end to end: the second restarts its PCR and changes the audio stream.
    StreamWriter w;
    w.Pat().Pmt();
    // Thirteen PCRs 0.5 s apart: each clip spans 6 s.
    for (int i = 0; i <= 12; ++i) w.Pcr(i * 0.5).Es(kAudioPid);
    // The second clip replaces audio 0x102 with stream 0x103, which changes the PMT.
    w.Pat().Pmt(kVideoPid, {{0x1B, kVideoPid}, {0x03, 0x103}});
    for (int i = 0; i <= 12; ++i) w.Pcr(i * 0.5).Es(0x103);
    Options o;
    o.crypto_period = 10;
    const Bytes output = enc::Encrypt(w.bytes(), o);
    const auto packets = tsb::Split(output);
    const enc::Follow f = enc::FollowProtectedStream(w.bytes(), output, enc::kDrmKey, kFirstFreePid, {}, {0, kPmtPid});
    // 6 s + 6 s of content: one rotation, in the second clip.
    EXPECT_EQ(f.ksm_list.size(), 3u);
    const std::size_t first = IndexOf(packets, kPmtPid);
    const std::size_t second = IndexOf(packets, kPmtPid, first + 1);
    ASSERT_LT(second, packets.size());
    // Section byte 5 is 0xC1 for version 0 and 0xC3 for version 1, so the changed PMT moved on by
    // one.
    EXPECT_EQ(tsb::SectionAt(packets, first)[5], 0xC1);
    EXPECT_EQ(tsb::SectionAt(packets, second)[5], 0xC3);
    ExpectRoundTrip(w.bytes(), output, {kPmtPid});
}

TEST_F(EncryptingInputStreamTest, RepeatedPmtsKeepTheirVersion) {
    const Bytes source = StreamWriter().Pat().Pmt().Es(kVideoPid).Pat().Pmt().Es(kVideoPid).bytes();
    const auto packets = tsb::Split(enc::Encrypt(source, Options{}));
    const std::size_t first = IndexOf(packets, kPmtPid);
    // A repeated, unchanged PMT is written again with the same version and the same CRC.
    EXPECT_EQ(tsb::SectionAt(packets, first), tsb::SectionAt(packets, IndexOf(packets, kPmtPid, first + 1)));
}

TEST_F(EncryptingInputStreamTest, OneCatCarriesTheSourceDescriptorsAndTheRightsUrlTable) {
    // A CAT of another CA system, once before the first PMT and again later.
    const Bytes other_ca = {0x09, 0x04, 0x0B, 0x00, 0xE0, 0x50};
    const Bytes cat = tsb::LongSection(0x01, 0xFFFF, other_ca);
    const Bytes source = StreamWriter()
                             .Section(1, cat)
                             .Pat()
                             .Pmt()
                             .Es(kVideoPid)
                             .Section(1, cat)
                             .Es(kAudioPid)
                             .Pat()
                             .Pmt()
                             .Es(kVideoPid)
                             .bytes();
    Options o;
    o.rights_issuer_url = "https://ri.example/";
    const Bytes output = enc::Encrypt(source, o);
    const auto packets = tsb::Split(output);
    int expected_cc = 0;
    std::vector<std::size_t> descriptor_counts;
    std::vector<ZPR_UInt8> versions;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].pid() != 1) continue;
        // The stream's CATs and the source's share one continuity counter on PID 1, wrapping at
        // 16.
        EXPECT_EQ(packets[i].cc(), expected_cc++ & 15) << "one continuity counter on PID 1";
        const Bytes section = tsb::SectionAt(packets, i);
        EXPECT_EQ(tsb::Crc32(section.data(), section.size()), 0u);
        const auto descriptors = enc::ReadDescriptors(Bytes(section.begin() + 8, section.end() - 4));
        descriptor_counts.push_back(descriptors.size());
        ASSERT_FALSE(descriptors.empty());
        // The source's descriptor always comes first, followed by the Marlin descriptor.
        EXPECT_EQ(descriptors.front().payload, Bytes(other_ca.begin() + 2, other_ca.end()));
        versions.push_back(static_cast<ZPR_UInt8>((section[5] >> 1) & 0x1F));
    }
    // The source's first CAT waits for the first PMT; then source and Marlin descriptors after
    // each PMT and in place of the source's later CAT, all of one version.
    EXPECT_EQ(descriptor_counts, (std::vector<std::size_t>{2, 2, 2}));
    EXPECT_EQ(versions, (std::vector<ZPR_UInt8>{0, 0, 0}));

    dec::Keys keys;
    const dec::Decrypted d = dec::Decrypt(output, keys, true);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    // Two PMTs, so two rights-URL reports.
    EXPECT_EQ(d.urls.size(), 2u);
    // The source's descriptor comes back on its own.
    const auto clear = tsb::Split(d.bytes);
    std::size_t cats = 0;
    for (std::size_t i = 0; i < clear.size(); ++i) {
        if (clear[i].pid() != 1) continue;
        ++cats;
        const Bytes section = tsb::SectionAt(clear, i);
        EXPECT_EQ(Bytes(section.begin() + 8, section.end() - 4), other_ca);
    }
    // The decrypted stream carries three CATs, each with only the source's descriptor.
    EXPECT_EQ(cats, 3u);
}

TEST_F(EncryptingInputStreamTest, APmtTooLongForTheCaDescriptorIsRefused) {
    // 1000 bytes of programme info: with the Marlin descriptor the section would pass 1024 bytes.
    Bytes info;
    // Four descriptors of 2 + 248 bytes, 1000 bytes in all.
    for (int i = 0; i < 4; ++i) {
        info.push_back(0x05);
        info.push_back(248);
        for (int j = 0; j < 248; ++j) info.push_back(static_cast<std::uint8_t>(j));
    }
    struct Case {
        const char* name;
        std::size_t info_size;
        ZPR_Result end;
    };
    const Case cases[] = {{"too long", 1000, ZPR_ERROR_NOT_ENOUGH_SPACE}, {"fits", 960, ZPR_ERROR_END_OF_STREAM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes trimmed(info.begin(), info.begin() + static_cast<long>(c.info_size));
        // Fixes the length of the fourth descriptor to the trimmed size: 960 - 750 - 2 = 208. For
        // 1000 it stays 248.
        trimmed[3 * 250 + 1] = static_cast<std::uint8_t>(c.info_size - 3 * 250 - 2);
        NoticeCapture notices;
        const Bytes source = StreamWriter().Pat().Pmt(kVideoPid, {{0x1B, kVideoPid}}, trimmed).Es(kVideoPid).bytes();
        tsb::Source input(source);
        ZPR_Ref<ZPR_InputStream> stream;
        const ZPR_Result created = enc::CreateStream(input, Options{}, &stream);
        // The refusal may come from creation or from a Read, so both end in last.
        ZPR_Result last = created;
        Bytes output;
        if (created == ZPR_SUCCESS) output = tsb::ReadAll(stream.get(), 4096, &last);
        EXPECT_EQ(last, c.end);
        const auto packets = tsb::Split(output);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].pid() == kPmtPid && packets[i].pusi()) {
                // No PMT the stream writes may pass 1024 bytes.
                EXPECT_LE(tsb::SectionAt(packets, i).size(), 1024u);
            }
        }
        // The refusal is reported as one notice, and a PMT that fits gives none.
        EXPECT_EQ(notices.lines.size(), c.end == ZPR_ERROR_NOT_ENOUGH_SPACE ? 1u : 0u);
    }
}

TEST_F(EncryptingInputStreamTest, NoFreePidForTheKsmFailsTheRead) {
    StreamWriter w;
    // Every PID from 32 up to 0x1FFE except the programme's three is used before the PAT, so no
    // PID is left for the KSM.
    for (std::uint16_t pid = kFirstFreePid; pid < 0x1FFF; ++pid) {
        if (pid != kPmtPid && pid != kVideoPid && pid != kAudioPid) w.Es(pid);
    }
    w.Pat().Pmt().Es(kVideoPid);
    tsb::Source input(w.bytes());
    ZPR_Ref<ZPR_InputStream> stream;
    ASSERT_EQ(enc::CreateStream(input, Options{}, &stream), 0);
    ZPR_Result last = 0;
    const Bytes output = tsb::ReadAll(stream.get(), 1 << 20, &last);
    EXPECT_EQ(last, ZPR_ERROR_NOT_ENOUGH_SPACE);
    for (const tsb::Packet& p : tsb::Split(output)) {
        // The stream fails instead of falling back to the null PID.
        EXPECT_NE(p.pid(), 0x1FFF);
    }
}

// ---------------------------------------------------------------------------------------------
// Independent checks

// Checks the first KSM's MAC, the key wrapping and the payload cipher with python's
// `cryptography` (skipped when it is not installed).
TEST_F(EncryptingInputStreamTest, KsmAndPayloadsAgreeWithAnIndependentImplementation) {
    // The test is skipped, not failed, when python3 or the cryptography package is missing.
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not available";
    }
    EsOptions short_payload;
    // 13 bytes leave no whole block: the whole payload is XORed with AES of the IV.
    short_payload.payload_size = 13;  // only a residual block
    EsOptions odd_payload;
    // 100 bytes give n = 96 bytes of CBC, and a 4-byte tail XORed with AES of the last ciphertext
    // block.
    odd_payload.payload_size = 100;  // whole blocks and a residual
    const Bytes source =
        StreamWriter().Pat().Pmt().Es(kVideoPid).Es(kAudioPid, short_payload).Es(kAudioPid, odd_payload).bytes();
    const Bytes output = enc::Encrypt(source, Options{});
    const auto out = tsb::Split(output);
    const auto in = tsb::Split(source);
    // PAT, PMT, KSM, video and two audio packets.
    ASSERT_EQ(out.size(), 6u);

    auto hex = [](const Bytes& b) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (std::uint8_t v : b) {
            s += digits[v >> 4];
            s += digits[v & 15];
        }
        return s;
    };
    // The process id in the name keeps parallel runs from sharing the script.
    const std::string script_path = ::testing::TempDir() + std::to_string(::getpid()) + "_enc_oracle.py";
    struct RemovedAtEnd {
        const std::string& path;
        ~RemovedAtEnd() { std::remove(path.c_str()); }
    } script_removed{script_path};
    std::ofstream(script_path) << R"(import sys, hashlib, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
drm = bytes.fromhex(sys.argv[1]); ksm = bytes.fromhex(sys.argv[2])
mac_key = hmac.new(drm, b"XJK-PLOM-TRAV-QUD-47", hashlib.sha1).digest()
assert hmac.new(mac_key, ksm[:-12], hashlib.sha1).digest()[:12] == ksm[-12:], "programme MAC"
assert ksm[0:4] == bytes([0x10, 0xEA, 0xF1, 0]) and ksm[4] == 16, "KSM head"
iv = ksm[5:21]; km = ksm[38:54]
kek = hashlib.sha1(drm).digest()[:16]
dec = Cipher(algorithms.AES(kek), modes.ECB()).decryptor()
tk = dec.update(km) + dec.finalize()
def ecb(block):
    e = Cipher(algorithms.AES(tk), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()
for pair in sys.argv[3:]:
    clear, scrambled = (bytes.fromhex(x) for x in pair.split(":"))
    n = len(clear) // 16 * 16
    e = Cipher(algorithms.AES(tk), modes.CBC(iv)).encryptor()
    body = e.update(clear[:n]) + e.finalize() if n else b""
    last = body[-16:] if n else iv
    tail = bytes(a ^ b for a, b in zip(clear[n:], ecb(last)))
    assert body + tail == scrambled, "payload of %d bytes" % len(clear)
)";
    const Bytes ksm_section = tsb::SectionAt(out, 2);
    std::string command = "python3 " + script_path + " " + hex(Bytes(enc::kDrmKey.begin(), enc::kDrmKey.end())) +
                          " " + hex(Bytes(ksm_section.begin() + 3, ksm_section.end()));
    for (std::size_t i = 3; i < 6; ++i) {
        ASSERT_NE(out[i].tsc(), 0);
        // Output index i matches input index i - 1, because the KSM was inserted at index 2.
        command += " " + hex(in[i - 1].payload()) + ":" + hex(out[i].payload());
    }
    // The script's asserts exit nonzero, and the command is printed on failure.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

struct FixtureCase {
    const char* file;
    std::vector<ZPR_UInt16> protected_pids;  // elementary and PCR PIDs of the first programme
    std::vector<ZPR_UInt16> clear_pids;      // must pass unchanged
    // PAT and the first PMT PID, checked only by PID.
    std::vector<ZPR_UInt16> rewritten_pids;  // PAT and first PMT
};

TEST_F(EncryptingInputStreamTest, FixturesEncryptPacketByPacket) {
    const FixtureCase cases[] = {
        {"a_h264_aac.ts", {0x100, 0x101}, {0x11}, {0, 0x1000}},
        {"b_mpeg2_mp2.ts", {0x100, 0x101}, {0x11}, {0, 0x1000}},
        {"c_two_programs.ts", {0x100, 0x101}, {0x11, 0x1001, 0x102, 0x103}, {0, 0x1000}},
        {"d_hevc_dovi.ts", {0x100, 0x101}, {0x11}, {0, 0x1000}},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes source = tsb::ReadFile(std::string(QEL_TEST_DATA_DIR) + "/" + c.file);
        ASSERT_FALSE(source.empty());
        Options o;
        o.crypto_period = 1;
        o.rights_issuer_url = "https://ri.example/";
        const Bytes output = enc::Encrypt(source, o);
        const auto out = tsb::Split(output);
        // With other programmes in the PAT the first PMT may pass clear until theirs are known.
        std::size_t pmt_at = IndexOf(out, 0x1000);
        // PMTs without a descriptor are skipped, because a two-programme fixture may pass its
        // first PMT clear.
        while (pmt_at < out.size() && enc::ReadPmt(tsb::SectionAt(out, pmt_at)).program_info.empty()) {
            pmt_at = IndexOf(out, 0x1000, pmt_at + 1);
        }
        ASSERT_LT(pmt_at, out.size());
        const ZPR_UInt16 ksm_pid = enc::ReadPmt(tsb::SectionAt(out, pmt_at)).program_info.back().ca_pid();
        // The test takes the URL table's PID to be the KSM PID plus one.
        const ZPR_UInt16 url_pid = static_cast<ZPR_UInt16>(ksm_pid + 1);
        for (ZPR_UInt16 pid : c.protected_pids) {
            EXPECT_NE(ksm_pid, pid);
        }
        const enc::Follow f =
            enc::FollowProtectedStream(source, output, enc::kDrmKey, ksm_pid, {1, url_pid}, c.rewritten_pids);
        EXPECT_GT(f.scrambled, 1000);
        EXPECT_GE(f.ksm_list.size(), 5u) << "one KSM per PMT plus about one rotation per second";
        int rotations = 0;
        for (std::size_t i = 1; i < f.ksm_list.size(); ++i) rotations += f.ksm_list[i].odd != f.ksm_list[i - 1].odd;
        // About 5 s of content with a 1-second period, so between 3 and 5 rotations.
        EXPECT_GE(rotations, 3);
        EXPECT_LE(rotations, 5);
        for (const tsb::Packet& p : out) {
            if (std::find(c.clear_pids.begin(), c.clear_pids.end(), p.pid()) != c.clear_pids.end()) {
                EXPECT_EQ(p.tsc(), 0);
            }
            if (p.pid() == 0x1000 && p.pusi()) {
                const enc::Pmt pmt = enc::ReadPmt(tsb::SectionAt(out, static_cast<std::size_t>(&p - out.data())));
                EXPECT_TRUE(pmt.crc_ok);
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Output pinned to recorded digests: reworking the per-packet path must leave every output byte,
// every Read's count and result, and the moments rights URLs are reported exactly as they were.

namespace {

std::string Hex(const ZPR_UInt8* bytes, std::size_t size) {
    // Lowercase hex, two digits per byte.
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// SHA-1 over a sequence of Reads: each Read's bytes, then its count, result and the number of
// rights-URL reports made so far.
class ReadTrace {
public:
    // A failure to create the digest is only an expectation, so the object still exists; the
    // destructor frees whatever was created.
    ReadTrace() { EXPECT_EQ(QEL_Digest_Create(QEL_DIGEST_SHA1, &digest_), 0); }
    ~ReadTrace() { QEL_Digest_Destroy(digest_); }
    ReadTrace(const ReadTrace&) = delete;
    ReadTrace& operator=(const ReadTrace&) = delete;

    void Add(const ZPR_UInt8* bytes, ZPR_Size count, ZPR_Result result, std::size_t reports) {
        QEL_Digest_Update(digest_, bytes, count);
        // count, result and reports go in as 4 little-endian bytes each, truncated to 32 bits. A
        // Read that returns 0 bytes still changes the digest.
        ZPR_UInt8 record[12];
        for (int i = 0; i < 4; ++i) {
            record[i] = static_cast<ZPR_UInt8>(count >> (8 * i));
            record[4 + i] = static_cast<ZPR_UInt8>(static_cast<ZPR_UInt32>(result) >> (8 * i));
            record[8 + i] = static_cast<ZPR_UInt8>(reports >> (8 * i));
        }
        QEL_Digest_Update(digest_, record, sizeof record);
    }
    std::string Finish() {
        ZPR_UInt8 out[QEL_SHA1_DIGEST_SIZE];
        EXPECT_EQ(QEL_Digest_Final(digest_, out), 0);
        return Hex(out, sizeof out);
    }

private:
    QEL_Digest* digest_ = nullptr;
};

struct Traced {
    Bytes bytes;
    std::string trace;
};

// Reads until the end of the stream; failed Reads are traced and reading goes on (at most 64).
Traced ReadTraced(ZPR_InputStream* stream, ZPR_Size chunk, const std::vector<dec::Urls>* reports = nullptr) {
    Traced t;
    ReadTrace trace;
    Bytes buffer(chunk);
    for (int failures = 0; failures < 64;) {
        ZPR_Size got = 0;
        const ZPR_Result result = stream->Read(buffer.data(), chunk, &got);
        // reports is the caller's vector, filled by the URL callback, so its size records how many
        // reports had arrived by the end of each Read.
        trace.Add(buffer.data(), got, result, reports != nullptr ? reports->size() : 0);
        t.bytes.insert(t.bytes.end(), buffer.begin(), buffer.begin() + got);
        if (result == ZPR_ERROR_END_OF_STREAM) break;
        if (result != ZPR_SUCCESS) ++failures;
    }
    t.trace = trace.Finish();
    return t;
}

struct PinnedSettings {
    Options options;
    ZPR_Size chunk;
};

std::vector<PinnedSettings> PinnedSettingsList() {
    std::vector<PinnedSettings> list(4);
    // Zero IV, a rotation every second, the programs' read size.
    list[0].options.iv = Key{};
    list[0].options.crypto_period = 1;
    list[0].chunk = 4096;
    // A new IV per period, rights URLs (CAT and URL table after each PMT), reads larger than the
    // reader's block.
    list[1].options.crypto_period = 1;
    list[1].options.rights_issuer_url = "https://ri.example/issue";
    list[1].options.silent_rights_url = "https://ri.example/silent";
    list[1].options.preview_rights_url = "https://ri.example/preview";
    // 65537 is not a multiple of 188, so reads end inside packets.
    list[1].chunk = 65537;
    // A fixed IV, long periods, unit starts left clear, reads cutting packets.
    list[2].options.iv = Key{0xA5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    list[2].options.skip_pusi = 1;
    // Uses the default 10-second period.
    list[2].chunk = 1000;
    // Single key layer, one packet per Read.
    list[3].options.single_key_layer = 1;
    list[3].options.crypto_period = 2;
    list[3].chunk = 188;
    return list;
}

// a_h264_aac.ts with a lost sync byte, an adaptation field longer than a packet and a cut last
// packet.
Bytes DamagedStream() {
    Bytes bytes = tsb::ReadFile(std::string(QEL_TEST_DATA_DIR) + "/a_h264_aac.ts");
    // A file under 5000 packets gives empty bytes, which the caller's ASSERT reports.
    if (bytes.size() < 5000 * tsb::kPacketSize) return {};
    bytes[3000 * tsb::kPacketSize] = 0x00;
    // Setting both adaptation-control bits declares an adaptation field, and a length of 0xF0
    // (240) exceeds the 183 bytes left after the header.
    bytes[4000 * tsb::kPacketSize + 3] |= 0x30;
    bytes[4000 * tsb::kPacketSize + 4] = 0xF0;
    // Removing 100 bytes leaves the last packet 88 bytes long.
    bytes.resize(bytes.size() - 100);
    return bytes;
}

// Runs every fixture through both streams under every setting and compares the traces; on a
// mismatch prints this build's table.
void ExpectPinnedTraces() {
    const std::vector<PinnedSettings> settings = PinnedSettingsList();
    std::string actual_table;
    for (const PinnedCase& c : kPinnedCases) {
        const std::string name = c.file;
        const Bytes source =
            name == "damaged" ? DamagedStream() : tsb::ReadFile(std::string(QEL_TEST_DATA_DIR) + "/" + name);
        ASSERT_FALSE(source.empty()) << name;
        std::string enc_row, dec_row;
        for (std::size_t s = 0; s < settings.size(); ++s) {
            SCOPED_TRACE(name + " setting " + std::to_string(s));
            // The seed differs per setting, so the pinned traces follow from the setting index.
            enc::RepeatableRandom random(0x51ED270B27A1D3C5ull + s);
            tsb::Source input(source);
            ZPR_Ref<ZPR_InputStream> stream;
            const ZPR_Result created = enc::CreateStream(input, settings[s].options, &stream);
            Traced encrypted;
            if (created == ZPR_SUCCESS) {
                encrypted = ReadTraced(stream.get(), settings[s].chunk);
            } else {
                // A refused creation is pinned as its result code, in place of a digest.
                encrypted.trace = "create " + std::to_string(created);
            }
            EXPECT_EQ(encrypted.trace, c.encrypted[s]);

            dec::Keys keys;
            std::vector<dec::Urls> reports;
            // Collects each report as three strings, with null URLs as empty strings. The reports'
            // count goes into the decrypting trace.
            const QEL_RightsUrlCallback callback{&reports, [](void* user_data, const QEL_RightsUrls* urls) {
                                                     const auto text = [](ZPR_String t) {
                                                         return std::string(t != nullptr ? t : "");
                                                     };
                                                     static_cast<std::vector<dec::Urls>*>(user_data)->push_back(
                                                         {text(urls->rights_issuer_url), text(urls->silent_rights_url),
                                                          text(urls->preview_rights_url)});
                                                 }};
            tsb::Source protected_input(encrypted.bytes);
            ZPR_Ref<ZPR_InputStream> decrypting;
            const ZPR_Result opened =
                QEL_BbtsDecryptingInputStream_Create(protected_input.get(), *keys.crypto(), &callback, decrypting.out());
            const std::string decrypted = opened == ZPR_SUCCESS
                                              ? ReadTraced(decrypting.get(), settings[s].chunk, &reports).trace
                                              : "create " + std::to_string(opened);
            EXPECT_EQ(decrypted, c.decrypted[s]);
            enc_row += "\"" + encrypted.trace + "\", ";
            dec_row += "\"" + decrypted + "\", ";
        }
        // Builds rows in the layout of kPinnedCases, so a printed table can replace the pinned
        // one.
        actual_table += "    {\"" + name + "\",\n     {" + enc_row + "},\n     {" + dec_row + "}},\n";
    }
    // HasFailure covers the whole test so far, so after an earlier path fails this path also
    // prints its table.
    if (::testing::Test::HasFailure()) std::printf("Traces of this build:\n%s", actual_table.c_str());
}

}  // namespace

TEST(EncryptingInputStreamPinnedTest, OutputAndReadOutcomesAreAsRecordedOnEveryAesPath) {
    struct Path {
        const char* name;
        bool portable;
        bool wide;
    };
    // Default AES, AES instructions restricted to one block at a time, and the portable code.
    for (const Path& path : {Path{"default AES", false, true}, Path{"AES instructions one block at a time", false, false},
                             Path{"portable AES", true, false}}) {
        SCOPED_TRACE(path.name);
        QEL_Aes_SetPortableOnly(path.portable);
        QEL_Aes_SetWideInstructionsAllowed(path.wide);
        ExpectPinnedTraces();
        // Restores the defaults after each path. An ASSERT inside ExpectPinnedTraces returns only
        // from that function, so the reset still runs.
        QEL_Aes_SetPortableOnly(false);
        QEL_Aes_SetWideInstructionsAllowed(true);
    }
}
