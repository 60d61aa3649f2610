#pragma once
// AES block cipher on single 16-byte blocks, with the key schedule expanded once per object.
// Two implementations stand behind one record: a portable table-driven one and one using the
// processor's AES instructions, chosen when the cipher is created.

#include "ZprResults.h"

inline constexpr ZPR_Size QEL_AES_BLOCK_SIZE = 16;
inline constexpr ZPR_Size QEL_AES_KEY_SIZE = 16;

inline constexpr ZPR_UInt32 QEL_AES_DIRECTION_ENCRYPT = 0;
inline constexpr ZPR_UInt32 QEL_AES_DIRECTION_DECRYPT = 1;

// schedule_kind: bit 0 usable for encryption, bit 1 usable for decryption.
inline constexpr ZPR_UInt32 QEL_AES_SCHEDULE_ENCRYPT = 17;
inline constexpr ZPR_UInt32 QEL_AES_SCHEDULE_DECRYPT = 18;

inline constexpr ZPR_UInt32 QEL_AES_IMPLEMENTATION_PORTABLE = 0;
inline constexpr ZPR_UInt32 QEL_AES_IMPLEMENTATION_AESNI = 1;

struct QEL_AesBlockCipher {
    ZPR_UInt32 round_keys[64];  // FIPS-197 schedule words (decryption: InvMixColumns on rounds 1..Nr-1)
    ZPR_UInt32 round_count;     // Nr: 10, 12 or 14; 0 after a refused key size
    ZPR_UInt32 schedule_kind;   // QEL_AES_SCHEDULE_ENCRYPT or QEL_AES_SCHEDULE_DECRYPT
    ZPR_UInt32 direction;       // QEL_AES_DIRECTION_ENCRYPT or QEL_AES_DIRECTION_DECRYPT
    ZPR_UInt32 implementation;  // QEL_AES_IMPLEMENTATION_*
    // The same schedule as bytes in the order the AES instructions take them (round 0 first).
    alignas(16) ZPR_UInt8 hw_round_keys[15][16];
};

// Creates a cipher for a 16-byte key: direction 1 gets the decryption schedule, any other value
// the encryption schedule. -10003 for a null key or out-parameter, -10000 when memory runs out;
// *cipher is null on failure.
ZPR_Result QEL_AesBlockCipher_Create(const ZPR_UInt8* key, ZPR_UInt32 direction, QEL_AesBlockCipher** cipher);
// Encrypts (direction 0) or decrypts (direction 1) one block; `in` and `out` may be the same block.
// 0, or -1 when the schedule does not fit the direction.
ZPR_Result QEL_AesBlockCipher_ProcessBlock(const QEL_AesBlockCipher* cipher, const ZPR_UInt8* in, ZPR_UInt8* out);
void QEL_AesBlockCipher_Destroy(QEL_AesBlockCipher* cipher);

// Internal operations: key sizes 16, 24 or 32 give 1; any other size sets round_count to 0 and
// gives 0. The block operations give 1, or 0 when the schedule kind lacks their direction.
int QEL_Aes_ExpandEncryptKey(const ZPR_UInt8* key, ZPR_Size key_size, QEL_AesBlockCipher* cipher);
int QEL_Aes_ExpandDecryptKey(const ZPR_UInt8* key, ZPR_Size key_size, QEL_AesBlockCipher* cipher);
int QEL_Aes_EncryptBlock(const QEL_AesBlockCipher* cipher, const ZPR_UInt8* in, ZPR_UInt8* out);
int QEL_Aes_DecryptBlock(const QEL_AesBlockCipher* cipher, const ZPR_UInt8* in, ZPR_UInt8* out);

// True when the processor offers the AES instructions (checked once, at the first call).
bool QEL_Aes_HardwareAvailable();
// For tests and benchmarks: when set, ciphers created afterwards use the portable implementation
// even where the AES instructions are available.
void QEL_Aes_SetPortableOnly(bool portable_only);
// True when the processor also offers the vector AES instructions (two blocks per instruction)
// and the system saves their registers; the AES-instruction path then decrypts with them.
bool QEL_Aes_WideInstructionsAvailable();
// For tests and benchmarks: false keeps the AES-instruction path on one block per instruction.
void QEL_Aes_SetWideInstructionsAllowed(bool allowed);
