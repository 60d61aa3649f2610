// AES-128-CBC with the residual block XORed with an encrypted chaining value.

#include "QelAesCbc.h"

#include <cstring>
#include <memory>
#include <new>

#include "QelAesInternal.h"
#include "QelCryptoLog.h"

namespace {

// Lets unique_ptr free a block cipher through its own destroy function, so an early return after
// creation releases it.
struct CipherDeleter {
    void operator()(QEL_AesBlockCipher* c) const { QEL_AesBlockCipher_Destroy(c); }
};
using CipherHolder = std::unique_ptr<QEL_AesBlockCipher, CipherDeleter>;

// Create clears raw first, so after a failure the holder stays empty; after success it owns the
// cipher.
ZPR_Result MakeCipher(const ZPR_UInt8* key, ZPR_UInt32 direction, CipherHolder& holder) {
    QEL_AesBlockCipher* raw = nullptr;
    const ZPR_Result result = QEL_AesBlockCipher_Create(key, direction, &raw);
    holder.reset(raw);
    return result;
}

// Whether a schedule fits a direction (the test the block operations make, done once per call
// instead of once per block).
bool CanEncrypt(const QEL_AesBlockCipher* c) { return c != nullptr && qel_aes_detail::CanEncrypt(*c); }
// Null-tolerant wrappers: a null cipher counts as unusable for either direction.
bool CanDecrypt(const QEL_AesBlockCipher* c) { return c != nullptr && qel_aes_detail::CanDecrypt(*c); }

// Whether the AES-instruction core can take a message (or batch); a residual part also needs the
// encrypt schedule, with as many rounds as the decrypt one.
bool HardwareCanDecrypt(const QEL_AesBlockCipher* dec, const QEL_AesBlockCipher* enc, bool residual) {
    // When this is false the caller falls back to the portable path, even for a decrypt cipher
    // whose implementation is AESNI.
    return dec->implementation == QEL_AES_IMPLEMENTATION_AESNI && CanDecrypt(dec) &&
           (!residual || (CanEncrypt(enc) && enc->round_count == dec->round_count));
}

}  // namespace

