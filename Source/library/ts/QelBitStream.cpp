/*
 * Implements the MSB-first bit reader and writer and the table-driven CRC over caller-owned bytes.
 * The reader pulls its range in through a 32-bit cache: ReadBits and SkipBits consume the cache's
 * low unread bits and call LoadWord for the next big-endian word, while GetBitsLeft combines the
 * cache count with the load position. The writer ORs each field into a buffer that its Init
 * zeroes, so Init must run before any write and a field already written cannot be rewritten in
 * place.
 */
#include "QelBitStream.h"

#include <array>
#include <cstring>

namespace {

// Largest range QEL_BitReader_Init accepts, 2^31 bytes, which keeps size and position inside their
// 32-bit fields.
constexpr ZPR_UInt64 kMaxReaderSize = 0x80000000u;

// The low n bits set, e.g. LowMask(3) is 7; n of 32 or more is handled apart because shifting a
// 32-bit 1 by 32 is undefined.
constexpr ZPR_UInt32 LowMask(ZPR_UInt32 n) { return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u); }

// Loads the word at the reader's position; bytes outside the range read as zero. The position
// stops a word past the end so that it never wraps.
void LoadWord(QEL_BitReader* reader) {
    ZPR_UInt32 word = 0;
    const ZPR_UInt64 position = reader->position;
    for (ZPR_UInt64 i = 0; i < 4; ++i) {
        word <<= 8;
        // Each byte shifts in from the right, so the first byte ends in the top 8 bits: a 2-byte
        // range AB CD loaded at position 0 gives 0xABCD0000.
        if (position + i < reader->size) word |= reader->data[position + i];
    }
    reader->cache = word;
    if (position < static_cast<ZPR_UInt64>(reader->size) + 4) reader->position += 4;
}

