/*
 * Tests the AES block cipher: creation, key expansion for 16-, 24- and 32-byte keys, single blocks
 * in both directions and in place, the choice of schedule from direction, refusal of bad key sizes
 * and mismatched schedules, and agreement between the AES-instruction and portable paths.
 * Parametrized tests run once per implementation path. Others build ciphers on chosen paths by
 * toggling SetPortableOnly.
 */
#include "QelAes.h"

#include <gtest/gtest.h>

#include <memory>

#include "AllocationProbe.h"
#include "CryptoTestSupport.h"

namespace {

using Cipher = test_support::Owned<QEL_AesBlockCipher, QEL_AesBlockCipher_Destroy>;

// Create's result is only EXPECTed, so a failed create returns whatever raw was left as.
Cipher MakeCipher(const Bytes& key, ZPR_UInt32 direction) {
    QEL_AesBlockCipher* raw = nullptr;
    EXPECT_EQ(QEL_AesBlockCipher_Create(key.data(), direction, &raw), 0);
    return Cipher(raw);
}

struct BlockVector {
    const char* name;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// FIPS-197 appendix B and appendix C.1 to C.3.
const BlockVector kFips197[] = {
    {"B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"C1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C2", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

class AesBlockCipherTest : public AesPathTest {};

TEST_P(AesBlockCipherTest, CreatedOnTheChosenPath) {
    const Cipher cipher = MakeCipher(Hex(kFips197[0].key), QEL_AES_DIRECTION_ENCRYPT);
    EXPECT_EQ(cipher->implementation, GetParam());
}

TEST_P(AesBlockCipherTest, Fips197BothDirectionsAndInPlace) {
    for (const auto& v : kFips197) {
        SCOPED_TRACE(v.name);
        const Bytes key = Hex(v.key), plaintext = Hex(v.plaintext), ciphertext = Hex(v.ciphertext);
        // Create takes 16-byte keys; the longer ones are expanded into a created cipher.
        Cipher enc = MakeCipher(Hex(kFips197[0].key), QEL_AES_DIRECTION_ENCRYPT);
        Cipher dec = MakeCipher(Hex(kFips197[0].key), QEL_AES_DIRECTION_DECRYPT);
        // Expansion returns 1 on success and replaces Create's schedule; round_count is key bytes
        // / 4 + 6, so 16, 24 and 32 bytes give 10, 12 and 14.
        ASSERT_EQ(QEL_Aes_ExpandEncryptKey(key.data(), ZPR_Size(key.size()), enc.get()), 1);
        ASSERT_EQ(QEL_Aes_ExpandDecryptKey(key.data(), ZPR_Size(key.size()), dec.get()), 1);
        EXPECT_EQ(enc->round_count, key.size() / 4 + 6);

        Bytes out(16);
        EXPECT_EQ(QEL_AesBlockCipher_ProcessBlock(enc.get(), plaintext.data(), out.data()), 0);
        EXPECT_EQ(out, ciphertext);
        EXPECT_EQ(QEL_AesBlockCipher_ProcessBlock(dec.get(), ciphertext.data(), out.data()), 0);
        EXPECT_EQ(out, plaintext);

        Bytes block = plaintext;
        EXPECT_EQ(QEL_AesBlockCipher_ProcessBlock(enc.get(), block.data(), block.data()), 0);
        EXPECT_EQ(block, ciphertext);
        EXPECT_EQ(QEL_AesBlockCipher_ProcessBlock(dec.get(), block.data(), block.data()), 0);
        EXPECT_EQ(block, plaintext);
    }
}

// Direction 1 takes the decryption schedule; every other value the encryption schedule.
TEST_P(AesBlockCipherTest, DirectionSelectsTheSchedule) {
    const BlockVector& v = kFips197[0];
    struct Case {
        ZPR_UInt32 direction;
        ZPR_UInt32 schedule_kind;
        const char* in;
        const char* out;
    };
    // Only direction 1 picks the decryption schedule; 0, 2 and all-ones encrypt, and the direction
    // field keeps the raw value.
    const Case cases[] = {
        {0, QEL_AES_SCHEDULE_ENCRYPT, v.plaintext, v.ciphertext},
        {1, QEL_AES_SCHEDULE_DECRYPT, v.ciphertext, v.plaintext},
        {2, QEL_AES_SCHEDULE_ENCRYPT, v.plaintext, v.ciphertext},
        {0xFFFFFFFFu, QEL_AES_SCHEDULE_ENCRYPT, v.plaintext, v.ciphertext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        const Cipher cipher = MakeCipher(Hex(v.key), c.direction);
        EXPECT_EQ(cipher->direction, c.direction);
        EXPECT_EQ(cipher->schedule_kind, c.schedule_kind);
        Bytes out(16);
        EXPECT_EQ(QEL_AesBlockCipher_ProcessBlock(cipher.get(), Hex(c.in).data(), out.data()), 0);
        EXPECT_EQ(out, Hex(c.out));
    }
}

// The direct block calls return 0 when given the other kind of schedule; with direction set to
// decrypt over an encryption schedule, ProcessBlock reports ZPR_FAILURE.
TEST_P(AesBlockCipherTest, ScheduleThatDoesNotFitTheDirectionFails) {
    const Bytes key = Hex(kFips197[0].key), block = Hex(kFips197[0].plaintext);
    Bytes out(16);
    Cipher enc = MakeCipher(key, QEL_AES_DIRECTION_ENCRYPT);
    Cipher dec = MakeCipher(key, QEL_AES_DIRECTION_DECRYPT);
    EXPECT_EQ(QEL_Aes_DecryptBlock(enc.get(), block.data(), out.data()), 0);
    EXPECT_EQ(QEL_Aes_EncryptBlock(dec.get(), block.data(), out.data()), 0);
    enc->direction = QEL_AES_DIRECTION_DECRYPT;
    EXPECT_EQ(QEL_AesBlockCipher_ProcessBlock(enc.get(), block.data(), out.data()), ZPR_FAILURE);
}

// A refused expansion also clears the 10-round schedule Create made, so round_count is 0 and
// ProcessBlock fails instead of using old round keys.
TEST_P(AesBlockCipherTest, RefusedKeySizeLeavesNoUsableSchedule) {
    const Bytes key(40, 0x42), block(16, 0);
    for (ZPR_Size size : {0u, 15u, 17u, 20u, 33u, 40u}) {
        SCOPED_TRACE(size);
        Cipher cipher = MakeCipher(Hex(kFips197[0].key), QEL_AES_DIRECTION_ENCRYPT);
        EXPECT_EQ(QEL_Aes_ExpandEncryptKey(key.data(), size, cipher.get()), 0);
        EXPECT_EQ(cipher->round_count, 0u);
        Bytes out(16);
        EXPECT_EQ(QEL_AesBlockCipher_ProcessBlock(cipher.get(), block.data(), out.data()), ZPR_FAILURE);
        EXPECT_EQ(QEL_Aes_ExpandDecryptKey(key.data(), size, cipher.get()), 0);
    }
}

QEL_INSTANTIATE_AES_PATHS(AesBlockCipherTest);

// FIPS-197 appendix A.1: the expanded words of the appendix B key.
TEST(AesKeySchedule, EncryptionScheduleWords) {
    const Cipher cipher = MakeCipher(Hex(kFips197[0].key), QEL_AES_DIRECTION_ENCRYPT);
    // 10 rounds give 4 * (10 + 1) = 44 round-key words, indices 0 to 43; word 0 is the first four
    // key bytes.
    EXPECT_EQ(cipher->round_count, 10u);
    EXPECT_EQ(cipher->round_keys[0], 0x2b7e1516u);
    EXPECT_EQ(cipher->round_keys[4], 0xa0fafe17u);
    EXPECT_EQ(cipher->round_keys[23], 0x11f915bcu);
    EXPECT_EQ(cipher->round_keys[40], 0xd014f9a8u);
    EXPECT_EQ(cipher->round_keys[43], 0xb6630ca6u);
}

TEST(AesPaths, AgreeOnRandomBlocks) {
    if (!QEL_Aes_HardwareAvailable()) GTEST_SKIP() << "this processor has no AES instructions";
    std::mt19937 rng(11);
    for (ZPR_Size key_size : {16u, 24u, 32u}) {
        SCOPED_TRACE(key_size);
        const Bytes key = RandomBytes(rng, key_size);
        // Direction 0 encrypts and 1 decrypts; the asserts check that the two pairs really sit on
        // different paths.
        Cipher hw_enc = MakeCipher(key, 0), hw_dec = MakeCipher(key, 1);
        QEL_Aes_SetPortableOnly(true);
        Cipher sw_enc = MakeCipher(key, 0), sw_dec = MakeCipher(key, 1);
        QEL_Aes_SetPortableOnly(false);
        ASSERT_EQ(hw_enc->implementation, QEL_AES_IMPLEMENTATION_AESNI);
        ASSERT_EQ(sw_enc->implementation, QEL_AES_IMPLEMENTATION_PORTABLE);
        // Create takes 16 bytes, so each cipher is re-expanded with the full 24- or 32-byte key.
        for (auto* c : {hw_enc.get(), sw_enc.get()}) QEL_Aes_ExpandEncryptKey(key.data(), key_size, c);
        for (auto* c : {hw_dec.get(), sw_dec.get()}) QEL_Aes_ExpandDecryptKey(key.data(), key_size, c);
        for (int i = 0; i < 500; ++i) {
            const Bytes block = RandomBytes(rng, 16);
            Bytes hw(16), sw(16), back(16);
            QEL_AesBlockCipher_ProcessBlock(hw_enc.get(), block.data(), hw.data());
            QEL_AesBlockCipher_ProcessBlock(sw_enc.get(), block.data(), sw.data());
            ASSERT_EQ(hw, sw);
            // The random block also goes to the decrypters as ciphertext; re-encrypting the
            // hardware result on the portable path must give it back.
            QEL_AesBlockCipher_ProcessBlock(hw_dec.get(), block.data(), hw.data());
            QEL_AesBlockCipher_ProcessBlock(sw_dec.get(), block.data(), sw.data());
            ASSERT_EQ(hw, sw);
            QEL_AesBlockCipher_ProcessBlock(sw_enc.get(), hw.data(), back.data());
            ASSERT_EQ(back, block);
        }
    }
}

TEST(AesBlockCipherCreate, RefusedArgumentsAndMissingMemory) {
    const Bytes key(16, 1);
    QEL_AesBlockCipher* cipher = reinterpret_cast<QEL_AesBlockCipher*>(0x1);
    EXPECT_EQ(QEL_AesBlockCipher_Create(nullptr, 0, &cipher), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(QEL_AesBlockCipher_Create(key.data(), 0, nullptr), ZPR_ERROR_INVALID_PARAMETERS);

    cipher = reinterpret_cast<QEL_AesBlockCipher*>(0x1);
    // Failing the first allocation makes Create report out of memory and write null.
    allocation_probe::Scope probe(1);
    EXPECT_EQ(QEL_AesBlockCipher_Create(key.data(), 0, &cipher), ZPR_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(cipher, nullptr);
}

}  // namespace
