/*
 * Tests the bit reader and writer, which handle fields most significant bit first, and the CRC-32
 * used on sections. The reader works through 32-bit words, so its cases aim at fields that
 * straddle two words, at reads past the end that yield zeros without touching bytes outside the
 * range, and at skips. The writer cases check packing, the byte alignment needed by WriteBytes,
 * and refusals that leave the buffer as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QelBitStream.h"
#include "TsTestSupport.h"

using ts_test::Bytes;
using ts_test::Hex;

namespace {

// One step of a read sequence: the bits to read, the value expected and the bits left afterwards.
struct ReadStep {
    ZPR_UInt32 bits;
    ZPR_UInt32 expected;
    ZPR_UInt32 bits_left_after;
};

TEST(BitReader, ReadsMostSignificantBitFirstAcrossWordsAndZeroPastTheEnd) {
    const Bytes data = Hex("01 02 03 04 05 06 07");
    QEL_BitReader reader;
    ASSERT_EQ(QEL_BitReader_Init(&reader, data.data(), static_cast<ZPR_Size>(data.size())), ZPR_SUCCESS);
    EXPECT_EQ(QEL_BitReader_GetBitsLeft(&reader), 56u);
    // 56 bits are used up by 32 then 24; later reads of 8 and 32 bits return 0 and the count stays
    // at 0 instead of wrapping.
    const ReadStep steps[] = {{32, 0x01020304, 24}, {24, 0x050607, 0}, {8, 0, 0}, {32, 0, 0}};
    for (const ReadStep& step : steps) {
        EXPECT_EQ(QEL_BitReader_ReadBits(&reader, step.bits), step.expected) << step.bits;
        EXPECT_EQ(QEL_BitReader_GetBitsLeft(&reader), step.bits_left_after);
    }
}

TEST(BitReader, FieldsThatStraddleWords) {
    const Bytes packet_start = Hex("47 01 00");
    QEL_BitReader reader;
    QEL_BitReader_Init(&reader, packet_start.data(), 3);
    // 0x47 is 01000111: its top 3 bits 010 give 2, and its low 5 bits 00111 followed by 0x01 give
    // the 13-bit value 0x0701.
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 3), 0x2u);
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 13), 0x0701u);

    // 5 bits left in the first word, 20 wanted: the high part from the cache, the rest from the next word.
    const Bytes eight = Hex("FF FF FF E5 AB CD EF 12");
    QEL_BitReader_Init(&reader, eight.data(), 8);
    // 24 one bits plus the top 3 bits of 0xE5 (11100101) make 27 ones, leaving 00101 in the first
    // word.
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 27), 0x7FFFFFFu);
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 20), (0x05u << 15) | (0xABCDu >> 1));
    // The next bit is the lowest bit of 0xCD, which is 1; 64 - 27 - 20 - 1 = 16 bits remain.
    EXPECT_EQ(QEL_BitReader_ReadBit(&reader), 1u);
    EXPECT_EQ(QEL_BitReader_GetBitsLeft(&reader), 16u);
}

TEST(BitReader, NeverReadsOutsideItsRange) {
    // The range is the first 3 bytes of a larger block whose fourth byte must stay unseen.
    const Bytes block = Hex("AB CD EF 99");
    QEL_BitReader reader;
    QEL_BitReader_Init(&reader, block.data(), 3);
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 19), 0xABCDEFu >> 5);
    // 19 + 13 = 32 bits are asked for but only 24 exist, so the low 8 bits must be zero; reading
    // 0x99 would put it there.
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 13), (0xEFu & 0x1F) << 8) << "the low 5 bits, then zeros";
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 8), 0u);
}

TEST(BitReader, SkipsWholeWordsAndRefusesOversizedRanges) {
    const Bytes data = Hex("00 00 00 00 00 00 00 00 12 34 56 78");
    QEL_BitReader reader;
    QEL_BitReader_Init(&reader, data.data(), 12);
    // 3 + 65 = 68 bits is 8 bytes and 4 bits, past both zero words.
    QEL_BitReader_SkipBits(&reader, 3);
    QEL_BitReader_SkipBits(&reader, 65);  // lands 4 bits into the third word
    // 0x23 is the low nibble of 0x12 and the high nibble of 0x34; 96 - 76 = 20 bits remain.
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 8), 0x23u);
    EXPECT_EQ(QEL_BitReader_GetBitsLeft(&reader), 20u);
    // A skip larger than what remains stops at the end instead of wrapping the position.
    QEL_BitReader_SkipBits(&reader, 0xFFFFFFFFu);
    EXPECT_EQ(QEL_BitReader_GetBitsLeft(&reader), 0u);
    EXPECT_EQ(QEL_BitReader_ReadBits(&reader, 32), 0u);

    EXPECT_EQ(QEL_BitReader_Init(&reader, data.data(), 0x80000000u), ZPR_SUCCESS);
    EXPECT_EQ(QEL_BitReader_Init(&reader, data.data(), static_cast<ZPR_Size>(-4)), ZPR_ERROR_OUT_OF_RANGE);
}

TEST(BitWriter, PacksFieldsInOrderAndRefusesWhatDoesNotFit) {
    ZPR_UInt8 out[4];
    // The 0xAA fill shows that every byte is written and that the refused write below changes
    // nothing.
    std::memset(out, 0xAA, sizeof out);
    QEL_BitWriter writer;
    ASSERT_EQ(QEL_BitWriter_Init(&writer, out, 4), ZPR_SUCCESS);
    // 7 in 3 bits is 111 and 0x100 in 13 bits is 0000100000000, giving E1 00; then 1111 and 5 in
    // 12 bits give F0 05.
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 7, 3), ZPR_SUCCESS);
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 0x100, 13), ZPR_SUCCESS);
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 15, 4), ZPR_SUCCESS);
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 5, 12), ZPR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 4), Hex("E1 00 F0 05"));
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 1, 1), ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(Bytes(out, out + 4), Hex("E1 00 F0 05"));
}

TEST(BitWriter, WritesThirtyTwoBitsAndBytesOnlyOnBoundaries) {
    ZPR_UInt8 out[6];
    QEL_BitWriter writer;
    QEL_BitWriter_Init(&writer, out, 6);
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 0xF, 4), ZPR_SUCCESS);
    const ZPR_UInt8 bytes[2] = {0x12, 0x34};
    // After 4 bits the writer is not on a byte boundary, so WriteBytes fails with
    // ZPR_ERROR_INVALID_STATE.
    EXPECT_EQ(QEL_BitWriter_WriteBytes(&writer, bytes, 2), ZPR_ERROR_INVALID_STATE);
    // The 32 bits land a nibble late: F, DEADBEEF, then 5 give FD EA DB EE F5, aligned again after
    // 40 bits.
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 0xDEADBEEF, 32), ZPR_SUCCESS);
    EXPECT_EQ(QEL_BitWriter_WriteBits(&writer, 0x5, 4), ZPR_SUCCESS);
    // Only one byte of room is left, so two bytes are refused whole and one is written.
    EXPECT_EQ(QEL_BitWriter_WriteBytes(&writer, bytes, 2), ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(QEL_BitWriter_WriteBytes(&writer, bytes, 1), ZPR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 6), Hex("FD EA DB EE F5 12"));

    EXPECT_EQ(QEL_BitWriter_Init(&writer, nullptr, 4), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_BitWriter_Init(&writer, out, 0), ZPR_ERROR_INVALID_PARAMETERS);
}

struct CrcCase {
    const char* name;
    Bytes data;
    ZPR_UInt32 expected;
};

// Empty input returns the initial value 0xFFFFFFFF unchanged, and a section followed by its own
// CRC, high byte first, gives 0, which is how a received section can be checked.
TEST(Crc32, MatchesTheMpegCrc) {
    const std::string digits = "123456789";
    const CrcCase cases[] = {
        {"check value", Bytes(digits.begin(), digits.end()), 0x0376E6E7u},
        {"empty", {}, 0xFFFFFFFFu},
        {"PAT section", Hex("00 B0 0D 00 01 C1 00 00 00 01 E1 00"), 0xE8F95E7Du},
        {"PAT with its CRC", Hex("00 B0 0D 00 01 C1 00 00 00 01 E1 00 E8 F9 5E 7D"), 0u},
    };
    for (const CrcCase& c : cases) {
        EXPECT_EQ(QEL_ComputeCrc32(c.data.data(), static_cast<ZPR_Size>(c.data.size())), c.expected) << c.name;
    }
}

}  // namespace
