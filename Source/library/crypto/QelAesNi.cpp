// AES with the processor's AES instructions. This file alone is built with -maes -msse4.1; its
// functions run only after the run-time check in QelAes.cpp. It includes no header with inline
// library code, so no instruction of this file can leak into code shared with other files.

#include "QelAesInternal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

// Round keys of one schedule copied once into vector registers, so the block loops below never
// reload them. Rounds is 10, 12 or 14, and the array holds Rounds + 1 keys, e.g. 11 for a 10-round
// schedule.
template <int Rounds>
struct Keys {
    __m128i k[Rounds + 1];

    explicit Keys(const QEL_AesBlockCipher& cipher) {
        for (int r = 0; r <= Rounds; ++r) {
            // _mm_load_si128 is an aligned load, so each hw_round_keys row must start on a 16-byte
            // boundary.
            k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(cipher.hw_round_keys[r]));
        }
    }
};

// Whitening with key 0, then Rounds - 1 full rounds, then the last round with aesenclast; for 10
// rounds that uses keys 0, 1..9 and 10.
template <int Rounds>
inline __m128i Encrypt(const Keys<Rounds>& keys, __m128i b) {
    b = _mm_xor_si128(b, keys.k[0]);
    for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, keys.k[r]);
    return _mm_aesenclast_si128(b, keys.k[Rounds]);
}

// Runs the keys in reverse, from k[Rounds] down to k[0]; aesdec computes the equivalent inverse
// cipher, so the decrypt schedule's middle round keys must already be in that form.
template <int Rounds>
inline __m128i Decrypt(const Keys<Rounds>& keys, __m128i b) {
    b = _mm_xor_si128(b, keys.k[Rounds]);
    for (int r = Rounds - 1; r > 0; --r) b = _mm_aesdec_si128(b, keys.k[r]);
    return _mm_aesdeclast_si128(b, keys.k[0]);
}

// Independent blocks decrypted side by side, so the AES unit's latency is hidden.
template <int Rounds, int Lanes>
inline void DecryptLanes(const Keys<Rounds>& keys, __m128i* b) {
    for (int j = 0; j < Lanes; ++j) b[j] = _mm_xor_si128(b[j], keys.k[Rounds]);
    // Round-major order: one round key is applied to every lane before the next round starts, so
    // consecutive aesdec instructions do not depend on each other.
    for (int r = Rounds - 1; r > 0; --r) {
        for (int j = 0; j < Lanes; ++j) b[j] = _mm_aesdec_si128(b[j], keys.k[r]);
    }
    for (int j = 0; j < Lanes; ++j) b[j] = _mm_aesdeclast_si128(b[j], keys.k[0]);
}

