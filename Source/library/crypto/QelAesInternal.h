#pragma once
// Private to the crypto library: the whole-message CBC cores of the two AES implementations.
// The callers have checked the schedule kinds; sizes are byte counts of any length, the residual
// part is XORed with AES-Encrypt(last ciphertext block or IV) from `enc`.

#include "QelAes.h"
#include "QelAesCbc.h"

namespace qel_aes_detail {

// Whether a schedule serves a direction: its kind has the direction's bit and its round count is
// one AES defines.
inline bool ScheduleServes(const QEL_AesBlockCipher& cipher, ZPR_UInt32 kind_bit) {
    const ZPR_UInt32 rounds = cipher.round_count;
    return (cipher.schedule_kind & kind_bit) != 0 && (rounds == 10 || rounds == 12 || rounds == 14);
}
inline bool CanEncrypt(const QEL_AesBlockCipher& cipher) { return ScheduleServes(cipher, 1); }
inline bool CanDecrypt(const QEL_AesBlockCipher& cipher) { return ScheduleServes(cipher, 2); }

void PortableCbcEncrypt(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const ZPR_UInt8* in, ZPR_Size size,
                        ZPR_UInt8* out);
void PortableCbcEncryptMessages(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const QEL_AesCbcMessage* messages,
                                ZPR_Size count);
void PortableCbcDecryptBlocks(const QEL_AesBlockCipher& dec, const ZPR_UInt8* iv, const ZPR_UInt8* in,
                              ZPR_Size block_count, ZPR_UInt8* out, ZPR_UInt8* last_ciphertext);
void PortableEncryptBlock(const QEL_AesBlockCipher& enc, const ZPR_UInt8* in, ZPR_UInt8* out);
void PortableDecryptBlock(const QEL_AesBlockCipher& dec, const ZPR_UInt8* in, ZPR_UInt8* out);

// Whether HardwareCbcDecrypt may use the vector AES instructions (available and allowed).
bool UseWideInstructions();

// AES-instruction versions (only called when the processor has them). They support 10, 12 and 14
// rounds.
void HardwareEncryptBlock(const QEL_AesBlockCipher& enc, const ZPR_UInt8* in, ZPR_UInt8* out);
void HardwareDecryptBlock(const QEL_AesBlockCipher& dec, const ZPR_UInt8* in, ZPR_UInt8* out);
void HardwareCbcEncrypt(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const ZPR_UInt8* in, ZPR_Size size,
                        ZPR_UInt8* out);
// Up to eight messages in flight at once.
void HardwareCbcEncryptMessages(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const QEL_AesCbcMessage* messages,
                                ZPR_Size count);
void HardwareCbcDecrypt(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                        const ZPR_UInt8* in, ZPR_Size size, ZPR_UInt8* out);
void HardwareCbcDecryptMessages(const QEL_AesBlockCipher& dec, const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv,
                                const QEL_AesCbcMessage* messages, ZPR_Size count);

}  // namespace qel_aes_detail
