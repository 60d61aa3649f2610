/*
 * Tests the content-id key map, the lookup callback it hands out, the software crypto interface
 * built on that callback, and the constant-time byte comparison. Keys go into the map with
 * QEL_KeyMap_SetKey. QEL_KeyMap_GetKeyLookup returns a function plus user_data, which
 * QEL_SoftwareCryptoInterface_Create takes, so GetKey on the interface resolves ids through the
 * map. The derive, unwrap, HMAC and CBC results are checked against the test vectors quoted in the
 * comments. The fixtures create the map before the interface and destroy them in reverse order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "QelCryptoInterface.h"

namespace {

using Key = std::array<ZPR_UInt8, 16>;

// Parses the first 32 hex digits of `hex`, two digits per byte, so "0a…" gives key[0] == 10. The
// string must hold at least 32 characters, and std::stoi throws on a pair that is not hex.
Key Hex(const char* hex) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<ZPR_UInt8>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return key;
}

// Two keys with different bytes, so a test can tell which of two SetKey calls a lookup returned.
constexpr Key kKeyA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Key kKeyB = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr const char* kContentId = "cid:marlin#Pstream.one@00003039";

// Each test gets a fresh, empty map; an ASSERT failure inside SetUp stops the test before its body
// runs.
class KeyMapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QEL_KeyMap_Create(&map_), 0); }
    void TearDown() override { QEL_KeyMap_Destroy(map_); }
    QEL_KeyMap* map_ = nullptr;
};

// The second SetKey for the same id replaces the stored key instead of adding an entry, which the
// item count of map_->entries confirms.
TEST_F(KeyMapTest, SameContentIdTwiceKeepsOneEntryWithTheSecondKey) {
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, kContentId, kKeyA.data()), 0);
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, kContentId, kKeyB.data()), 0);
    EXPECT_EQ(ZPR_List_GetItemCount(map_->entries), 1u);
    const ZPR_UInt8* key = QEL_KeyMap_GetKey(map_, kContentId);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::memcmp(key, kKeyB.data(), 16), 0);
}

// Ids are compared exactly: an upper-case copy becomes a second entry, and an id with a trailing
// space or one changed letter is not found.
TEST_F(KeyMapTest, ContentIdsMatchExactly) {
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, kContentId, kKeyA.data()), 0);
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, "CID:MARLIN#PSTREAM.ONE@00003039", kKeyB.data()), 0);
    EXPECT_EQ(ZPR_List_GetItemCount(map_->entries), 2u);
    EXPECT_EQ(std::memcmp(QEL_KeyMap_GetKey(map_, kContentId), kKeyA.data(), 16), 0);
    EXPECT_EQ(QEL_KeyMap_GetKey(map_, "cid:marlin#Pstream.one@00003039 "), nullptr);
    EXPECT_EQ(QEL_KeyMap_GetKey(map_, "cid:marlin#Sstream.one@00003039"), nullptr);
    // A null content id is the empty text.
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, nullptr, kKeyB.data()), 0);
    EXPECT_NE(QEL_KeyMap_GetKey(map_, ""), nullptr);
}

TEST_F(KeyMapTest, LookupFunction) {
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, kContentId, kKeyA.data()), 0);
    // The lookup's user_data is the map itself, so the map has to outlive every user of the
    // lookup.
    const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map_);
    EXPECT_EQ(lookup.user_data, map_);
    ASSERT_NE(lookup.function, nullptr);

    struct Case {
        const char* name;
        const char* id;
        bool with_buffer;
        ZPR_Size size_in;
        ZPR_Result result;
        ZPR_Size size_out;
    };
    // A null buffer is a size query that reports 16 even for an unknown id. A 15-byte buffer fails
    // with NOT_ENOUGH_SPACE and leaves size at 15. An unknown id fails with NO_SUCH_ITEM. A
    // 32-byte buffer receives the key, and size keeps its input value of 32 instead of being set
    // to 16.
    const Case cases[] = {
        {"size query needs no known id", "unknown", false, 0, 0, 16},
        {"buffer too small", kContentId, true, 15, ZPR_ERROR_NOT_ENOUGH_SPACE, 15},
        {"unknown id", "cid:marlin#Pother@00000001", true, 16, ZPR_ERROR_NO_SUCH_ITEM, 16},
        {"found; size left as it was", kContentId, true, 32, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zeroed buffer per case keeps bytes from an earlier case from making the memcmp pass.
        std::array<ZPR_UInt8, 32> buffer{};
        ZPR_Size size = c.size_in;
        EXPECT_EQ(lookup.function(lookup.user_data, c.id, c.with_buffer ? buffer.data() : nullptr, &size), c.result);
        EXPECT_EQ(size, c.size_out);
        if (c.result == 0 && c.with_buffer) {
            EXPECT_EQ(std::memcmp(buffer.data(), kKeyA.data(), 16), 0);
        }
    }
}

// The interface is created from the map's lookup and destroyed before the map, the reverse of
// creation order.
class SoftwareCryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QEL_KeyMap_Create(&map_), 0);
        const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map_);
        ASSERT_EQ(QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto_), 0);
    }
    void TearDown() override {
        QEL_SoftwareCryptoInterface_Destroy(crypto_);
        QEL_KeyMap_Destroy(map_);
    }

    // A key handle holding `bytes`, fetched through the map like a DRM key.
    QEL_CryptoKey* KeyFromMap(const char* id, const Key& bytes) {
        EXPECT_EQ(QEL_KeyMap_SetKey(map_, id, bytes.data()), 0);
        QEL_CryptoKey* key = nullptr;
        EXPECT_EQ(crypto_->GetKey(crypto_->user_data, id, &key), 0);
        return key;
    }
    // EXPECT rather than ASSERT, so a failed free is reported and the test still frees its
    // remaining keys.
    void Free(QEL_CryptoKey* key) { EXPECT_EQ(crypto_->FreeKey(crypto_->user_data, key), 0); }

    QEL_KeyMap* map_ = nullptr;
    QEL_CryptoInterface* crypto_ = nullptr;
};

TEST_F(SoftwareCryptoTest, GetKeyThroughTheLookup) {
    QEL_CryptoKey* key = KeyFromMap(kContentId, kKeyA);
    ASSERT_NE(key, nullptr);
    ZPR_Size size = 0;
    // ExportKey follows the same size-query pattern as the lookup: a null buffer reports 16, and
    // 15 bytes of space are refused.
    ASSERT_EQ(crypto_->ExportKey(crypto_->user_data, key, nullptr, &size), 0);
    EXPECT_EQ(size, 16u);
    std::array<ZPR_UInt8, 16> exported{};
    size = 15;
    EXPECT_EQ(crypto_->ExportKey(crypto_->user_data, key, exported.data(), &size), ZPR_ERROR_NOT_ENOUGH_SPACE);
    size = 16;
    ASSERT_EQ(crypto_->ExportKey(crypto_->user_data, key, exported.data(), &size), 0);
    EXPECT_EQ(exported, kKeyA);
    Free(key);

    // A non-null sentinel, so the test shows that a failed GetKey writes nullptr to its out
    // pointer.
    QEL_CryptoKey* missing = reinterpret_cast<QEL_CryptoKey*>(1);
    EXPECT_EQ(crypto_->GetKey(crypto_->user_data, "cid:marlin#Pnone@00000000", &missing), ZPR_ERROR_NO_SUCH_ITEM);
    EXPECT_EQ(missing, nullptr);

    // Both outputs are seeded with 7, so reading 0 proves GetInfo wrote them.
    ZPR_UInt32 info1 = 7, info2 = 7;
    EXPECT_EQ(crypto_->GetInfo(crypto_->user_data, &info1, &info2), 0);
    EXPECT_EQ(info1, 0u);
    EXPECT_EQ(info2, 0u);
}

// The derived key is the first 16 of the 20 SHA-1 digest bytes of the key's 16 bytes.
TEST_F(SoftwareCryptoTest, DeriveKeyIsTheTruncatedSha1OfTheKey) {
    const Key bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    QEL_CryptoKey* key = KeyFromMap("k", bytes);
    QEL_CryptoKey* derived = nullptr;
    ASSERT_EQ(crypto_->DeriveKey(crypto_->user_data, key, &derived), 0);
    EXPECT_EQ(derived->size, 16u);
    // python3: hashlib.sha1(bytes(range(16))).hexdigest()[:32]
    const Key expected = Hex("56178b86a57fac22899a9964185c2cc9");
    EXPECT_EQ(std::memcmp(derived->bytes, expected.data(), 16), 0);
    Free(derived);
    Free(key);
}

TEST_F(SoftwareCryptoTest, UnwrapKeyIsOneAesBlockDecryption) {
    // FIPS-197 appendix C.1: key 000102...0f, plaintext 00112233...ff.
    QEL_CryptoKey* kek = KeyFromMap("kek", Hex("000102030405060708090a0b0c0d0e0f"));
    // The FIPS-197 ciphertext for that key, so decrypting one AES block must give the quoted
    // plaintext.
    const Key wrapped = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    QEL_CryptoKey* key = nullptr;
    ASSERT_EQ(crypto_->UnwrapKey(crypto_->user_data, kek, wrapped.data(), 16, &key), 0);
    EXPECT_EQ(key->size, 16u);
    const Key plain = Hex("00112233445566778899aabbccddeeff");
    EXPECT_EQ(std::memcmp(key->bytes, plain.data(), 16), 0);

    // Sizes the interface refuses.
    std::array<ZPR_UInt8, 21> long_wrapped{};
    // A 21-byte wrapped key is refused and the out pointer is cleared, while 20 bytes are accepted
    // below.
    QEL_CryptoKey* refused = reinterpret_cast<QEL_CryptoKey*>(1);
    EXPECT_EQ(crypto_->UnwrapKey(crypto_->user_data, kek, long_wrapped.data(), 21, &refused),
              ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(refused, nullptr);
    QEL_CryptoKey* twenty = nullptr;
    ASSERT_EQ(crypto_->UnwrapKey(crypto_->user_data, kek, long_wrapped.data(), 20, &twenty), 0);
    EXPECT_EQ(twenty->size, 20u);
    // A 20-byte key is refused as the key-encryption key, even though a key of that size can be
    // produced by unwrapping.
    EXPECT_EQ(crypto_->UnwrapKey(crypto_->user_data, twenty, wrapped.data(), 16, &refused),
              ZPR_ERROR_INVALID_PARAMETERS);

    // Seeded with 1, so the 0 for keys of different sizes shows CompareKeys wrote it.
    ZPR_Int32 equal = 1;
    EXPECT_EQ(crypto_->CompareKeys(crypto_->user_data, key, twenty, &equal), 0);
    EXPECT_EQ(equal, 0);  // different sizes
    QEL_CryptoKey* again = nullptr;
    // Unwrapping the same input again gives a separate handle with the same bytes, and CompareKeys
    // reports 1, so it compares contents rather than handles.
    ASSERT_EQ(crypto_->UnwrapKey(crypto_->user_data, kek, wrapped.data(), 16, &again), 0);
    EXPECT_EQ(crypto_->CompareKeys(crypto_->user_data, key, again, &equal), 0);
    EXPECT_EQ(equal, 1);
    // Freed in reverse order, with the key-encryption key last after every key unwrapped under it.
    Free(again);
    Free(twenty);
    Free(key);
    Free(kek);
}

TEST_F(SoftwareCryptoTest, ComputeHmacIsHmacSha1UnderTheKeyBytes) {
    QEL_CryptoKey* key = KeyFromMap("mac", kKeyA);
    const std::string label = "XJK-PLOM-TRAV-QUD-47";
    std::array<ZPR_UInt8, 20> mac{};
    // HMAC-SHA1 writes 20 bytes into `mac`. Hex holds only 16, so the first 16 are compared as a
    // block and bytes 16 and 19 are checked one by one.
    ASSERT_EQ(crypto_->ComputeHmac(crypto_->user_data, key, reinterpret_cast<const ZPR_UInt8*>(label.data()),
                                   static_cast<ZPR_Size>(label.size()), mac.data()),
              0);
    // python3: hmac.new(bytes(range(1, 17)), b"XJK-PLOM-TRAV-QUD-47", "sha1").hexdigest()
    const Key head = Hex("432d7eea867ea8ed0a2839ceeff14227");
    EXPECT_EQ(std::memcmp(mac.data(), head.data(), 16), 0);
    EXPECT_EQ(mac[16], 0xc7);
    EXPECT_EQ(mac[19], 0x23);
    Free(key);
}

TEST_F(SoftwareCryptoTest, CreateDecrypterDecryptsCbcFromItsIvAtEveryCall) {
    // SP 800-38A F.2.2, first block.
    const Key key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Key iv = Hex("000102030405060708090a0b0c0d0e0f");
    const Key cipher_text = Hex("7649abac8119b246cee98e9b12e9197d");
    const Key plain = Hex("6bc1bee22e409f96e93d7e117393172a");
    QEL_CryptoCipher* cipher = nullptr;
    ASSERT_EQ(crypto_->CreateDecrypter(crypto_->user_data, key.data(), 16, iv.data(), &cipher), 0);
    // Both rounds decrypt the same block to the same plaintext, so each Process call restarts from
    // the IV instead of chaining from the previous ciphertext block.
    for (int round = 0; round < 2; ++round) {
        Key out{};
        ASSERT_EQ(cipher->Process(cipher->state, cipher_text.data(), 16, out.data()), 0);
        EXPECT_EQ(out, plain) << "round " << round;
    }
    // The cipher is released through its own Destroy, not through the crypto interface.
    cipher->Destroy(cipher);

    // A key shorter than an AES-128 key would be read past its end.
    QEL_CryptoCipher* refused = reinterpret_cast<QEL_CryptoCipher*>(1);
    EXPECT_EQ(crypto_->CreateDecrypter(crypto_->user_data, key.data(), 15, iv.data(), &refused),
              ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(refused, nullptr);
}

// Flipping the top bit of one position at a time, from first to last, shows a difference at any of
// the 12 bytes gives 0; identical input gives 1.
TEST(ConstantTimeEqualsTest, ComparesEveryByte) {
    const std::vector<ZPR_UInt8> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::vector<ZPR_UInt8> b = a;
        b[i] ^= 0x80;
        EXPECT_EQ(QEL_ConstantTimeEquals(a.data(), b.data(), a.size()), 0) << i;
    }
    EXPECT_EQ(QEL_ConstantTimeEquals(a.data(), a.data(), a.size()), 1);
}

}  // namespace