// Unaligned loads and stores, so callers' byte buffers need no particular alignment.
inline __m128i Load(const ZPR_UInt8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(ZPR_UInt8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Takes the first `residual` bytes (1 to 15 in the callers) of the key stream; `out` may equal
// `in` because each byte is read before it is written.
inline void XorResidual(__m128i key_stream, const ZPR_UInt8* in, ZPR_Size residual, ZPR_UInt8* out) {
    alignas(16) ZPR_UInt8 ks[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(ks), key_stream);
    for (ZPR_Size j = 0; j < residual; ++j) out[j] = in[j] ^ ks[j];
}

template <int Rounds>
void CbcEncrypt(const QEL_AesBlockCipher& cipher, const ZPR_UInt8* iv, const ZPR_UInt8* in, ZPR_Size size,
                ZPR_UInt8* out) {
    const Keys<Rounds> keys(cipher);
    __m128i chain = Load(iv);
    // Each ciphertext block becomes the next chaining value; in-place calls work because a block
    // is loaded before its output is stored.
    for (ZPR_Size blocks = size / 16; blocks != 0; --blocks, in += 16, out += 16) {
        chain = Encrypt(keys, _mm_xor_si128(Load(in), chain));
        Store(out, chain);
    }
    const ZPR_Size residual = size % 16;
    // With no whole block, chain is still the IV, so the key stream is the encryption of the IV.
    // E.g. size 37: two blocks, then 5 bytes XORed with the encryption of the second ciphertext
    // block.
    if (residual != 0) XorResidual(Encrypt(keys, chain), in, residual, out);
}

// One message of a multi-message encryption, as the lanes see it.
struct Lane {
    // Both pointers advance by 16 * step inside EncryptLaneSteps; the Lane itself is never moved
    // forward.
    const ZPR_UInt8* in;
    ZPR_UInt8* out;
    ZPR_Size blocks;    // whole blocks
    ZPR_Size residual;  // bytes after them
    // Cipher calls the message needs: one per whole block plus one for a residual part, e.g. 37
    // bytes gives 2 + 1 = 3.
    ZPR_Size Steps() const { return blocks + (residual != 0 ? 1 : 0); }
};

// Steps [from, to) of `Lanes` chains side by side. A step encrypts a whole block, or for the
// residual part the chaining value alone, whose encryption is XORed over the residual bytes.
template <int Rounds, int Lanes>
void EncryptLaneSteps(const Keys<Rounds>& keys, const Lane* lane, __m128i* chain, ZPR_Size from, ZPR_Size to) {
    // Step s works on bytes 16 * s onward of every lane; all lanes passed in are at the same step.
    for (ZPR_Size step = from; step < to; ++step) {
        const ZPR_Size offset = 16 * step;
        __m128i b[Lanes];
        for (int j = 0; j < Lanes; ++j) {
            // A step at or past `blocks` can only be the residual step, because callers stop at
            // Steps(); there is no full plaintext block to mix in, so the chaining value is
            // encrypted alone.
            b[j] = step < lane[j].blocks ? _mm_xor_si128(Load(lane[j].in + offset), chain[j]) : chain[j];
            b[j] = _mm_xor_si128(b[j], keys.k[0]);
        }
        // The same round for all lanes before the next round, so the independent chains overlap in
        // the AES unit.
        for (int r = 1; r < Rounds; ++r) {
            for (int j = 0; j < Lanes; ++j) b[j] = _mm_aesenc_si128(b[j], keys.k[r]);
        }
        for (int j = 0; j < Lanes; ++j) b[j] = _mm_aesenclast_si128(b[j], keys.k[Rounds]);
        for (int j = 0; j < Lanes; ++j) {
            if (step < lane[j].blocks) {
                Store(lane[j].out + offset, b[j]);
                chain[j] = b[j];
            } else {
                XorResidual(b[j], lane[j].in + offset, lane[j].residual, lane[j].out + offset);
            }
        }
    }
}

// Turns a run-time lane count into the compiled variant; every count above seven takes the
// eight-lane version, and the caller never passes more than kMaxLanes.
template <int Rounds>
void EncryptLaneStepsOf(int lanes, const Keys<Rounds>& keys, const Lane* lane, __m128i* chain, ZPR_Size from,
                        ZPR_Size to) {
    switch (lanes) {
        case 1: EncryptLaneSteps<Rounds, 1>(keys, lane, chain, from, to); break;
        case 2: EncryptLaneSteps<Rounds, 2>(keys, lane, chain, from, to); break;
        case 3: EncryptLaneSteps<Rounds, 3>(keys, lane, chain, from, to); break;
        case 4: EncryptLaneSteps<Rounds, 4>(keys, lane, chain, from, to); break;
        case 5: EncryptLaneSteps<Rounds, 5>(keys, lane, chain, from, to); break;
        case 6: EncryptLaneSteps<Rounds, 6>(keys, lane, chain, from, to); break;
        case 7: EncryptLaneSteps<Rounds, 7>(keys, lane, chain, from, to); break;
        default: EncryptLaneSteps<Rounds, 8>(keys, lane, chain, from, to); break;
    }
}

// Groups hold at most this many lanes, matching the largest EncryptLaneSteps variant.
constexpr int kMaxLanes = 8;

// Messages go in groups of up to eight lanes. All lanes of a group run together up to the
// shortest one's end; the lanes still unfinished then continue together, and so on.
template <int Rounds>
void CbcEncryptMessages(const QEL_AesBlockCipher& cipher, const ZPR_UInt8* iv, const QEL_AesCbcMessage* messages,
                        ZPR_Size count) {
    const Keys<Rounds> keys(cipher);
    const __m128i start = Load(iv);
    // Index of the next message not yet placed in a group; it persists across groups.
    ZPR_Size next = 0;
    while (next < count) {
        Lane lane[kMaxLanes];
        __m128i chain[kMaxLanes];
        int lanes = 0;
        // Fills up to eight lanes; empty messages are skipped because they produce no output, and
        // every lane starts from the same IV.
        for (; next < count && lanes < kMaxLanes; ++next) {
            const QEL_AesCbcMessage& m = messages[next];
            if (m.size == 0) continue;
            lane[lanes] = Lane{m.input, m.output, m.size / 16, m.size % 16};
            chain[lanes] = start;
            ++lanes;
        }
        // Steps already done by every lane still in the group; all remaining lanes stay in step
        // because they began together.
        ZPR_Size done = 0;
        while (lanes > 0) {
            // The run goes up to the fewest steps any remaining lane needs, so no lane is driven
            // past its end.
            ZPR_Size until = lane[0].Steps();
            for (int j = 1; j < lanes; ++j) until = lane[j].Steps() < until ? lane[j].Steps() : until;
            EncryptLaneStepsOf<Rounds>(lanes, keys, lane, chain, done, until);
            done = until;
            // Compaction drops finished lanes and keeps chain[] paired with lane[]. E.g. lanes of
            // 3, 5 and 5 steps: steps 0 to 3 run with three lanes, the first is dropped, and steps
            // 3 to 5 run with two.
            int kept = 0;
            for (int j = 0; j < lanes; ++j) {
                if (lane[j].Steps() == done) continue;
                lane[kept] = lane[j];
                chain[kept] = chain[j];
                ++kept;
            }
            lanes = kept;
        }
    }
}

// Decrypts Lanes consecutive blocks: plaintext j is D(c_j) XOR c_(j-1), with `chain` standing for
// c_(-1); afterwards chain holds the group's last ciphertext block for the next group.
template <int Rounds, int Lanes>
inline void CbcDecryptGroup(const Keys<Rounds>& keys, __m128i& chain, const ZPR_UInt8* in, ZPR_UInt8* out) {
    __m128i ciphertext[Lanes];
    __m128i b[Lanes];
    // Every ciphertext block is read before any output is written: in-place calls stay correct.
    for (int j = 0; j < Lanes; ++j) b[j] = ciphertext[j] = Load(in + 16 * j);
    DecryptLanes<Rounds, Lanes>(keys, b);
    Store(out, _mm_xor_si128(b[0], chain));
    for (int j = 1; j < Lanes; ++j) Store(out + 16 * j, _mm_xor_si128(b[j], ciphertext[j - 1]));
    chain = ciphertext[Lanes - 1];
}

// One message, with both key schedules already loaded.
template <int Rounds>
void CbcDecrypt(const Keys<Rounds>& keys, const Keys<Rounds>& enc_keys, const ZPR_UInt8* iv, const ZPR_UInt8* in,
                ZPR_Size size, ZPR_UInt8* out) {
    __m128i chain = Load(iv);
    ZPR_Size blocks = size / 16;
    // Groups of eight, then at most one group each of 4, 2 and 1 covering a remainder of 0 to 7 by
    // its binary digits; e.g. 13 blocks run as 8, 4, 1.
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) CbcDecryptGroup<Rounds, 8>(keys, chain, in, out);
    if (blocks >= 4) {
        CbcDecryptGroup<Rounds, 4>(keys, chain, in, out);
        blocks -= 4;
        in += 64;
        out += 64;
    }
    if (blocks >= 2) {
        CbcDecryptGroup<Rounds, 2>(keys, chain, in, out);
        blocks -= 2;
        in += 32;
        out += 32;
    }
    if (blocks == 1) {
        CbcDecryptGroup<Rounds, 1>(keys, chain, in, out);
        in += 16;
        out += 16;
    }
    // `in` and `out` now point just past the whole blocks, and chain is the last ciphertext block,
    // or the IV when size is under 16.
    const ZPR_Size residual = size % 16;
    if (residual != 0) {
        // The residual key stream is an encryption in both directions.
        XorResidual(Encrypt(enc_keys, chain), in, residual, out);
    }
}

// Wide path: the vector AES instructions decrypt two blocks per instruction. Only used after
// UseWideInstructions(); every function of it carries the target attribute, so none of its
// instructions can leak into code that runs without the check.
#define QEL_WIDE_AES __attribute__((target("vaes,avx2,aes,sse4.1")))
// The pieces of one message's decryption are inlined into one function, so that the keys and the
// chaining value stay in registers.
#define QEL_WIDE_AES_PIECE __attribute__((target("vaes,avx2,aes,sse4.1"), always_inline))

// Each round key is held in both 128-bit halves, so one vaes instruction applies the same round to
// two blocks.
template <int Rounds>
struct WideKeys {
    __m256i k[Rounds + 1];  // each round key in both halves
};

template <int Rounds>
QEL_WIDE_AES inline void LoadWideKeys(const QEL_AesBlockCipher& cipher, WideKeys<Rounds>& keys) {
    for (int r = 0; r <= Rounds; ++r) {
        // Aligned 128-bit load, then a broadcast of that key into both halves.
        keys.k[r] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(cipher.hw_round_keys[r])));
    }
}

