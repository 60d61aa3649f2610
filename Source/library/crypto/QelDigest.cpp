// SHA-1 (initial hash value, compression function, length encoding and big-endian output as
// published for the algorithm).

#include "QelDigest.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "QelCryptoLog.h"

namespace {

// Logger name read by REFUSE_INVALID_PARAMETERS, which QEL_Sha1Digest_Final and QEL_Digest_Create
// use.
constexpr const char* kLogger = "qel.digest";

// Logged where the refusal happens, so the log names the refusing function.
#define REFUSE_INVALID_PARAMETERS()                                                   \
    do {                                                                              \
        QEL_CryptoLog(kLogger, QEL_CRYPTO_LOG_LEVEL_WARNING, "invalid parameters"); \
        return ZPR_ERROR_INVALID_PARAMETERS;                                          \
    } while (0)

// Starting chaining value that InitSha1 copies into every record; Final emits the state left after
// the last block, so each digest must start from these five words.
constexpr std::array<ZPR_UInt32, 5> kSha1InitialState{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                                      0xC3D2E1F0u};

// Rotates left by n. n must lie in 1..31, because n = 0 would shift a 32-bit value right by 32,
// which is undefined. Callers here pass 1, 5 and 30.
inline ZPR_UInt32 Rotl(ZPR_UInt32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads four bytes most significant first, one byte at a time, so the block needs no alignment: 01
// 02 03 04 gives 0x01020304.
inline ZPR_UInt32 LoadBe32(const ZPR_UInt8* p) {
    return (ZPR_UInt32{p[0]} << 24) | (ZPR_UInt32{p[1]} << 16) | (ZPR_UInt32{p[2]} << 8) | ZPR_UInt32{p[3]};
}

// Inverse of LoadBe32: 0x01020304 becomes 01 02 03 04. Used for the length field and for the
// output words.
inline void StoreBe32(ZPR_UInt8* p, ZPR_UInt32 v) {
    p[0] = static_cast<ZPR_UInt8>(v >> 24);
    p[1] = static_cast<ZPR_UInt8>(v >> 16);
    p[2] = static_cast<ZPR_UInt8>(v >> 8);
    p[3] = static_cast<ZPR_UInt8>(v);
}

// Mixes one 64-byte block into state. Length and buffering are kept by the callers; this only
// transforms the five words.
void Sha1Compress(std::array<ZPR_UInt32, 5>& state, const ZPR_UInt8* block) {
    ZPR_UInt32 w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(block + 4 * i);

    ZPR_UInt32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // The message schedule lives in a 16-word ring: W[t] = ROTL1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]).
    auto schedule = [&w](int t) {
        // The indices are t-3, t-8, t-14 and t-16 taken mod 16, since 13, 8 and 2 equal those
        // offsets mod 16. The slot that held W[t-16] is then overwritten with W[t]. For t = 16 it
        // reads w[13], w[8], w[2] and w[0], and it stores the new word in w[0].
        ZPR_UInt32 v = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = v;
        return v;
    };
    // One round on the captured a..e. The caller computes f from the values before the round,
    // because the arguments are evaluated before the lambda shifts the registers.
    auto round = [&](ZPR_UInt32 f, ZPR_UInt32 k, ZPR_UInt32 wt) {
        ZPR_UInt32 temp = Rotl(a, 5) + f + e + k + wt;
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    };
    // Rounds 0..15 use the loaded words as they are. The schedule only starts producing words at t
    // = 16, which is why the first stage is split into two loops.
    for (int t = 0; t < 16; ++t) round((b & c) | (~b & d), 0x5A827999u, w[t]);
    for (int t = 16; t < 20; ++t) round((b & c) | (~b & d), 0x5A827999u, schedule(t));
    for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ED9EBA1u, schedule(t));
    for (int t = 40; t < 60; ++t) round((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, schedule(t));
    for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xCA62C1D6u, schedule(t));

    // Feed-forward: the block's result is added to the state kept across blocks, word by word and
    // modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// Value-initialising the record first zeroes length, buffer_count and the buffer, so a reused or
// stack record starts empty. Only then are the SHA-1 operations and the initial state installed.
void InitSha1(QEL_Digest& digest) {
    digest = QEL_Digest{};
    digest.ProcessBlock = QEL_Sha1Digest_ProcessBlock;
    digest.GetSize = QEL_Sha1Digest_GetSize;
    digest.GetBlockSize = QEL_Sha1Digest_GetBlockSize;
    digest.Final = QEL_Sha1Digest_Final;
    digest.state = kSha1InitialState;
}

}  // namespace

// *digest is nulled before allocating, so an out-of-memory failure leaves it null.
ZPR_Result QEL_Sha1Digest_Create(QEL_Digest** digest) {
    if (digest == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *digest = nullptr;
    auto* self = new (std::nothrow) QEL_Digest{};
    if (self == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    InitSha1(*self);
    *digest = self;
    return ZPR_SUCCESS;
}

// Called only with full 64-byte blocks, taken either straight from the caller's data or from the
// record's buffer. Each call adds 512 bits to the length; Final adds the bits of the buffered
// tail.
ZPR_Result QEL_Sha1Digest_ProcessBlock(QEL_Digest* self, const ZPR_UInt8* block) {
    Sha1Compress(self->state, block);
    self->length += 512;
    return ZPR_SUCCESS;
}

ZPR_Size QEL_Sha1Digest_GetSize(const QEL_Digest*) { return QEL_SHA1_DIGEST_SIZE; }

ZPR_Size QEL_Sha1Digest_GetBlockSize(const QEL_Digest*) { return QEL_SHA1_BLOCK_SIZE; }

// Pads and emits the digest. With 3 bytes buffered, the length grows by 24 bits, 0x80 goes to byte
// 3, bytes 4..55 are zeroed, the 64-bit length fills 56..63 and one block is compressed. With 60
// bytes buffered, 0x80 lands at 60 and used becomes 61 > 56. Bytes 61..63 are then zeroed and that
// block is compressed, and a second block of zeros plus the length follows.
ZPR_Result QEL_Sha1Digest_Final(QEL_Digest* self, ZPR_UInt8* out) {
    if (out == nullptr) REFUSE_INVALID_PARAMETERS();
    self->length += ZPR_UInt64{self->buffer_count} * 8;
    ZPR_UInt8* buffer = self->buffer.data();
    ZPR_UInt32 used = self->buffer_count;
    buffer[used++] = 0x80;
    // 56 is the most a block can hold ahead of the 8-byte length, so a tail that reaches past it
    // needs an extra block.
    if (used > 56) {
        std::memset(buffer + used, 0, QEL_SHA1_BLOCK_SIZE - used);
        Sha1Compress(self->state, buffer);
        used = 0;
    }
    std::memset(buffer + used, 0, 56 - used);
    StoreBe32(buffer + 56, static_cast<ZPR_UInt32>(self->length >> 32));
    StoreBe32(buffer + 60, static_cast<ZPR_UInt32>(self->length));
    Sha1Compress(self->state, buffer);
    self->buffer_count = 0;
    for (int i = 0; i < 5; ++i) StoreBe32(out + 4 * i, self->state[i]);
    return ZPR_SUCCESS;
}

// *digest is nulled before the algorithm check, so an unknown algorithm also leaves it null.
ZPR_Result QEL_Digest_Create(ZPR_UInt32 algorithm, QEL_Digest** digest) {
    if (digest == nullptr) REFUSE_INVALID_PARAMETERS();
    *digest = nullptr;
    if (algorithm != QEL_DIGEST_SHA1) return ZPR_ERROR_NOT_IMPLEMENTED;
    return QEL_Sha1Digest_Create(digest);
}

// A size of 0 succeeds before any check, even with a null digest or null data. Example with 10
// bytes buffered and 100 given: 54 bytes are copied to fill the buffer, which is processed, and
// the remaining 46 are buffered. With an empty buffer and 130 given: two blocks are processed in
// place and 2 bytes are buffered.
ZPR_Result QEL_Digest_Update(QEL_Digest* digest, const ZPR_UInt8* data, ZPR_Size size) {
    if (size == 0) return ZPR_SUCCESS;
    if (digest == nullptr || data == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const ZPR_Size block_size = digest->GetBlockSize(digest);
    while (size > 0) {
        if (digest->buffer_count == 0 && size >= block_size) {
            // Whole blocks go straight from the caller's data.
            digest->ProcessBlock(digest, data);
            data += block_size;
            size -= block_size;
            continue;
        }
        const ZPR_Size chunk = std::min<ZPR_Size>(size, block_size - digest->buffer_count);
        std::memcpy(digest->buffer.data() + digest->buffer_count, data, chunk);
        digest->buffer_count += chunk;
        data += chunk;
        size -= chunk;
        if (digest->buffer_count == block_size) {
            digest->ProcessBlock(digest, digest->buffer.data());
            digest->buffer_count = 0;
        }
    }
    return ZPR_SUCCESS;
}

// Dispatches through the record's Final pointer, which InitSha1 set.
ZPR_Result QEL_Digest_Final(QEL_Digest* digest, ZPR_UInt8* out) {
    if (digest == nullptr || out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    return digest->Final(digest, out);
}

// No null check here: digest must be non-null.
ZPR_Size QEL_Digest_GetSize(const QEL_Digest* digest) { return digest->GetSize(digest); }

ZPR_Size QEL_Digest_GetBlockSize(const QEL_Digest* digest) { return digest->GetBlockSize(digest); }

// Deleting null is a no-op, so the null left by a failed Create may be passed.
void QEL_Digest_Destroy(QEL_Digest* digest) { delete digest; }

// The algorithm is checked before out, so an unknown algorithm reports ZPR_ERROR_NOT_IMPLEMENTED
// even when out is null. data may be null when size is 0, because Update returns before its null
// check.
ZPR_Result QEL_ComputeDigest(ZPR_UInt32 algorithm, const ZPR_UInt8* data, ZPR_Size size, ZPR_UInt8* out) {
    if (algorithm != QEL_DIGEST_SHA1) return ZPR_ERROR_NOT_IMPLEMENTED;
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // The one-shot path keeps its digest on the stack: nothing to allocate or leak.
    QEL_Digest digest;
    InitSha1(digest);
    ZPR_Result result = QEL_Digest_Update(&digest, data, size);
    ZPR_CHECK_TEXT(result, "(result)");
    result = QEL_Digest_Final(&digest, out);
    ZPR_CHECK_TEXT(result, "(result)");
    return ZPR_SUCCESS;
}
