/*
 * Checks the transport-stream packet parser and serializer against hand-built 188-byte packets and
 * the fixture files. Local helpers build adaptation fields, break the sync byte and serialize into
 * a zeroed buffer. Table-driven cases fix the result code, payload size and whether an adaptation
 * field record is attached after each parse, whatever the result. Round trips parse and then
 * serialize, and compare with the input, or with the bytes expected once stuffing, reserved bits
 * or skipped content are rewritten. Further tests cover records filled in by code, copies of
 * records, the header writer and the PCR in seconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "QelTsPacket.h"
#include "TsTestSupport.h"

using ts_test::Bytes;
using ts_test::Concat;
using ts_test::Hex;
using ts_test::MakePacket;

namespace {

Bytes Repeat(ZPR_UInt8 value, std::size_t count) { return Bytes(count, value); }

// An adaptation field: length byte, flags byte, content, then stuffing up to the length.
Bytes AdaptationField(ZPR_UInt8 length, ZPR_UInt8 flags, const Bytes& content = {}, ZPR_UInt8 stuffing = 0xFF) {
    // The length byte counts the bytes after itself, so the field is padded to length + 1 bytes.
    // For example, AdaptationField(7, 0x10, pcr) is 2 + 6 = 8 bytes with no stuffing. Content
    // longer than the length is kept, not cut, which is how the cases below build fields that
    // overrun their declared length.
    Bytes field{length, flags};
    field.insert(field.end(), content.begin(), content.end());
    while (field.size() < static_cast<std::size_t>(length) + 1) field.push_back(stuffing);
    return field;
}

// Overwrites the first byte, where MakePacket puts 0x47, so the packet has no sync byte.
Bytes WithoutSync(Bytes packet) {
    packet[0] = 0x46;
    return packet;
}

// Serializes into 188 zero bytes and returns them even when the call fails. The result is reported
// only if the caller asks for it.
Bytes Serialize(const QEL_Mpeg2TsPacket& packet, ZPR_Result* result = nullptr) {
    Bytes out(QEL_MPEG2_TS_PACKET_SIZE, 0);
    const ZPR_Result r = QEL_Mpeg2TsPacket_Serialize(&packet, out.data());
    if (result != nullptr) *result = r;
    return out;
}

// One parse expectation: the result code, plus payload_size and whether an adaptation field record
// is attached after the call.
struct ParseCase {
    const char* name;
    Bytes packet;
    ZPR_Result result;
    ZPR_UInt32 payload_size;
    bool has_adaptation_field;
};

TEST(TsPacket, ParseFollowsTheAdaptationFieldRules) {
    const Bytes pcr = Hex("00 00 00 01 80 2A");
    // Worked sizes: with a 7-byte PCR field the payload is 188 - 4 - 8 = 176. A PCR needs 6 bytes
    // after the flags byte, so length 6 fails. Private data of 1 + 3 bytes after the flags byte
    // overruns length 4. An extension of 1 + 2 bytes overruns length 3. An ltw flag needs 2 bytes
    // where the extension length leaves 1. An empty field (length 0) attaches no record. Packets
    // with the transport error bit or adaptation_field_control 0 parse with no payload, even with
    // an invalid length byte after the header.
    const ParseCase cases[] = {
        {"payload only", MakePacket(0x100, true, 1, 3, Repeat(0x11, 184)), ZPR_SUCCESS, 184, false},
        {"empty adaptation field", MakePacket(0x100, false, 3, 3, Concat({{0x00}, Repeat(0x22, 183)})), ZPR_SUCCESS,
         183, false},
        {"adaptation field only, 183", MakePacket(0x100, false, 2, 3, AdaptationField(183, 0x00)), ZPR_SUCCESS, 0, true},
        {"adaptation field only, too short", MakePacket(0x100, false, 2, 3, AdaptationField(100, 0x00)),
         ZPR_ERROR_INVALID_FORMAT, 0, false},
        {"both, adaptation field 183", MakePacket(0x100, false, 3, 3, AdaptationField(183, 0x00)), ZPR_SUCCESS, 0, true},
        {"length 184", MakePacket(0x100, false, 3, 3, {184, 0x00}), ZPR_ERROR_INVALID_FORMAT, 0, false},
        {"PCR with 5 bytes left", MakePacket(0x100, false, 3, 3, AdaptationField(6, 0x10, pcr)),
         ZPR_ERROR_INVALID_FORMAT, 0, false},
        {"PCR", MakePacket(0x100, false, 3, 3, AdaptationField(7, 0x10, pcr)), ZPR_SUCCESS, 176, true},
        {"private data past the field", MakePacket(0x100, false, 3, 3, AdaptationField(4, 0x02, {3, 1, 2})),
         ZPR_ERROR_INVALID_FORMAT, 0, false},
        {"extension past the field", MakePacket(0x100, false, 3, 3, AdaptationField(3, 0x01, {2, 0})),
         ZPR_ERROR_INVALID_FORMAT, 0, false},
        {"ltw flag without room", MakePacket(0x100, false, 3, 3, AdaptationField(4, 0x01, {2, 0x80, 0})),
         ZPR_ERROR_INVALID_FORMAT, 0, false},
        {"transport error: header only", MakePacket(0x100, true, 3, 3, {200}, 0x00, true), ZPR_SUCCESS, 0, false},
        {"adaptation_field_control 0", MakePacket(0x100, true, 0, 3, Repeat(0x33, 184)), ZPR_SUCCESS, 0, false},
        {"no sync byte", WithoutSync(MakePacket(0x100, true, 1, 0, {})), QEL_ERROR_NO_SYNC_BYTE, 0, false},
    };
    // The record is left uninitialized before each parse. The expectations therefore hold only if
    // Parse sets payload_size and adaptation_field on every result, including errors.
    for (const ParseCase& c : cases) {
        QEL_Mpeg2TsPacket packet;
        EXPECT_EQ(QEL_Mpeg2TsPacket_Parse(c.packet.data(), &packet), c.result) << c.name;
        EXPECT_EQ(packet.payload_size, c.payload_size) << c.name;
        EXPECT_EQ(packet.adaptation_field != nullptr, c.has_adaptation_field) << c.name;
    }
}

TEST(TsPacket, ParseReadsTheHeaderFieldsAndClearsTheRecord) {
    QEL_Mpeg2TsPacket packet;
    const Bytes with_field = MakePacket(0x1ABC, true, 3, 0xB, AdaptationField(7, 0x10, Hex("00 00 00 01 80 2A")));
    ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(with_field.data(), &packet), ZPR_SUCCESS);
    EXPECT_EQ(packet.pid, 0x1ABC);
    // Only the payload_unit_start bit was set, so it is the only header flag.
    EXPECT_EQ(packet.header_flags, QEL_TS_FLAG_PAYLOAD_UNIT_START);
    EXPECT_EQ(packet.adaptation_field_control, 3u);
    EXPECT_EQ(packet.continuity_counter, 0xB);
    // The attached field lives inside the record itself, not in separate memory.
    EXPECT_EQ(packet.adaptation_field, &packet.adaptation_field_storage);

    // The record is reused, so these checks also show that a second parse replaces what the first
    // one left.
    Bytes scrambled = MakePacket(0x0101, false, 1, 0, Repeat(0x44, 184));
    scrambled[1] |= 0x20;   // transport_priority
    scrambled[3] |= 0xC0;   // odd key
    ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(scrambled.data(), &packet), ZPR_SUCCESS);
    EXPECT_EQ(packet.header_flags, QEL_TS_FLAG_TRANSPORT_PRIORITY);
    EXPECT_EQ(packet.transport_scrambling_control, 3u);
    EXPECT_EQ(packet.adaptation_field, nullptr) << "the previous packet's adaptation field is gone";

    // A short payload leaves zeros after it, not the previous packet's bytes.
    const Bytes short_payload = MakePacket(0x0101, false, 3, 0, Concat({AdaptationField(100, 0x00), Repeat(0x55, 83)}));
    // 188 - 4 header bytes - 101 field bytes leaves 83 payload bytes.
    ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(short_payload.data(), &packet), ZPR_SUCCESS);
    EXPECT_EQ(packet.payload_size, 83u);
    EXPECT_EQ(packet.payload[82], 0x55);
    EXPECT_EQ(packet.payload[83], 0x00);
    // A null input or a null output record is rejected.
    EXPECT_EQ(QEL_Mpeg2TsPacket_Parse(nullptr, &packet), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_Mpeg2TsPacket_Parse(short_payload.data(), nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

// One round trip. Cases whose output differs from the input give the expected bytes.
struct RoundTripCase {
    const char* name;
    Bytes input;
    Bytes expected;   // empty: the input itself
};

TEST(TsPacket, SerializeGivesBackTheBytesExceptStuffingAndReservedBits) {
    const Bytes pcr = Hex("12 34 56 78 FE 55");
    const Bytes extension_with_unknown_bytes = Hex("07 00 A1 B2 C3 D4 E5 F6");  // E=7, no known flags, 6 later bytes
    const Bytes piecewise = Hex("04 40 00 12 34");                              // reserved '00' before the rate
    // Flags 0x1E carry PCR, OPCR, splice countdown and private data: 6 + 6 + 1 + 4 content bytes
    // plus the flags byte make 18, so length 19 leaves one stuffing byte and 188 - 4 - 20 = 164
    // payload bytes. In the transport error case, everything after the header comes out as a zero
    // byte followed by 0xFF. With adaptation_field_control 0, everything after the header comes
    // out as 0xFF.
    const RoundTripCase cases[] = {
        {"payload only", MakePacket(0x100, true, 1, 7, Repeat(0x5A, 184)), {}},
        {"empty adaptation field", MakePacket(0x100, false, 3, 7, Concat({{0x00}, Repeat(0x5A, 183)})), {}},
        {"PCR, OPCR, splice, private data",
         MakePacket(0x100, false, 3, 7,
                    Concat({AdaptationField(19, 0x1E, Concat({pcr, pcr, {0xFE}, {3, 9, 8, 7}})), Repeat(0x5A, 164)})),
         {}},
        {"adaptation field only", MakePacket(0x100, false, 2, 7, AdaptationField(183, 0x80)), {}},
        {"unknown extension bytes are kept",
         MakePacket(0x100, false, 3, 7, Concat({AdaptationField(9, 0x01, extension_with_unknown_bytes), Repeat(1, 174)})),
         {}},
        {"stuffing comes out as 0xFF", MakePacket(0x100, false, 3, 7, Concat({AdaptationField(21, 0x00, {}, 0x00), Repeat(2, 162)})),
         MakePacket(0x100, false, 3, 7, Concat({AdaptationField(21, 0x00, {}, 0xFF), Repeat(2, 162)}))},
        {"piecewise rate reserved bits come out as ones",
         MakePacket(0x100, false, 3, 7, Concat({AdaptationField(6, 0x01, piecewise), Repeat(3, 177)})),
         MakePacket(0x100, false, 3, 7, Concat({AdaptationField(6, 0x01, Hex("04 40 C0 12 34")), Repeat(3, 177)}))},
        {"transport error: header and 0xFF",
         MakePacket(0x100, false, 3, 7, Concat({{0x05}, Repeat(0x5A, 183)}), 0xFF, true),
         MakePacket(0x100, false, 3, 7, {0x00}, 0xFF, true)},
        {"adaptation_field_control 0: header and 0xFF", MakePacket(0x100, false, 0, 7, Repeat(0x5A, 184)),
         MakePacket(0x100, false, 0, 7, {})},
    };
    for (const RoundTripCase& c : cases) {
        QEL_Mpeg2TsPacket packet;
        ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(c.input.data(), &packet), ZPR_SUCCESS) << c.name;
        ZPR_Result result = ZPR_FAILURE;
        const Bytes out = Serialize(packet, &result);
        EXPECT_EQ(result, ZPR_SUCCESS) << c.name;
        // An empty expected value means the serialized packet must equal its input.
        EXPECT_EQ(out, c.expected.empty() ? c.input : c.expected) << c.name;
    }
}

TEST(TsPacket, SerializeOfRecordsBuiltInCode) {
    QEL_Mpeg2TsPacket packet{};
    // 0x2345 is cut to 0x0345 and continuity_counter 0x1F to 0xF, so the header is 47 03 45 1F,
    // with adaptation_field_control 1 in the top nibble of byte 3.
    packet.pid = 0x2345;  // cut to 13 bits
    packet.adaptation_field_control = 1;
    packet.continuity_counter = 0x1F;
    packet.payload_size = 100;
    for (int i = 0; i < 100; ++i) packet.payload[i] = static_cast<ZPR_UInt8>(i);
    const Bytes out = Serialize(packet);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Hex("47 03 45 1F"));
    EXPECT_EQ(out[4 + 99], 99);
    // Bytes 104 to 187 follow the 100 payload bytes and are filled with 0xFF.
    EXPECT_EQ(Bytes(out.begin() + 104, out.end()), Repeat(0xFF, 84));

    ZPR_Result result = ZPR_SUCCESS;
    // 185 payload bytes cannot fit in the 184 after the header.
    packet.payload_size = 185;
    Serialize(packet, &result);
    EXPECT_EQ(result, ZPR_ERROR_INTERNAL);

    // An adaptation field whose flagged content is longer than its declared length.
    packet.payload_size = 0;
    packet.adaptation_field_control = 3;
    QEL_AdaptationField* field = QEL_Mpeg2TsPacket_AttachAdaptationField(&packet);
    // PCR and OPCR need 1 + 6 + 6 = 13 bytes, more than the declared 7.
    field->length = 7;
    field->flags = QEL_AF_FLAG_PCR | QEL_AF_FLAG_OPCR;
    Serialize(packet, &result);
    EXPECT_EQ(result, ZPR_ERROR_OUT_OF_RANGE);
    field->flags = QEL_AF_FLAG_PCR;
    // 184 is past the largest adaptation field length, 183, that fits after the header.
    field->length = 184;
    Serialize(packet, &result);
    EXPECT_EQ(result, ZPR_ERROR_OUT_OF_RANGE);

    // Without a record, adaptation_field_control 2 gives a 0 length byte.
    QEL_Mpeg2TsPacket_FreeAdaptationField(&packet);
    packet.adaptation_field_control = 2;
    const Bytes bare = Serialize(packet, &result);
    EXPECT_EQ(result, ZPR_SUCCESS);
    // With no record attached, the length byte is written as 0 and the rest as 0xFF.
    EXPECT_EQ(bare[4], 0x00);
    EXPECT_EQ(bare[5], 0xFF);
}

TEST(TsPacket, CopiesKeepTheirOwnAdaptationField) {
    const Bytes input = MakePacket(0x100, false, 3, 7,
                                   Concat({AdaptationField(9, 0x01, Hex("07 00 A1 B2 C3 D4 E5 F6")), Repeat(1, 174)}));
    QEL_Mpeg2TsPacket original;
    ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(input.data(), &original), ZPR_SUCCESS);
    // A copied record must point at its own storage, down to the nested extension. Reparsing the
    // original afterwards must leave the copy serializing to the first input.
    QEL_Mpeg2TsPacket copy(original);
    EXPECT_EQ(copy.adaptation_field, &copy.adaptation_field_storage);
    EXPECT_EQ(copy.adaptation_field->extension, &copy.adaptation_field->extension_storage);
    const Bytes other = MakePacket(0x100, false, 1, 0, Repeat(0, 184));
    ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(other.data(), &original), ZPR_SUCCESS);
    EXPECT_EQ(Serialize(copy), input);
}

TEST(TsPacket, HeaderWriterCutsEachValueToItsField) {
    ZPR_UInt8 out[4];
    // Each value is masked to its field width. Byte 1 is 0xFF: the three one-bit flags fill its
    // top three bits and PID 0xFFFF is cut to 13 bits. Byte 3 is 0x93 = 10 01 0011: 6 is cut to 2,
    // 5 to 1 and 0x13 to 3.
    ASSERT_EQ(QEL_Mpeg2TsPacketHeader_Write(out, 1, 1, 1, 0xFFFF, 6, 5, 0x13), ZPR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 4), Hex("47 FF FF 93"));
    // Only the second flag is set and gives 0x40. Continuity value 16 wraps to 0, leaving 0x10
    // from adaptation_field_control 1.
    ASSERT_EQ(QEL_Mpeg2TsPacketHeader_Write(out, 0, 1, 0, 0x0000, 0, 1, 16), ZPR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 4), Hex("47 40 00 10"));
}

TEST(TsPacket, PcrInSeconds) {
    QEL_AdaptationField field{};
    // A null field and a field with PCR_flag clear both give -1.
    EXPECT_EQ(QEL_AdaptationField_GetPcrSeconds(nullptr), -1.0f);
    EXPECT_EQ(QEL_AdaptationField_GetPcrSeconds(&field), -1.0f) << "PCR_flag clear";
    field.flags = QEL_AF_FLAG_PCR;
    const Bytes small = Hex("00 00 00 01 80 2A");  // base 3, extension 42: 942 ticks
    std::copy(small.begin(), small.end(), field.pcr);
    // 942 = 3 * 300 + 42 ticks of the 27 MHz clock. The exact float equality needs the function to
    // round the same double to float.
    EXPECT_EQ(QEL_AdaptationField_GetPcrSeconds(&field), static_cast<float>(942.0 / 27000000.0));
    const Bytes largest = Hex("FF FF FF FF FF FF");  // base 2^33 - 1, extension 511
    std::copy(largest.begin(), largest.end(), field.pcr);
    // The largest PCR: a 33-bit base times 300 plus a 9-bit extension.
    const double ticks = 8589934591.0 * 300.0 + 511.0;
    EXPECT_EQ(QEL_AdaptationField_GetPcrSeconds(&field), static_cast<float>(ticks / 27000000.0));
}

TEST(TsPacket, EveryFixturePacketRoundTrips) {
    // Every fixture must be whole 188-byte packets that each parse and serialize back byte for
    // byte. At least one packet per file must carry an adaptation field, so the field path is
    // exercised on real data.
    for (const char* name : ts_test::kFixtures) {
        const Bytes file = ts_test::LoadData(name);
        ASSERT_FALSE(file.empty()) << name;
        ASSERT_EQ(file.size() % QEL_MPEG2_TS_PACKET_SIZE, 0u) << name;
        QEL_Mpeg2TsPacket packet;
        Bytes out(QEL_MPEG2_TS_PACKET_SIZE);
        std::size_t with_field = 0;
        for (std::size_t at = 0; at < file.size(); at += QEL_MPEG2_TS_PACKET_SIZE) {
            ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(file.data() + at, &packet), ZPR_SUCCESS) << name << " @" << at;
            if (packet.adaptation_field != nullptr) ++with_field;
            ASSERT_EQ(QEL_Mpeg2TsPacket_Serialize(&packet, out.data()), ZPR_SUCCESS) << name << " @" << at;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), file.begin() + static_cast<std::ptrdiff_t>(at)))
                << name << " packet " << at / QEL_MPEG2_TS_PACKET_SIZE;
        }
        EXPECT_GT(with_field, 0u) << name;
    }
}

}  // namespace