// Pairs of blocks; the chaining values are the ciphertext blocks one block before, with `chain`
// before the first. Every input is read before any output is written: in-place calls stay correct.
template <int Rounds, int Pairs>
QEL_WIDE_AES_PIECE inline void WideCbcDecryptPairs(const WideKeys<Rounds>& keys, __m128i& chain, const ZPR_UInt8* in,
                                            ZPR_UInt8* out) {
    // b[j] holds blocks 2j and 2j+1; previous[j] holds their chaining values, blocks 2j-1 and 2j,
    // read with one unaligned load 16 bytes earlier.
    __m256i b[Pairs];
    __m256i previous[Pairs];
    for (int j = 0; j < Pairs; ++j) b[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
    // Block -1 is not in the buffer, so the first pair's chaining values are built from `chain` in
    // the low half and block 0 in the high half.
    previous[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(chain), Load(in), 1);
    for (int j = 1; j < Pairs; ++j) {
        previous[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j - 16));
    }
    // Read before any store: with Pairs = 4 it is block 7 at in + 112, the chaining value of the
    // next group.
    chain = Load(in + 32 * Pairs - 16);
    for (int j = 0; j < Pairs; ++j) b[j] = _mm256_xor_si256(b[j], keys.k[Rounds]);
    for (int r = Rounds - 1; r > 0; --r) {
        for (int j = 0; j < Pairs; ++j) b[j] = _mm256_aesdec_epi128(b[j], keys.k[r]);
    }
    for (int j = 0; j < Pairs; ++j) b[j] = _mm256_aesdeclast_epi128(b[j], keys.k[0]);
    for (int j = 0; j < Pairs; ++j) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(b[j], previous[j]));
    }
}

