#pragma once
// SHA-1 message digest, as an object whose operations live in the record and as a one-shot call.

#include <array>

#include "ZprResults.h"

inline constexpr ZPR_UInt32 QEL_DIGEST_SHA1 = 0;

inline constexpr ZPR_Size QEL_SHA1_DIGEST_SIZE = 20;
inline constexpr ZPR_Size QEL_SHA1_BLOCK_SIZE = 64;

struct QEL_Digest {
    // Operations of the algorithm behind the record.
    ZPR_Result (*ProcessBlock)(QEL_Digest* self, const ZPR_UInt8* block);
    ZPR_Size (*GetSize)(const QEL_Digest* self);
    ZPR_Size (*GetBlockSize)(const QEL_Digest* self);
    ZPR_Result (*Final)(QEL_Digest* self, ZPR_UInt8* out);

    ZPR_UInt64 length;        // message length in bits, counted per processed block
    ZPR_UInt32 buffer_count;  // bytes waiting in `buffer` (0..63)
    std::array<ZPR_UInt8, QEL_SHA1_BLOCK_SIZE> buffer;
    std::array<ZPR_UInt32, 5> state;
};

// Creates a digest of `algorithm` (only QEL_DIGEST_SHA1). -10003 for a null out-parameter,
// -10005 for an unknown algorithm, -10000 when memory runs out; *digest is null on failure.
ZPR_Result QEL_Digest_Create(ZPR_UInt32 algorithm, QEL_Digest** digest);
ZPR_Result QEL_Digest_Update(QEL_Digest* digest, const ZPR_UInt8* data, ZPR_Size size);
// Writes the digest (20 bytes for SHA-1) to `out`; the object is then spent and only destroyed.
ZPR_Result QEL_Digest_Final(QEL_Digest* digest, ZPR_UInt8* out);
ZPR_Size QEL_Digest_GetSize(const QEL_Digest* digest);
ZPR_Size QEL_Digest_GetBlockSize(const QEL_Digest* digest);
void QEL_Digest_Destroy(QEL_Digest* digest);

// One-shot digest of `size` bytes into `out`.
ZPR_Result QEL_ComputeDigest(ZPR_UInt32 algorithm, const ZPR_UInt8* data, ZPR_Size size, ZPR_UInt8* out);

// The SHA-1 operations behind the record.
ZPR_Result QEL_Sha1Digest_Create(QEL_Digest** digest);
ZPR_Result QEL_Sha1Digest_ProcessBlock(QEL_Digest* self, const ZPR_UInt8* block);
ZPR_Size QEL_Sha1Digest_GetSize(const QEL_Digest* self);
ZPR_Size QEL_Sha1Digest_GetBlockSize(const QEL_Digest* self);
ZPR_Result QEL_Sha1Digest_Final(QEL_Digest* self, ZPR_UInt8* out);
