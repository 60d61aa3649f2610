#pragma once
// Most-significant-bit-first reader and writer over a caller's byte range, and the CRC-32 that
// closes every PSI section with section_syntax_indicator 1. Both bit objects live on the caller's
// stack and own nothing.

#include "ZprResults.h"

// Loads the range in big-endian 32-bit words; bits past the end read as zero and no byte outside
// the range is ever touched.
struct QEL_BitReader {
    const ZPR_UInt8* data;
    ZPR_UInt32 size;           // bytes in the range, at most 2^31
    ZPR_UInt32 position;       // offset of the next word to load
    ZPR_UInt32 cache;          // the last word loaded
    ZPR_UInt8 bits_in_cache;   // unread low bits of the cache, 0 to 32
};

// -10006 for a size above 0x80000000 (a negative size converted by the caller).
ZPR_Result QEL_BitReader_Init(QEL_BitReader* reader, const ZPR_UInt8* data, ZPR_Size size);
// The next n bits, n from 1 to 32 (any other n reads nothing and gives 0).
ZPR_UInt32 QEL_BitReader_ReadBits(QEL_BitReader* reader, ZPR_UInt32 n);
ZPR_UInt32 QEL_BitReader_ReadBit(QEL_BitReader* reader);
void QEL_BitReader_SkipBits(QEL_BitReader* reader, ZPR_UInt32 n);
// Unread bits still inside the range (0 once past the end).
ZPR_UInt32 QEL_BitReader_GetBitsLeft(const QEL_BitReader* reader);

// ORs bits into a range it zeroes first; fields are written in order and never moved.
struct QEL_BitWriter {
    ZPR_UInt8* buffer;
    ZPR_UInt32 size;
    ZPR_UInt64 bit_position;   // bits written so far
};

// -10003 for a missing writer or buffer or a size of 0; otherwise zeroes the range.
ZPR_Result QEL_BitWriter_Init(QEL_BitWriter* writer, ZPR_UInt8* buffer, ZPR_Size size);
// The low n bits of value (n from 0 to 32); -10006 and nothing written when they do not fit.
ZPR_Result QEL_BitWriter_WriteBits(QEL_BitWriter* writer, ZPR_UInt32 value, ZPR_UInt32 n);
// -10004 off a byte boundary, -10006 when the bytes do not fit.
ZPR_Result QEL_BitWriter_WriteBytes(QEL_BitWriter* writer, const ZPR_UInt8* data, ZPR_Size count);
// Whole bytes written so far (rounded up).
ZPR_Size QEL_BitWriter_GetBytePosition(const QEL_BitWriter* writer);

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR.
// Over a section that ends with its own correct CRC_32 the result is 0.
ZPR_UInt32 QEL_ComputeCrc32(const ZPR_UInt8* data, ZPR_Size size);