// The blocks after the last group of eight: up to three pairs, a single block and the residual
// part's key stream (the encryption of the last ciphertext block), all side by side.
template <int Rounds, int Pairs, bool Single, bool Residual>
QEL_WIDE_AES_PIECE inline void WideCbcDecryptTail(const WideKeys<Rounds>& keys, const QEL_AesBlockCipher& enc, __m128i chain,
                                     const ZPR_UInt8* in, ZPR_UInt8* out, ZPR_Size residual) {
    // kSlots keeps the arrays non-empty when Pairs is 0; kBlocks counts the whole blocks handled
    // here, e.g. 2 pairs and a single give 5.
    constexpr int kSlots = Pairs > 0 ? Pairs : 1;
    constexpr int kBlocks = 2 * Pairs + (Single ? 1 : 0);
    __m256i b[kSlots];
    __m256i previous[kSlots];
    for (int j = 0; j < Pairs; ++j) b[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
    if (Pairs > 0) previous[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(chain), Load(in), 1);
    for (int j = 1; j < Pairs; ++j) {
        previous[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j - 16));
    }
    // When a block is absent, `chain` only fills the value; with Single false `single` is never
    // decrypted to the end or stored.
    const __m128i single_ciphertext = Single ? Load(in + 32 * Pairs) : chain;
    const __m128i single_previous = Single && Pairs > 0 ? Load(in + 32 * Pairs - 16) : chain;
    // Input of the residual key stream; with no whole block here it is `chain`, the last block of
    // the previous group of eight or the IV.
    const __m128i last_ciphertext = kBlocks > 0 ? Load(in + 16 * kBlocks - 16) : chain;
    __m128i single = _mm_xor_si128(single_ciphertext, _mm256_castsi256_si128(keys.k[Rounds]));
    // The key stream is an encryption from `enc`, started with its round key 0 so it can run
    // inside the same loop as the decryptions.
    __m128i key_stream = _mm_xor_si128(last_ciphertext, Load(enc.hw_round_keys[0]));
    for (int j = 0; j < Pairs; ++j) b[j] = _mm256_xor_si256(b[j], keys.k[Rounds]);
    // r rises for the encryption keys while the decryptions use Rounds - r, so every independent
    // chain advances one round per iteration.
    for (int r = 1; r < Rounds; ++r) {
        for (int j = 0; j < Pairs; ++j) b[j] = _mm256_aesdec_epi128(b[j], keys.k[Rounds - r]);
        if (Single) single = _mm_aesdec_si128(single, _mm256_castsi256_si128(keys.k[Rounds - r]));
        if (Residual) key_stream = _mm_aesenc_si128(key_stream, Load(enc.hw_round_keys[r]));
    }
    // Pairs finish and store before the single block; every input was loaded above, so in-place
    // calls stay correct.
    for (int j = 0; j < Pairs; ++j) b[j] = _mm256_aesdeclast_epi128(b[j], keys.k[0]);
    for (int j = 0; j < Pairs; ++j) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(b[j], previous[j]));
    }
    if (Single) {
        single = _mm_aesdeclast_si128(single, _mm256_castsi256_si128(keys.k[0]));
        Store(out + 32 * Pairs, _mm_xor_si128(single, single_previous));
    }
    if (Residual) {
        key_stream = _mm_aesenclast_si128(key_stream, Load(enc.hw_round_keys[Rounds]));
        // The residual bytes follow the kBlocks whole blocks of this tail.
        XorResidual(key_stream, in + 16 * kBlocks, residual, out + 16 * kBlocks);
    }
}

