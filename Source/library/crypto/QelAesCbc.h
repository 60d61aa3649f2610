#pragma once
// AES-128-CBC over byte strings of any length. A trailing part shorter than one block is not
// padded but XORed with AES-Encrypt(last ciphertext block, or the IV when there is no whole
// block), in both directions, so the output always has the length of the input. Every call is an
// independent message that starts from the stored IV.

#include "QelAes.h"

struct QEL_AesCbcEncrypter {
    QEL_AesBlockCipher* block_cipher;  // encrypt direction
    ZPR_UInt8 iv[QEL_AES_BLOCK_SIZE];
};

struct QEL_AesCbcDecrypter {
    QEL_AesBlockCipher* dec_block_cipher;  // decrypt direction, for the whole blocks
    QEL_AesBlockCipher* enc_block_cipher;  // encrypt direction, for the residual block
    ZPR_UInt8 iv[QEL_AES_BLOCK_SIZE];
};

// Keys and IVs are 16 bytes. -10003 for a null key, IV or out-parameter, -10000 when memory runs
// out; the out-parameter is null on failure.
ZPR_Result QEL_AesCbcEncrypter_Create(const ZPR_UInt8* key, const ZPR_UInt8* iv, QEL_AesCbcEncrypter** encrypter);
// Writes exactly `size` bytes to `output`, which may be `input`. Allocates nothing.
ZPR_Result QEL_AesCbcEncrypter_Encrypt(const QEL_AesCbcEncrypter* encrypter, const ZPR_UInt8* input, ZPR_Size size,
                                       ZPR_UInt8* output);
void QEL_AesCbcEncrypter_Destroy(QEL_AesCbcEncrypter* encrypter);

// One message of a batch: `size` bytes from `input` to `output` (which may be `input`).
struct QEL_AesCbcMessage {
    const ZPR_UInt8* input;
    ZPR_UInt8* output;
    ZPR_Size size;
};

// Encrypts `count` independent messages, each exactly as QEL_AesCbcEncrypter_Encrypt would. With
// the AES instructions several messages are encrypted side by side, which hides the latency of
// the serial chain inside each. Messages must not overlap one another. Allocates nothing.
ZPR_Result QEL_AesCbcEncrypter_EncryptMessages(const QEL_AesCbcEncrypter* encrypter,
                                               const QEL_AesCbcMessage* messages, ZPR_Size count);

ZPR_Result QEL_AesCbcDecrypter_Create(const ZPR_UInt8* key, const ZPR_UInt8* iv, QEL_AesCbcDecrypter** decrypter);
ZPR_Result QEL_AesCbcDecrypter_Decrypt(const QEL_AesCbcDecrypter* decrypter, const ZPR_UInt8* input, ZPR_Size size,
                                       ZPR_UInt8* output);
// Decrypts `count` independent messages, each exactly as QEL_AesCbcDecrypter_Decrypt would, with
// the key schedules set up once for all. Messages must not overlap one another. Allocates nothing.
ZPR_Result QEL_AesCbcDecrypter_DecryptMessages(const QEL_AesCbcDecrypter* decrypter,
                                               const QEL_AesCbcMessage* messages, ZPR_Size count);
void QEL_AesCbcDecrypter_Destroy(QEL_AesCbcDecrypter* decrypter);

// One-shot calls: create, process, destroy (they allocate; meant for key wrapping).
ZPR_Result QEL_AesCbcEncrypt(const ZPR_UInt8* key, const ZPR_UInt8* iv, const ZPR_UInt8* input, ZPR_Size size,
                             ZPR_UInt8* output);
ZPR_Result QEL_AesCbcDecrypt(const ZPR_UInt8* key, const ZPR_UInt8* iv, const ZPR_UInt8* input, ZPR_Size size,
                             ZPR_UInt8* output);