// *encrypter is cleared before the other checks, so the caller sees null after any failure. If
// allocating the record fails, the holder still frees the block cipher.
ZPR_Result QEL_AesCbcEncrypter_Create(const ZPR_UInt8* key, const ZPR_UInt8* iv, QEL_AesCbcEncrypter** encrypter) {
    if (encrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *encrypter = nullptr;
    if (key == nullptr || iv == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    CipherHolder cipher;
    if (const ZPR_Result result = MakeCipher(key, QEL_AES_DIRECTION_ENCRYPT, cipher); result != ZPR_SUCCESS) {
        return result;
    }
    auto* self = new (std::nothrow) QEL_AesCbcEncrypter{};
    if (self == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    std::memcpy(self->iv, iv, QEL_AES_BLOCK_SIZE);
    // Ownership passes to the record only after every step that can fail has passed.
    self->block_cipher = cipher.release();
    *encrypter = self;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AesCbcEncrypter_Encrypt(const QEL_AesCbcEncrypter* encrypter, const ZPR_UInt8* input, ZPR_Size size,
                                       ZPR_UInt8* output) {
    // A zero size succeeds before any pointer is checked, so empty calls may pass null buffers.
    if (size == 0) return ZPR_SUCCESS;
    if (encrypter == nullptr || input == nullptr || output == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const QEL_AesBlockCipher* cipher = encrypter->block_cipher;
    if (!CanEncrypt(cipher)) {
        ZPR_CHECK_TEXT(ZPR_FAILURE, "(QEL_AesBlockCipher_ProcessBlock(self->block_cipher, enc_data, enc_data))");
    }
    // The implementation recorded at creation picks the path; both start from the stored IV, so
    // every call begins a new chain from the same IV.
    if (cipher->implementation == QEL_AES_IMPLEMENTATION_AESNI) {
        qel_aes_detail::HardwareCbcEncrypt(*cipher, encrypter->iv, input, size, output);
    } else {
        qel_aes_detail::PortableCbcEncrypt(*cipher, encrypter->iv, input, size, output);
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AesCbcEncrypter_EncryptMessages(const QEL_AesCbcEncrypter* encrypter,
                                               const QEL_AesCbcMessage* messages, ZPR_Size count) {
    if (count == 0) return ZPR_SUCCESS;
    if (encrypter == nullptr || messages == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // All entries are checked before any is encrypted, so one bad entry leaves every output
    // untouched.
    for (ZPR_Size i = 0; i < count; ++i) {
        if (messages[i].size != 0 && (messages[i].input == nullptr || messages[i].output == nullptr)) {
            return ZPR_ERROR_INVALID_PARAMETERS;
        }
    }
    const QEL_AesBlockCipher* cipher = encrypter->block_cipher;
    if (!CanEncrypt(cipher)) {
        ZPR_CHECK_TEXT(ZPR_FAILURE, "(QEL_AesBlockCipher_ProcessBlock(self->block_cipher, enc_data, enc_data))");
    }
    if (cipher->implementation == QEL_AES_IMPLEMENTATION_AESNI) {
        qel_aes_detail::HardwareCbcEncryptMessages(*cipher, encrypter->iv, messages, count);
    } else {
        qel_aes_detail::PortableCbcEncryptMessages(*cipher, encrypter->iv, messages, count);
    }
    return ZPR_SUCCESS;
}

// The block cipher is freed before the record holding its pointer.
void QEL_AesCbcEncrypter_Destroy(QEL_AesCbcEncrypter* encrypter) {
    if (encrypter == nullptr) return;
    QEL_AesBlockCipher_Destroy(encrypter->block_cipher);
    delete encrypter;
}

ZPR_Result QEL_AesCbcDecrypter_Create(const ZPR_UInt8* key, const ZPR_UInt8* iv, QEL_AesCbcDecrypter** decrypter) {
    if (decrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *decrypter = nullptr;
    if (key == nullptr || iv == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Two ciphers: the decryption schedule for whole blocks and an encryption schedule for the
    // keystream of a partial last block. If the second fails, the first one's holder frees it.
    CipherHolder dec_cipher;
    if (const ZPR_Result result = MakeCipher(key, QEL_AES_DIRECTION_DECRYPT, dec_cipher); result != ZPR_SUCCESS) {
        return result;
    }
    CipherHolder enc_cipher;
    if (const ZPR_Result result = MakeCipher(key, QEL_AES_DIRECTION_ENCRYPT, enc_cipher); result != ZPR_SUCCESS) {
        return result;
    }
    auto* self = new (std::nothrow) QEL_AesCbcDecrypter{};
    if (self == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    std::memcpy(self->iv, iv, QEL_AES_BLOCK_SIZE);
    self->dec_block_cipher = dec_cipher.release();
    self->enc_block_cipher = enc_cipher.release();
    *decrypter = self;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AesCbcDecrypter_Decrypt(const QEL_AesCbcDecrypter* decrypter, const ZPR_UInt8* input, ZPR_Size size,
                                       ZPR_UInt8* output) {
    if (size == 0) return ZPR_SUCCESS;
    if (decrypter == nullptr || input == nullptr || output == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const QEL_AesBlockCipher* dec = decrypter->dec_block_cipher;
    const QEL_AesBlockCipher* enc = decrypter->enc_block_cipher;
    if (!CanDecrypt(dec)) {
        ZPR_CHECK_TEXT(ZPR_FAILURE,
                              "(QEL_AesBlockCipher_ProcessBlock(self->dec_block_cipher, enc_data, dec_data))");
    }
    // For size 37: blocks is 2 and residual is 5.
    const ZPR_Size blocks = size / QEL_AES_BLOCK_SIZE;
    const ZPR_Size residual = size % QEL_AES_BLOCK_SIZE;
    // The hardware path takes the whole message. Otherwise the portable code decrypts the whole
    // blocks and fills chain with the last ciphertext block, or the IV, for the residual step.
    if (HardwareCanDecrypt(dec, enc, residual != 0)) {
        qel_aes_detail::HardwareCbcDecrypt(*dec, *enc, decrypter->iv, input, size, output);
        return ZPR_SUCCESS;
    }
    ZPR_UInt8 chain[QEL_AES_BLOCK_SIZE];
    qel_aes_detail::PortableCbcDecryptBlocks(*dec, decrypter->iv, input, blocks, output, chain);
    if (residual != 0) {
        // A failing residual step leaves the whole blocks already written.
        if (!CanEncrypt(enc)) {
            ZPR_CHECK_TEXT(ZPR_FAILURE,
                                  "(QEL_AesBlockCipher_ProcessBlock(self->enc_block_cipher, iv, enc_iv))");
        }
        ZPR_UInt8 key_stream[QEL_AES_BLOCK_SIZE];
        // Encrypting the same chaining value rebuilds the keystream that PortableCbcEncrypt XORed
        // in, so XORing it again restores the plaintext.
        QEL_Aes_EncryptBlock(enc, chain, key_stream);
        const ZPR_Size done = blocks * QEL_AES_BLOCK_SIZE;
        // The residual bytes start at blocks * 16; for size 37 that is output[32..36].
        for (ZPR_Size j = 0; j < residual; ++j) output[done + j] = input[done + j] ^ key_stream[j];
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AesCbcDecrypter_DecryptMessages(const QEL_AesCbcDecrypter* decrypter,
                                               const QEL_AesCbcMessage* messages, ZPR_Size count) {
    if (count == 0) return ZPR_SUCCESS;
    if (decrypter == nullptr || messages == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Records whether any message ends in a partial block, since the batched hardware path then
    // also needs the encrypt cipher.
    bool residuals = false;
    for (ZPR_Size i = 0; i < count; ++i) {
        if (messages[i].size != 0 && (messages[i].input == nullptr || messages[i].output == nullptr)) {
            return ZPR_ERROR_INVALID_PARAMETERS;
        }
        residuals = residuals || messages[i].size % QEL_AES_BLOCK_SIZE != 0;
    }
    const QEL_AesBlockCipher* dec = decrypter->dec_block_cipher;
    const QEL_AesBlockCipher* enc = decrypter->enc_block_cipher;
    if (HardwareCanDecrypt(dec, enc, residuals)) {
        qel_aes_detail::HardwareCbcDecryptMessages(*dec, *enc, decrypter->iv, messages, count);
        return ZPR_SUCCESS;
    }
    // Every other case, failures included, one message at a time.
    for (ZPR_Size i = 0; i < count; ++i) {
        // Each message restarts from the stored IV; messages before a failing one are already
        // written.
        ZPR_CHECK(QEL_AesCbcDecrypter_Decrypt(decrypter, messages[i].input, messages[i].size, messages[i].output));
    }
    return ZPR_SUCCESS;
}

void QEL_AesCbcDecrypter_Destroy(QEL_AesCbcDecrypter* decrypter) {
    if (decrypter == nullptr) return;
    // Both schedules were created together and are freed together with the record.
    QEL_AesBlockCipher_Destroy(decrypter->dec_block_cipher);
    QEL_AesBlockCipher_Destroy(decrypter->enc_block_cipher);
    delete decrypter;
}

ZPR_Result QEL_AesCbcEncrypt(const ZPR_UInt8* key, const ZPR_UInt8* iv, const ZPR_UInt8* input, ZPR_Size size,
                             ZPR_UInt8* output) {
    QEL_AesCbcEncrypter* raw = nullptr;
    ZPR_Result result = QEL_AesCbcEncrypter_Create(key, iv, &raw);
    ZPR_CHECK_TEXT(result, "(result)");
    // The holder destroys the encrypter on every exit after creation, including a failed
    // encryption.
    std::unique_ptr<QEL_AesCbcEncrypter, void (*)(QEL_AesCbcEncrypter*)> encrypter(raw, QEL_AesCbcEncrypter_Destroy);
    result = QEL_AesCbcEncrypter_Encrypt(encrypter.get(), input, size, output);
    ZPR_CHECK_TEXT(result, "(result)");
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AesCbcDecrypt(const ZPR_UInt8* key, const ZPR_UInt8* iv, const ZPR_UInt8* input, ZPR_Size size,
                             ZPR_UInt8* output) {
    QEL_AesCbcDecrypter* raw = nullptr;
    ZPR_Result result = QEL_AesCbcDecrypter_Create(key, iv, &raw);
    ZPR_CHECK_TEXT(result, "(result)");
    // Same pattern as the one-shot encrypt; each call builds both a decryption and an encryption
    // schedule.
    std::unique_ptr<QEL_AesCbcDecrypter, void (*)(QEL_AesCbcDecrypter*)> decrypter(raw, QEL_AesCbcDecrypter_Destroy);
    result = QEL_AesCbcDecrypter_Decrypt(decrypter.get(), input, size, output);
    ZPR_CHECK_TEXT(result, "(result)");
    return ZPR_SUCCESS;
}