// Fewer than eight blocks remain, so pairs is 0 to 3; the default case takes 3.
template <int Rounds, bool Single, bool Residual>
QEL_WIDE_AES_PIECE inline void WideCbcDecryptTailOf(ZPR_Size pairs, const WideKeys<Rounds>& keys, const QEL_AesBlockCipher& enc,
                                       __m128i chain, const ZPR_UInt8* in, ZPR_UInt8* out, ZPR_Size residual) {
    switch (pairs) {
        case 0: WideCbcDecryptTail<Rounds, 0, Single, Residual>(keys, enc, chain, in, out, residual); break;
        case 1: WideCbcDecryptTail<Rounds, 1, Single, Residual>(keys, enc, chain, in, out, residual); break;
        case 2: WideCbcDecryptTail<Rounds, 2, Single, Residual>(keys, enc, chain, in, out, residual); break;
        default: WideCbcDecryptTail<Rounds, 3, Single, Residual>(keys, enc, chain, in, out, residual); break;
    }
}

// E.g. 213 bytes: 13 blocks, one group of eight, then 2 pairs, a single block and 5 residual bytes
// in one tail call.
template <int Rounds>
QEL_WIDE_AES_PIECE inline void WideCbcDecryptKeyed(const WideKeys<Rounds>& keys, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                                      const ZPR_UInt8* in, ZPR_Size size, ZPR_UInt8* out) {
    __m128i chain = Load(iv);
    ZPR_Size blocks = size / 16;
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) WideCbcDecryptPairs<Rounds, 4>(keys, chain, in, out);
    const ZPR_Size pairs = blocks / 2;
    const bool single = blocks % 2 != 0;
    const ZPR_Size residual = size % 16;
    // The residual key stream is an encryption in both directions.
    if (single) {
        if (residual != 0) {
            WideCbcDecryptTailOf<Rounds, true, true>(pairs, keys, enc, chain, in, out, residual);
        } else {
            WideCbcDecryptTailOf<Rounds, true, false>(pairs, keys, enc, chain, in, out, residual);
        }
    } else if (residual != 0) {
        WideCbcDecryptTailOf<Rounds, false, true>(pairs, keys, enc, chain, in, out, residual);
    } else if (pairs != 0) {
        WideCbcDecryptTailOf<Rounds, false, false>(pairs, keys, enc, chain, in, out, residual);
    }
}