// Entry i is byte i placed in the top 8 bits and run through 8 shift steps, XORing the polynomial
// whenever a set top bit shifts out; this MSB-first table is indexed by the CRC's top byte and is
// built at compile time.
constexpr std::array<ZPR_UInt32, 256> MakeCrcTable() {
    std::array<ZPR_UInt32, 256> table{};
    for (ZPR_UInt32 i = 0; i < 256; ++i) {
        ZPR_UInt32 crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<ZPR_UInt32, 256> kCrcTable = MakeCrcTable();

}  // namespace

ZPR_Result QEL_BitReader_Init(QEL_BitReader* reader, const ZPR_UInt8* data, ZPR_Size size) {
    if (reader == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (size > kMaxReaderSize) return ZPR_ERROR_OUT_OF_RANGE;
    reader->data = data;
    // A null pointer becomes an empty range whatever size is given, so LoadWord never reads a byte
    // and every read gives zeros.
    reader->size = data == nullptr ? 0 : size;
    reader->position = 0;
    reader->cache = 0;
    reader->bits_in_cache = 0;
    return ZPR_SUCCESS;
}

ZPR_UInt32 QEL_BitReader_ReadBits(QEL_BitReader* reader, ZPR_UInt32 n) {
    if (n == 0 || n > 32) return 0;
    // Enough unread bits: take the top n of them and lower the count. Example: 10 unread, n 3:
    // cache bits 9 to 7 are returned and 7 stay unread.
    if (n <= reader->bits_in_cache) {
        reader->bits_in_cache = static_cast<ZPR_UInt8>(reader->bits_in_cache - n);
        return (reader->cache >> reader->bits_in_cache) & LowMask(n);
    }
    // Not enough: the remaining bits become the high part and the rest comes from the top of the
    // next word. Example: 3 unread, n 8: need is 5, the new word's top 5 bits form the low part
    // and 27 bits stay in the cache.
    const ZPR_UInt32 have = reader->bits_in_cache;
    // Held in 64 bits so that shifting by need, which is 32 when the cache is empty, stays
    // defined.
    const ZPR_UInt64 high = reader->cache & LowMask(have);
    const ZPR_UInt32 need = n - have;  // 1 to 32
    LoadWord(reader);
    reader->bits_in_cache = static_cast<ZPR_UInt8>(32 - need);
    const ZPR_UInt64 low = static_cast<ZPR_UInt64>(reader->cache) >> reader->bits_in_cache;
    return static_cast<ZPR_UInt32>((high << need) | low);
}

ZPR_UInt32 QEL_BitReader_ReadBit(QEL_BitReader* reader) { return QEL_BitReader_ReadBits(reader, 1); }

void QEL_BitReader_SkipBits(QEL_BitReader* reader, ZPR_UInt32 n) {
    // An n of 0 or one within the cache only drops bits and loads no word.
    if (n <= reader->bits_in_cache) {
        reader->bits_in_cache = static_cast<ZPR_UInt8>(reader->bits_in_cache - n);
        return;
    }
    // Whole words beyond the cache are skipped by moving position 4 bytes each without loading,
    // clamped to the same past-the-end stop LoadWord uses; a remainder loads one word and drops
    // its top bits. Example: 5 unread, n 45: rest 40, one word skipped, 8 bits of the next
    // dropped, 24 left.
    ZPR_UInt64 rest = n - reader->bits_in_cache;
    reader->bits_in_cache = 0;
    ZPR_UInt64 position = reader->position + 4 * (rest / 32);
    const ZPR_UInt64 limit = static_cast<ZPR_UInt64>(reader->size) + 4;
    if (position > limit) position = limit;
    reader->position = static_cast<ZPR_UInt32>(position);
    rest %= 32;
    if (rest != 0) {
        LoadWord(reader);
        reader->bits_in_cache = static_cast<ZPR_UInt8>(32 - rest);
    }
}

ZPR_UInt32 QEL_BitReader_GetBitsLeft(const QEL_BitReader* reader) {
    // Bytes before position are already cached or consumed, so the count is the cached bits plus 8
    // per unloaded byte. Example: size 5 after one 8-bit read: position 4, 24 cached, 24 + 8 = 32.
    const ZPR_Int64 left = static_cast<ZPR_Int64>(reader->bits_in_cache) +
                           8 * (static_cast<ZPR_Int64>(reader->size) - static_cast<ZPR_Int64>(reader->position));
    // Once position passes size the sum goes negative; that case and any sum above the limit give
    // 0.
    if (left < 0 || left > static_cast<ZPR_Int64>(kMaxReaderSize)) return 0;
    return static_cast<ZPR_UInt32>(left);
}

ZPR_Result QEL_BitWriter_Init(QEL_BitWriter* writer, ZPR_UInt8* buffer, ZPR_Size size) {
    if (writer == nullptr || buffer == nullptr || size == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    // The zeroing lets WriteBits OR fields in without masking old bits out.
    std::memset(buffer, 0, size);
    writer->buffer = buffer;
    writer->size = size;
    writer->bit_position = 0;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BitWriter_WriteBits(QEL_BitWriter* writer, ZPR_UInt32 value, ZPR_UInt32 n) {
    if (n > 32) return ZPR_ERROR_INVALID_PARAMETERS;
    // Checked before any byte changes, so a field that does not fit leaves the buffer as it was; n
    // of 0 passes and writes nothing.
    if (writer->bit_position + n > 8 * static_cast<ZPR_UInt64>(writer->size)) return ZPR_ERROR_OUT_OF_RANGE;
    ZPR_UInt32 left = n;
    // Each pass fills as much of the current byte as the remaining top bits of the field allow.
    // Example: position 5, value 0x1F, n 5: 3 bits go into the low end of byte 0, then the last 2
    // into the top of byte 1 as 0xC0.
    while (left > 0) {
        const ZPR_UInt64 byte = writer->bit_position / 8;
        const ZPR_UInt32 used = static_cast<ZPR_UInt32>(writer->bit_position % 8);
        const ZPR_UInt32 room = 8 - used;
        const ZPR_UInt32 take = left < room ? left : room;
        const ZPR_UInt32 bits = (value >> (left - take)) & LowMask(take);
        writer->buffer[byte] = static_cast<ZPR_UInt8>(writer->buffer[byte] | (bits << (room - take)));
        writer->bit_position += take;
        left -= take;
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BitWriter_WriteBytes(QEL_BitWriter* writer, const ZPR_UInt8* data, ZPR_Size count) {
    // Bytes are copied whole instead of ORed, so the position must sit on a byte boundary.
    if (writer->bit_position % 8 != 0) return ZPR_ERROR_INVALID_STATE;
    const ZPR_UInt64 byte = writer->bit_position / 8;
    if (byte + count > writer->size) return ZPR_ERROR_OUT_OF_RANGE;
    if (count > 0) std::memcpy(writer->buffer + byte, data, count);
    writer->bit_position += 8 * static_cast<ZPR_UInt64>(count);
    return ZPR_SUCCESS;
}

ZPR_Size QEL_BitWriter_GetBytePosition(const QEL_BitWriter* writer) {
    // A partly filled byte counts as written: 9 bits give 2.
    return static_cast<ZPR_Size>((writer->bit_position + 7) / 8);
}

ZPR_UInt32 QEL_ComputeCrc32(const ZPR_UInt8* data, ZPR_Size size) {
    // Each data byte is XORed with the CRC's top byte to pick a table entry, which is XORed into
    // the CRC shifted left by 8; the value starts at all ones and is returned as it stands.
    ZPR_UInt32 crc = 0xFFFFFFFFu;
    for (ZPR_Size i = 0; i < size; ++i) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}
