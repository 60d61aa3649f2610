// AES with the processor's AES instructions. This file alone is built with -maes -msse4.1; its
// functions run only after the run-time check in QelAes.cpp. It includes no header with inline
// library code, so no instruction of this file can leak into code shared with other files.

#include "QelAesInternal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

template <int Rounds>
struct Keys {
    __m128i k[Rounds + 1];

    explicit Keys(const QEL_AesBlockCipher& cipher) {
        for (int r = 0; r <= Rounds; ++r) {
            k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(cipher.hw_round_keys[r]));
        }
    }
};

template <int Rounds>
inline __m128i Encrypt(const Keys<Rounds>& keys, __m128i b) {
    b = _mm_xor_si128(b, keys.k[0]);
    for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, keys.k[r]);
    return _mm_aesenclast_si128(b, keys.k[Rounds]);
}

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
    for (int r = Rounds - 1; r > 0; --r) {
        for (int j = 0; j < Lanes; ++j) b[j] = _mm_aesdec_si128(b[j], keys.k[r]);
    }
    for (int j = 0; j < Lanes; ++j) b[j] = _mm_aesdeclast_si128(b[j], keys.k[0]);
}

inline __m128i Load(const ZPR_UInt8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(ZPR_UInt8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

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
    for (ZPR_Size blocks = size / 16; blocks != 0; --blocks, in += 16, out += 16) {
        chain = Encrypt(keys, _mm_xor_si128(Load(in), chain));
        Store(out, chain);
    }
    const ZPR_Size residual = size % 16;
    if (residual != 0) XorResidual(Encrypt(keys, chain), in, residual, out);
}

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

template <int Rounds>
void CbcDecrypt(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                const ZPR_UInt8* in, ZPR_Size size, ZPR_UInt8* out) {
    const Keys<Rounds> keys(dec);
    __m128i chain = Load(iv);
    ZPR_Size blocks = size / 16;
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
    const ZPR_Size residual = size % 16;
    if (residual != 0) {
        // The residual key stream is an encryption in both directions.
        const Keys<Rounds> enc_keys(enc);
        XorResidual(Encrypt(enc_keys, chain), in, residual, out);
    }
}

}  // namespace

namespace qel_aes_detail {

void HardwareEncryptBlock(const QEL_AesBlockCipher& enc, const ZPR_UInt8* in, ZPR_UInt8* out) {
    switch (enc.round_count) {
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

void HardwareCbcDecrypt(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                        const ZPR_UInt8* in, ZPR_Size size, ZPR_UInt8* out) {
    switch (dec.round_count) {
        case 10: CbcDecrypt<10>(dec, enc, iv, in, size, out); break;
        case 12: CbcDecrypt<12>(dec, enc, iv, in, size, out); break;
        default: CbcDecrypt<14>(dec, enc, iv, in, size, out); break;
    }
}

}  // namespace qel_aes_detail

#else

// Without x86 AES instructions these are never selected: QEL_Aes_HardwareAvailable() is false.
namespace qel_aes_detail {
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
void HardwareCbcDecrypt(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                        const ZPR_UInt8* in, ZPR_Size size, ZPR_UInt8* out) {
    ZPR_UInt8 chain[16];
    PortableCbcDecryptBlocks(dec, iv, in, size / 16, out, chain);
    const ZPR_Size residual = size % 16;
    if (residual != 0) {
        ZPR_UInt8 ks[16];
        PortableEncryptBlock(enc, chain, ks);
        for (ZPR_Size j = 0; j < residual; ++j) out[size - residual + j] = in[size - residual + j] ^ ks[j];
    }
}
}  // namespace qel_aes_detail

#endif