// The wide decrypt keys are loaded once for all messages; the encrypt schedule is read round by
// round inside the tail.
template <int Rounds>
QEL_WIDE_AES void WideCbcDecryptMessages(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc,
                                         const ZPR_UInt8* iv, const QEL_AesCbcMessage* messages, ZPR_Size count) {
    WideKeys<Rounds> keys;
    LoadWideKeys(dec, keys);
    for (ZPR_Size i = 0; i < count; ++i) {
        WideCbcDecryptKeyed(keys, enc, iv, messages[i].input, messages[i].size, messages[i].output);
    }
}

// Narrow path: both schedules loaded once, then each message decrypted in turn from the same IV.
template <int Rounds>
void CbcDecryptMessages(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                        const QEL_AesCbcMessage* messages, ZPR_Size count) {
    const Keys<Rounds> keys(dec);
    const Keys<Rounds> enc_keys(enc);
    for (ZPR_Size i = 0; i < count; ++i) {
        CbcDecrypt<Rounds>(keys, enc_keys, iv, messages[i].input, messages[i].size, messages[i].output);
    }
}

}  // namespace

namespace qel_aes_detail {

// Any round count other than 10 or 12 takes the 14-round version.
void HardwareEncryptBlock(const QEL_AesBlockCipher& enc, const ZPR_UInt8* in, ZPR_UInt8* out) {
    switch (enc.round_count) {
        // Keys is built on each call, so a single block reloads the whole schedule.
        case 10: Store(out, Encrypt(Keys<10>(enc), Load(in))); break;
        case 12: Store(out, Encrypt(Keys<12>(enc), Load(in))); break;
        default: Store(out, Encrypt(Keys<14>(enc), Load(in))); break;
    }
}

void HardwareDecryptBlock(const QEL_AesBlockCipher& dec, const ZPR_UInt8* in, ZPR_UInt8* out) {
    switch (dec.round_count) {
        case 10: Store(out, Decrypt(Keys<10>(dec), Load(in))); break;
        case 12: Store(out, Decrypt(Keys<12>(dec), Load(in))); break;
        default: Store(out, Decrypt(Keys<14>(dec), Load(in))); break;
    }
}

void HardwareCbcEncrypt(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const ZPR_UInt8* in, ZPR_Size size,
                        ZPR_UInt8* out) {
    switch (enc.round_count) {
        case 10: CbcEncrypt<10>(enc, iv, in, size, out); break;
        case 12: CbcEncrypt<12>(enc, iv, in, size, out); break;
        default: CbcEncrypt<14>(enc, iv, in, size, out); break;
    }
}

void HardwareCbcEncryptMessages(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const QEL_AesCbcMessage* messages,
                                ZPR_Size count) {
    switch (enc.round_count) {
        case 10: CbcEncryptMessages<10>(enc, iv, messages, count); break;
        case 12: CbcEncryptMessages<12>(enc, iv, messages, count); break;
        default: CbcEncryptMessages<14>(enc, iv, messages, count); break;
    }
}

// One message goes through the batch path, so the wide-or-narrow choice is made in one place.
void HardwareCbcDecrypt(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                        const ZPR_UInt8* in, ZPR_Size size, ZPR_UInt8* out) {
    const QEL_AesCbcMessage message{in, out, size};
    HardwareCbcDecryptMessages(dec, enc, iv, &message, 1);
}

void HardwareCbcDecryptMessages(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                                const QEL_AesCbcMessage* messages, ZPR_Size count) {
    // UseWideInstructions() is asked on every call, before any message is touched.
    if (UseWideInstructions()) {
        switch (dec.round_count) {
            case 10: WideCbcDecryptMessages<10>(dec, enc, iv, messages, count); return;
            case 12: WideCbcDecryptMessages<12>(dec, enc, iv, messages, count); return;
            default: WideCbcDecryptMessages<14>(dec, enc, iv, messages, count); return;
        }
    }
    switch (dec.round_count) {
        case 10: CbcDecryptMessages<10>(dec, enc, iv, messages, count); break;
        case 12: CbcDecryptMessages<12>(dec, enc, iv, messages, count); break;
        default: CbcDecryptMessages<14>(dec, enc, iv, messages, count); break;
    }
}

}  // namespace qel_aes_detail

