/*
 * Tests an encrypting input stream over MPEG-2 transport streams built in memory from a PAT, a PMT
 * and numbered media packets. Encrypt is the single path each test takes. It copies the packets
 * into a memory stream and fills a rotation-point array. It then creates the encrypting stream and
 * reads it in 1000-byte blocks until a read stops succeeding. Finally it slices the output into
 * 188-byte packets and reads back the points the stream left in the array. The tests check where
 * KSM, CAT and rights-URL packets land, the scrambling bits and the saved points.
 */
#include "QelAdaptiveAwareEncryptingInputStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "QelRotationPointArray.h"
#include "ZprMemoryStream.h"

namespace {

using Bytes = std::vector<ZPR_UInt8>;
using Packet = std::vector<ZPR_UInt8>;

constexpr ZPR_UInt16 kPmtPid = 0x1000;
constexpr ZPR_UInt16 kVideoPid = 0x100;
constexpr ZPR_UInt16 kAudioPid = 0x101;
constexpr ZPR_UInt16 kKsmPid = 0x300;
const char kContentId[] = "cid:marlin#Ptest@0000002a";
const ZPR_UInt8 kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const ZPR_UInt8 kSeed[5] = {0x5e, 0xed, 0x5e, 0xed, 0x01};

// Bitwise MSB-first CRC over polynomial 0x04C11DB7, starting from all ones with no final
// inversion: the CRC_32 form carried by MPEG-2 PSI sections.
ZPR_UInt32 Crc32(const Bytes& data) {
    ZPR_UInt32 crc = 0xFFFFFFFFu;
    for (ZPR_UInt8 byte : data) {
        crc ^= static_cast<ZPR_UInt32>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// A long-form section with its CRC_32.
Bytes Section(ZPR_UInt8 table_id, ZPR_UInt16 extension, const Bytes& body) {
    // section_length counts the 5 header bytes after it, the body and the CRC. The PAT's 4-byte
    // body gives 13. 0xB0 sets the syntax indicator and reserved bits and carries the length's top
    // nibble.
    const std::size_t length = 5 + body.size() + 4;
    // 0xC1 is reserved bits, version 0 and current_next_indicator 1; section_number and
    // last_section_number are both 0.
    Bytes s = {table_id, static_cast<ZPR_UInt8>(0xB0 | (length >> 8)), static_cast<ZPR_UInt8>(length & 0xFF),
               static_cast<ZPR_UInt8>(extension >> 8), static_cast<ZPR_UInt8>(extension & 0xFF), 0xC1, 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    // The CRC covers every byte before it and is appended big-endian.
    const ZPR_UInt32 crc = Crc32(s);
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<ZPR_UInt8>(crc >> shift));
    return s;
}

// The section cut into packets of `pid`, pointer_field first, stuffed with 0xFF.
std::vector<Packet> SectionPackets(ZPR_UInt16 pid, Bytes section) {
    // pointer_field 0 makes the section start right after it in the first packet.
    section.insert(section.begin(), 0);
    std::vector<Packet> packets;
    // Each packet carries 184 payload bytes and the continuity counter wraps through & 0x0F.
    // Pmt(250) gives a 278-byte section, 279 with the pointer, so it takes 2 packets (184 + 95).
    for (std::size_t at = 0, cc = 0; at < section.size(); at += 184, ++cc) {
        // Bytes past the section's end stay 0xFF as stuffing.
        Packet p(188, 0xFF);
        p[0] = 0x47;
        // payload_unit_start_indicator only on the packet holding the section start.
        p[1] = static_cast<ZPR_UInt8>((at == 0 ? 0x40 : 0) | (pid >> 8));
        p[2] = static_cast<ZPR_UInt8>(pid & 0xFF);
        // 0x10 is payload only with scrambling bits 0, i.e. clear.
        p[3] = static_cast<ZPR_UInt8>(0x10 | (cc & 0x0F));
        std::memcpy(p.data() + 4, section.data() + at, std::min<std::size_t>(184, section.size() - at));
        packets.push_back(p);
    }
    return packets;
}

// One programme, number 1, whose PMT is on kPmtPid; 0xE0 fills the reserved bits.
std::vector<Packet> Pat() { return SectionPackets(0, Section(0x00, 1, {0x00, 0x01, 0xE0 | (kPmtPid >> 8), kPmtPid & 0xFF})); }

// PMT of one programme: video and audio, PCR on the video PID; `padding` bytes of a private
// descriptor make it span several packets.
std::vector<Packet> Pmt(std::size_t padding = 0, ZPR_UInt16 video_pid = kVideoPid) {
    Bytes info;
    // The descriptor length is one byte, so padding above 255 would be truncated.
    if (padding > 0) {
        info.push_back(0xC0);
        info.push_back(static_cast<ZPR_UInt8>(padding));
        info.insert(info.end(), padding, 0xAB);
    }
    // PCR_PID and program_info_length, each with its reserved bits set.
    Bytes body = {static_cast<ZPR_UInt8>(0xE0 | (video_pid >> 8)), static_cast<ZPR_UInt8>(video_pid & 0xFF),
                  static_cast<ZPR_UInt8>(0xF0 | (info.size() >> 8)), static_cast<ZPR_UInt8>(info.size() & 0xFF)};
    body.insert(body.end(), info.begin(), info.end());
    // Stream type 0x02 (MPEG-2 video) on the video PID and 0x03 (MPEG-1 audio) on the audio PID,
    // both with empty ES_info.
    const Bytes streams = {0x02, static_cast<ZPR_UInt8>(0xE0 | (video_pid >> 8)), static_cast<ZPR_UInt8>(video_pid & 0xFF),
                           0xF0, 0x00, 0x03, 0xE0 | (kAudioPid >> 8), kAudioPid & 0xFF, 0xF0, 0x00};
    body.insert(body.end(), streams.begin(), streams.end());
    return SectionPackets(kPmtPid, Section(0x02, 1, body));
}

Packet Media(ZPR_UInt16 pid, std::size_t index) {
    // The payload is filled with the index's low byte, so neighbouring packets differ. The packet
    // is clear with no start indicator and takes its CC from the index.
    Packet p(188, static_cast<ZPR_UInt8>(index));
    p[0] = 0x47;
    p[1] = static_cast<ZPR_UInt8>(pid >> 8);
    p[2] = static_cast<ZPR_UInt8>(pid & 0xFF);
    p[3] = static_cast<ZPR_UInt8>(0x10 | (index & 0x0F));
    return p;
}

// PAT, PMT, then media packets up to `count` packets in all.
std::vector<Packet> Stream(std::size_t count, std::size_t pmt_padding = 0, ZPR_UInt16 video_pid = kVideoPid) {
    std::vector<Packet> packets = Pat();
    const auto pmt = Pmt(pmt_padding, video_pid);
    packets.insert(packets.end(), pmt.begin(), pmt.end());
    while (packets.size() < count) packets.push_back(Media(packets.size() % 3 == 0 ? kAudioPid : kVideoPid, packets.size()));
    return packets;
}

// The 13-bit PID from bytes 1 and 2.
ZPR_UInt16 Pid(const Packet& p) { return static_cast<ZPR_UInt16>(((p[1] & 0x1F) << 8) | p[2]); }
// transport_scrambling_control, the top two bits of byte 3.
int Scrambling(const Packet& p) { return p[3] >> 6; }

struct Options {
    std::vector<ZPR_Int32> points;
    const char* rights_issuer = nullptr;
    ZPR_UInt16 ksm_pid = kKsmPid;
};

// packets stays empty when create fails; points is read back either way.
struct Outcome {
    ZPR_Result create = ZPR_SUCCESS;
    ZPR_Result end = ZPR_SUCCESS;  // result of the Read that ended the stream
    std::vector<Packet> packets;
    std::vector<ZPR_Int32> points;
};

Outcome Encrypt(const std::vector<Packet>& source, const Options& options) {
    Outcome outcome;
    Bytes bytes;
    for (const Packet& p : source) bytes.insert(bytes.end(), p.begin(), p.end());
    ZPR_MemoryStream* memory = nullptr;
    // Empty input passes a null buffer with size 0.
    EXPECT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes.empty() ? nullptr : bytes.data(),
                                                static_cast<ZPR_Size>(bytes.size()), &memory),
              ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> input(static_cast<ZPR_InputStream*>(memory));
    QEL_RotationPointArray* points = nullptr;
    EXPECT_EQ(QEL_RotationPointArray_Create(0, &points), ZPR_SUCCESS);
    for (ZPR_Int32 point : options.points) QEL_RotationPointArray_Append(points, point);

    ZPR_Ref<ZPR_InputStream> stream;
    outcome.create = QEL_AdaptiveAwareEncryptingInputStream_Create(
        input.get(), kContentId, kKey, nullptr, 3, 10, kSeed, sizeof kSeed, 0, points, options.ksm_pid,
        options.rights_issuer, nullptr, nullptr, nullptr, 0, stream.out());
    if (outcome.create == ZPR_SUCCESS) {
        Bytes out;
        ZPR_UInt8 block[1000];
        // The first non-success result is kept as end; bytes returned by that same call are still
        // appended.
        for (;;) {
            ZPR_Size got = 0;
            outcome.end = stream->Read(block, sizeof block, &got);
            out.insert(out.end(), block, block + got);
            if (outcome.end != ZPR_SUCCESS) break;
        }
        // A trailing partial packet is dropped.
        for (std::size_t at = 0; at + 188 <= out.size(); at += 188) outcome.packets.emplace_back(out.begin() + at, out.begin() + at + 188);
    }
    for (ZPR_UInt32 i = 0; i < QEL_RotationPointArray_GetCount(points); ++i) {
        ZPR_Int32 value = 0;
        QEL_RotationPointArray_GetItem(points, i, &value);
        outcome.points.push_back(value);
    }
    // The stream is released before the point array it was given is destroyed.
    stream.Reset();
    QEL_RotationPointArray_Destroy(points);
    return outcome;
}

TEST(AdaptiveAwareEncryptingInputStreamTest, RotatesExactlyAtThePoints) {
    // 300 input packets plus 2 KSMs give 302 outputs. The KSM inserted at 100 shifts every later
    // packet by one, so the second point is saved as 201.
    const Outcome o = Encrypt(Stream(300), {{100, 200}});
    ASSERT_EQ(o.create, ZPR_SUCCESS);
    EXPECT_EQ(o.end, ZPR_ERROR_END_OF_STREAM);
    ASSERT_EQ(o.points, (std::vector<ZPR_Int32>{100, 201}));
    ASSERT_EQ(o.packets.size(), 302u);
    for (std::size_t k = 0; k < 2; ++k) {
        const Packet& ksm = o.packets[static_cast<std::size_t>(o.points[k])];
        EXPECT_EQ(Pid(ksm), kKsmPid);
        // Byte 5 is the table_id after pointer_field: 0x80 for the first KSM, 0x81 for the second.
        EXPECT_EQ(ksm[5], 0x80 | k);
    }
    // Starts at 2 to skip the clear PAT and PMT.
    for (std::size_t i = 2; i < o.packets.size(); ++i) {
        const Packet& p = o.packets[i];
        if (Pid(p) == kKsmPid) continue;
        // Clear before the first KSM, then scrambling value 2, then 3 after the second.
        const int expected = i < 100 ? 0 : (i < 201 ? 2 : 3);
        EXPECT_EQ(Scrambling(p), expected) << "output packet " << i;
    }
    // Exactly one KSM per point reached, nowhere else.
    std::size_t ksms = 0;
    for (const Packet& p : o.packets) ksms += Pid(p) == kKsmPid ? 1 : 0;
    EXPECT_EQ(ksms, 2u);
}

TEST(AdaptiveAwareEncryptingInputStreamTest, RightsUrlsFollowThePmtsBeforeTheFirstPointOnly) {
    std::vector<Packet> source = Stream(150);
    const auto pmt = Pmt();
    // 150 packets, a repeated 1-packet PMT and one media packet: 152 inputs.
    source.insert(source.end(), pmt.begin(), pmt.end());  // a PMT again after the first point
    source.push_back(Media(kVideoPid, 151));
    const Outcome o = Encrypt(source, {{100}, "http://ri/"});
    ASSERT_EQ(o.end, ZPR_ERROR_END_OF_STREAM);
    // PAT, PMT, CAT, rights-URL table, then the media: the first KSM stands two packets later.
    ASSERT_EQ(o.points, (std::vector<ZPR_Int32>{102}));
    EXPECT_EQ(Pid(o.packets[2]), 1);
    const ZPR_UInt16 table_pid = Pid(o.packets[3]);
    EXPECT_NE(table_pid, kKsmPid);
    // 0x82 is the table_id of the rights-URL table.
    EXPECT_EQ(o.packets[3][5], 0x82);
    for (std::size_t i = 102; i < o.packets.size(); ++i) {
        EXPECT_NE(Pid(o.packets[i]), 1);
        EXPECT_NE(Pid(o.packets[i]), table_pid);
    }
}

TEST(AdaptiveAwareEncryptingInputStreamTest, TheRightsUrlTableNeverTakesTheKsmPid) {
    // 32 would be the lowest free PID: it is the caller's KSM PID and stays reserved for it.
    const Outcome o = Encrypt(Stream(50), {{20}, "http://ri/", 32});
    ASSERT_EQ(o.end, ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(Pid(o.packets[3]), 33);
    EXPECT_EQ(Pid(o.packets[static_cast<std::size_t>(o.points[0])]), 32);
}

TEST(AdaptiveAwareEncryptingInputStreamTest, TheRightsUrlTableMovesOffAPidTheInputUsesLater) {
    // The rights-URL table takes 32; an input packet on 32 then moves it to 33, announced by a
    // CAT and the table before that packet. The rotation points count the announcement.
    std::vector<Packet> source = Stream(150);
    // Inserted at input index 50. Two packets are added at the front, so it would sit at output
    // 52. A CAT and the table at 52 and 53 push it to 54. The points become 100+4 = 104 and
    // 120+4+1 = 125.
    const Packet late = Media(32, 7);
    source.insert(source.begin() + 50, late);
    const Outcome o = Encrypt(source, {{100, 120}, "http://ri/"});
    ASSERT_EQ(o.end, ZPR_ERROR_END_OF_STREAM);
    ASSERT_EQ(o.points, (std::vector<ZPR_Int32>{104, 125}));
    for (ZPR_Int32 point : o.points) EXPECT_EQ(Pid(o.packets[static_cast<std::size_t>(point)]), kKsmPid);
    EXPECT_EQ(Pid(o.packets[3]), 32);
    EXPECT_EQ(Pid(o.packets[52]), 1);
    EXPECT_EQ(o.packets[52][17] & 0x1F, 0);  // CA_PID 33 in the CAT's Marlin descriptor
    EXPECT_EQ(o.packets[52][18], 33);
    EXPECT_EQ(Pid(o.packets[53]), 33);
    EXPECT_EQ(o.packets[54], late);
}

TEST(AdaptiveAwareEncryptingInputStreamTest, PointsThatCannotBeReachedFailTheRead) {
    struct Case {
        const char* name;
        std::vector<Packet> source;
        std::vector<ZPR_Int32> points;
        ZPR_Result end;
        std::vector<ZPR_Int32> saved;
    };
    // Points that are empty, start at 0 or do not rise fail the read, and the array keeps its
    // given values. A point reached has every later saved point shifted by its KSM, e.g. {3,20}
    // becomes {3,21}. Points past the end stay as given.
    const std::vector<Case> cases = {
        {"empty list", Stream(50), {}, ZPR_ERROR_OUT_OF_RANGE, {}},
        {"first point 0", Stream(50), {0, 20}, ZPR_ERROR_INVALID_PARAMETERS, {0, 20}},
        {"falling points", Stream(300), {200, 100}, ZPR_ERROR_INVALID_PARAMETERS, {200, 100}},
        {"repeated point", Stream(300), {200, 200}, ZPR_ERROR_INVALID_PARAMETERS, {200, 200}},
        // The PMT takes packets 1 and 2: after packet 1 nothing is output, so point 2 is passed.
        {"point inside the PMT", Stream(50, 250), {2, 20}, ZPR_ERROR_INVALID_PARAMETERS, {2, 20}},
        {"point after the PMT", Stream(50, 250), {3, 20}, ZPR_ERROR_END_OF_STREAM, {3, 21}},
        {"points past the end stay", Stream(50), {10, 5000}, ZPR_ERROR_END_OF_STREAM, {10, 5000}},
        {"PMT names the KSM PID", Stream(50, 0, kKsmPid), {10}, ZPR_ERROR_INVALID_FORMAT, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Encrypt(c.source, {c.points});
        // Creation succeeds in every case; the errors come only from Read.
        ASSERT_EQ(o.create, ZPR_SUCCESS);
        EXPECT_EQ(o.end, c.end);
        EXPECT_EQ(o.points, c.saved);
    }
}

TEST(AdaptiveAwareEncryptingInputStreamTest, CreationReadsNothingAndChecksItsArguments) {
    // Creation reads no input: even an empty source creates a stream, and the first read ends it
    // with no packets.
    const Outcome empty = Encrypt({}, {{10}});
    EXPECT_EQ(empty.create, ZPR_SUCCESS);
    EXPECT_EQ(empty.end, ZPR_ERROR_END_OF_STREAM);
    EXPECT_TRUE(empty.packets.empty());
    // KSM PID 8191, the null-packet PID, and 15, inside the reserved 0–15 range, are refused at
    // creation.
    EXPECT_EQ(Encrypt({}, {{10}, nullptr, 8191}).create, ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(Encrypt({}, {{10}, nullptr, 15}).create, ZPR_ERROR_INVALID_PARAMETERS);
}

TEST(AdaptiveAwareEncryptingInputStreamTest, AnswersItsFacesButNotTheResetter) {
    ZPR_MemoryStream* memory = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_CreateFromBuffer(nullptr, 0, &memory), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> input(static_cast<ZPR_InputStream*>(memory));
    QEL_RotationPointArray* points = nullptr;
    ASSERT_EQ(QEL_RotationPointArray_Create(0, &points), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> stream;
    ASSERT_EQ(QEL_AdaptiveAwareEncryptingInputStream_Create(input.get(), kContentId, kKey, nullptr, 3, 2, kSeed,
                                                            sizeof kSeed, 0, points, kKsmPid, nullptr, nullptr,
                                                            nullptr, nullptr, 0, stream.out()),
              ZPR_SUCCESS);
    // Each of these four ids, version 1, returns an interface.
    for (const ZPR_InterfaceId id : {ZPR_InterfaceId{1, 1}, ZPR_InterfaceId{2, 1}, ZPR_InterfaceId{5, 1},
                                     ZPR_InterfaceId{32, 1}}) {
        EXPECT_NE(stream->GetInterface(&id), nullptr);
    }
    const ZPR_InterfaceId resetter{34, 1};
    EXPECT_EQ(stream->GetInterface(&resetter), nullptr);
    // Through the stream, ResetDrm reports not supported, matching the null lookup of id 34.
    EXPECT_EQ(QEL_DrmResetter_ResetDrm(stream.get(), kContentId, kKey), ZPR_ERROR_NOT_SUPPORTED);
    const ZPR_InterfaceId other_version{5, 2};
    EXPECT_EQ(stream->GetInterface(&other_version), nullptr);
    // The same call with 121 in place of 2 is refused at creation.
    EXPECT_EQ(QEL_AdaptiveAwareEncryptingInputStream_Create(input.get(), kContentId, kKey, nullptr, 3, 121, kSeed,
                                                            sizeof kSeed, 0, points, kKsmPid, nullptr, nullptr,
                                                            nullptr, nullptr, 0, stream.out()),
              ZPR_ERROR_INVALID_PARAMETERS);
    stream.Reset();
    QEL_RotationPointArray_Destroy(points);
}

}  // namespace