#else

// Without x86 AES instructions these are never selected: QEL_Aes_HardwareAvailable() is false.
namespace qel_aes_detail {
// Non-x86 builds forward each entry point to the portable code.
void HardwareEncryptBlock(const QEL_AesBlockCipher& enc, const ZPR_UInt8* in, ZPR_UInt8* out) {
    PortableEncryptBlock(enc, in, out);
}
void HardwareDecryptBlock(const QEL_AesBlockCipher& dec, const ZPR_UInt8* in, ZPR_UInt8* out) {
    PortableDecryptBlock(dec, in, out);
}
void HardwareCbcEncrypt(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const ZPR_UInt8* in, ZPR_Size size,
                        ZPR_UInt8* out) {
    PortableCbcEncrypt(enc, iv, in, size, out);
}
void HardwareCbcEncryptMessages(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const QEL_AesCbcMessage* messages,
                                ZPR_Size count) {
    PortableCbcEncryptMessages(enc, iv, messages, count);
}
// One message at a time through HardwareCbcDecrypt, each from the stored IV.
void HardwareCbcDecryptMessages(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                                const QEL_AesCbcMessage* messages, ZPR_Size count) {
    for (ZPR_Size i = 0; i < count; ++i) {
        HardwareCbcDecrypt(dec, enc, iv, messages[i].input, messages[i].size, messages[i].output);
    }
}
void HardwareCbcDecrypt(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                        const ZPR_UInt8* in, ZPR_Size size, ZPR_UInt8* out) {
    // Filled by PortableCbcDecryptBlocks through its last_ciphertext parameter and used as the
    // residual key stream's input.
    ZPR_UInt8 chain[16];
    PortableCbcDecryptBlocks(dec, iv, in, size / 16, out, chain);
    const ZPR_Size residual = size % 16;
    if (residual != 0) {
        ZPR_UInt8 ks[16];
        PortableEncryptBlock(enc, chain, ks);
        // Indexed from the start of the buffers: the residual bytes are the last `residual` bytes
        // of both.
        for (ZPR_Size j = 0; j < residual; ++j) out[size - residual + j] = in[size - residual + j] ^ ks[j];
    }
}
}  // namespace qel_aes_detail

#endif
