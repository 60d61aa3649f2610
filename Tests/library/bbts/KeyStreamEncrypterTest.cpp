/*
 * Tests the BBTS key-stream encrypter: seeded key and IV derivation, the KSM section it writes,
 * key rotation, packet encryption, the fixed-IV and single-key-layer modes, creation refusals and
 * DRM reset. Each Fixture owns a KSM section, initialised on construction, and an encrypter that
 * writes into it. A test creates the encrypter, drives it with NextCryptoPeriod, RotateKeys,
 * EncryptPacket or ResetDrm, then decodes the section's raw bytes with enc::ReadKsm under the DRM
 * key in force. Seeded tests advance the crypto period before rotating, so the derivation index
 * moves with the key.
 */
#include <gtest/gtest.h>

#include <string>

#include "EncryptTestSupport.h"
#include "QelHmac.h"
#include "QelKeyStreamEncrypter.h"
#include "QelTsPacket.h"

namespace {

using enc::Bytes;
using enc::Key;

// Parses the first 32 hex characters into 16 bytes, two characters per byte, so "44ba…" gives
// 0x44, 0xBA, and so on; a shorter string reads past its end.
Key FromHex(const char* hex) {
    Key k{};
    for (int i = 0; i < 16; ++i) k[static_cast<std::size_t>(i)] = static_cast<ZPR_UInt8>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return k;
}

// Seed 01 02 .. 14; expected values from python's hmac module.
const Bytes kSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Traffic keys derived from kSeed at indices 0, 1 and 2; kIv below holds the IVs for the same
// indices.
const Key kTk[] = {FromHex("44bad69fd2f7c931c408274391ac7b63"), FromHex("7ab941185983a193e7e95bd94669a983"),
                   FromHex("64458573f388a25c8a62b2d09cd44cdb")};
const Key kIv[] = {FromHex("15cfa558cf4e29d4fce6de225e249c8a"), FromHex("6de204c01a42ed7e177e6fa76e5a91e6"),
                   FromHex("518a4e7c742ffa53bc4f1ad0cf99f1b3")};
const ZPR_UInt8 kCidExtension[4] = {0x00, 0x00, 0x30, 0x39};

// The section object and the encrypter that builds its KSM.
struct Fixture {
    QEL_KsmTable section{};
    // Stays nullptr until Create succeeds; the destructor passes it on either way.
    QEL_BbtsKeyStreamEncrypter* encrypter = nullptr;

    Fixture() { EXPECT_EQ(QEL_KsmTable_Init(&section), 0); }
    // The encrypter was handed &section, so it is destroyed before the section is cleared.
    ~Fixture() {
        QEL_BbtsKeyStreamEncrypter_Destroy(encrypter);
        QEL_PsiSection_Clear(&section.base);
    }
    // Empty seed and criteria are passed as nullptr with size 0; an empty seed makes the encrypter
    // draw keys from the random source.
    ZPR_Result Create(const Bytes& seed, ZPR_UInt32 first_index, const Key* fixed_iv = nullptr,
                      ZPR_Int32 single_key_layer = 0, ZPR_Int32 is_service = 0, const Bytes& criteria = {}) {
        return QEL_BbtsKeyStreamEncrypter_Create(3, enc::kDrmKey.data(), kCidExtension, is_service, 10,
                                                 seed.empty() ? nullptr : seed.data(),
                                                 static_cast<ZPR_Size>(seed.size()), first_index,
                                                 fixed_iv ? fixed_iv->data() : nullptr, single_key_layer, &section,
                                                 criteria.empty() ? nullptr : criteria.data(),
                                                 static_cast<ZPR_Size>(criteria.size()), &encrypter);
    }
    // section_length counts the bytes after the length field, so three header bytes are added; a
    // section_length of 85 gives 88 bytes.
    Bytes Raw() const {
        return Bytes(section.base.raw, section.base.raw + section.base.header.section_length + 3);
    }
    // After ResetDrm the new DRM key has to be passed, since the KSM is then wrapped under it.
    enc::Ksm Ksm(const Key& drm_key = enc::kDrmKey) const { return enc::ReadKsm(Raw(), drm_key); }
};

// Indices 0 to 2 must reproduce the reference keys and IVs for both labels.
TEST(BbtsDeriveKey, SeededDerivationIsTruncatedHmacOverLabelAndIndex) {
    for (ZPR_UInt32 i = 0; i < 3; ++i) {
        Key key{}, iv{};
        ASSERT_EQ(QEL_BbtsDeriveKey(static_cast<ZPR_Size>(kSeed.size()), key.data(), QEL_BBTS_TRAFFIC_KEY_LABEL,
                                    kSeed.data(), i),
                  0);
        ASSERT_EQ(QEL_BbtsDeriveKey(static_cast<ZPR_Size>(kSeed.size()), iv.data(), QEL_BBTS_IV_LABEL, kSeed.data(), i),
                  0);
        EXPECT_EQ(key, kTk[i]);
        EXPECT_EQ(iv, kIv[i]);
    }
    // Without a seed the bytes come from the random source.
    enc::RepeatableRandom random;
    // With a seed size of 0 the seed pointer is ignored, and the random source fails on its first
    // draw, so derivation must report the failure.
    random.FailAfter(0);
    Key key{};
    EXPECT_EQ(QEL_BbtsDeriveKey(0, key.data(), QEL_BBTS_TRAFFIC_KEY_LABEL, kSeed.data(), 0),
              QEL_ERROR_RANDOM_UNAVAILABLE);
}

// Runs the test for first indices 0 and 1; each KSM announces the keys at index first and first +
// 1, and the table id carries the index's low bit.
TEST(BbtsKeyStreamEncrypter, SeededKsmCarriesTheDerivedKeysOfItsPeriod) {
    for (ZPR_UInt32 first : {0u, 1u}) {
        SCOPED_TRACE(first);
        Fixture a, b;
        ASSERT_EQ(a.Create(kSeed, first), 0);
        ASSERT_EQ(b.Create(kSeed, first), 0);
        // Seeded creation is deterministic, so two encrypters built from the same inputs must
        // write byte-identical sections.
        EXPECT_EQ(a.Raw(), b.Raw()) << "same seed and index, same KSM";
        const enc::Ksm k = a.Ksm();
        EXPECT_EQ(k.table_id, 0x80 | first);
        EXPECT_FALSE(k.odd);
        EXPECT_EQ(k.key, kTk[first]);
        EXPECT_EQ(k.next_key, kTk[first + 1]);
        EXPECT_EQ(k.iv, kIv[first]);
        EXPECT_EQ(k.next_iv, kIv[first + 1]);
        EXPECT_EQ(k.cid_extension, Bytes(kCidExtension, kCidExtension + 4));
        EXPECT_EQ(k.bytes.size(), 88u);
        EXPECT_EQ(Bytes(k.bytes.begin(), k.bytes.begin() + 4), Bytes({0x10, 0xEA, 0xF1, 0x00}));
        // The wrapped key is one AES block under the KEK (first 16 bytes of SHA-1 of the DRM key).
        ZPR_UInt8 block[16];
        const Key kek = enc::Kek(enc::kDrmKey);
        const ZPR_UInt8 zero[16] = {};
        // CBC over a single block with a zero IV is plain AES of that block, so this is the
        // expected wrapped key at bytes 38 to 53.
        ASSERT_EQ(QEL_AesCbcEncrypt(kek.data(), zero, kTk[first].data(), 16, block), 0);
        EXPECT_EQ(Bytes(block, block + 16), Bytes(k.bytes.begin() + 38, k.bytes.begin() + 54));
    }
}

TEST(BbtsKeyStreamEncrypter, RotationMovesTheAnnouncedKeyInAndTogglesParityAndTableId) {
    Fixture f;
    ASSERT_EQ(f.Create(kSeed, 0), 0);
    // Seeded callers advance the index first.
    QEL_BbtsKeyStreamEncrypter_NextCryptoPeriod(f.encrypter);
    // The announced key kTk[1] becomes current, and index 1 + 1 gives the new next key kTk[2];
    // parity becomes odd and the table id becomes 0x81.
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_RotateKeys(f.encrypter), 0);
    enc::Ksm k = f.Ksm();
    EXPECT_EQ(k.table_id, 0x81);
    EXPECT_TRUE(k.odd);
    EXPECT_EQ(k.key, kTk[1]);
    EXPECT_EQ(k.next_key, kTk[2]);
    EXPECT_EQ(k.iv, kIv[1]);
    EXPECT_EQ(k.next_iv, kIv[2]);
    // RotateKeys alone derives the next key at the same index + 1.
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_RotateKeys(f.encrypter), 0);
    k = f.Ksm();
    EXPECT_EQ(k.table_id, 0x80);
    EXPECT_FALSE(k.odd);
    EXPECT_EQ(k.key, kTk[2]);
    EXPECT_EQ(k.next_key, kTk[2]);

    // The cipher follows: a packet is encrypted under the current key from the current IV.
    QEL_Mpeg2TsPacket packet;
    packet.pid = 0x101;
    packet.adaptation_field_control = QEL_TS_AFC_PAYLOAD;
    packet.payload_size = 184;
    for (int i = 0; i < 184; ++i) packet.payload[i] = static_cast<ZPR_UInt8>(i * 3);
    ZPR_UInt8 expected[184];
    // Encrypts the same 184 payload bytes under kTk[2] from kIv[2] for comparison.
    ASSERT_EQ(QEL_AesCbcEncrypt(kTk[2].data(), kIv[2].data(), packet.payload, 184, expected), 0);
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_EncryptPacket(f.encrypter, &packet), 0);
    EXPECT_EQ(Bytes(packet.payload, packet.payload + 184), Bytes(expected, expected + 184));
    // The current key is even, so the scrambling control is 2.
    EXPECT_EQ(packet.transport_scrambling_control, 2u);
}

TEST(BbtsKeyStreamEncrypter, PacketParityFollowsTheKsmAndEmptyPayloadsStayAsTheyAre) {
    enc::RepeatableRandom random;
    Fixture f;
    ASSERT_EQ(f.Create({}, 0), 0);
    QEL_Mpeg2TsPacket empty;
    empty.transport_scrambling_control = 0;
    empty.payload_size = 0;
    // A packet with no payload is left unscrambled: its scrambling control stays 0.
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_EncryptPacket(f.encrypter, &empty), 0);
    EXPECT_EQ(empty.transport_scrambling_control, 0u);

    // One rotation from the creation state makes the odd key current, so the next encrypted packet
    // gets scrambling control 3.
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_RotateKeys(f.encrypter), 0);
    const enc::Ksm k = f.Ksm();
    QEL_Mpeg2TsPacket packet;
    packet.payload_size = 5;
    const ZPR_UInt8 clear[5] = {1, 2, 3, 4, 5};
    std::copy(clear, clear + 5, packet.payload);
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_EncryptPacket(f.encrypter, &packet), 0);
    EXPECT_EQ(packet.transport_scrambling_control, 3u);
    ZPR_UInt8 expected[5];
    // The keys come from the random source, so the expected bytes are computed from the key and IV
    // that the KSM reports.
    ASSERT_EQ(QEL_AesCbcEncrypt(k.key.data(), k.iv.data(), clear, 5, expected), 0);
    EXPECT_EQ(Bytes(packet.payload, packet.payload + 5), Bytes(expected, expected + 5));
}

TEST(BbtsKeyStreamEncrypter, FixedIvAndSingleKeyLayer) {
    const Key fixed = {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x0F};
    {
        Fixture f;
        ASSERT_EQ(f.Create(kSeed, 0, &fixed), 0);
        // The fixed IV must stand as both IV and next IV before the first rotation and after it.
        for (int rotation = 0; rotation < 2; ++rotation) {
            const enc::Ksm k = f.Ksm();
            EXPECT_EQ(k.iv, fixed);
            EXPECT_EQ(k.next_iv, fixed);
            ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_RotateKeys(f.encrypter), 0);
        }
    }
    {
        // The seed and the fixed IV are ignored; the DRM key is the traffic key for good.
        Fixture f;
        // Index 5 with single_key_layer = 1 sets the table id to 0x81; no key is derived, and both
        // IVs read as zero.
        ASSERT_EQ(f.Create(kSeed, 5, &fixed, 1), 0);
        const Bytes before = f.Raw();
        const enc::Ksm k = f.Ksm();
        EXPECT_EQ(k.key, enc::kDrmKey);
        EXPECT_EQ(k.next_key, enc::kDrmKey);
        EXPECT_EQ(k.iv, Key{});
        EXPECT_EQ(k.next_iv, Key{});
        EXPECT_EQ(k.table_id, 0x81);
        // In this mode rotation succeeds but leaves the section byte-for-byte unchanged, and
        // ResetDrm is refused with ZPR_ERROR_INVALID_STATE.
        EXPECT_EQ(QEL_BbtsKeyStreamEncrypter_RotateKeys(f.encrypter), 0);
        EXPECT_EQ(f.Raw(), before);
        EXPECT_EQ(QEL_BbtsKeyStreamEncrypter_ResetDrm(f.encrypter, enc::kDrmKey.data(), kCidExtension, 0, nullptr, 0),
                  ZPR_ERROR_INVALID_STATE);
    }
}

TEST(BbtsKeyStreamEncrypter, CreationRefusals) {
    enc::RepeatableRandom random;
    Fixture f;
    const ZPR_UInt8* key = enc::kDrmKey.data();
    struct Case {
        const char* name;
        ZPR_Int32 protection;
        const ZPR_UInt8* drm_key;
        const ZPR_UInt8* cid_extension;
        ZPR_Int32 is_service;
        ZPR_Int32 single_key_layer;
        QEL_KsmTable* section;
        bool with_out;
        ZPR_Result expected;
    };
    const Case cases[] = {
        {"service id with single key layer", 3, key, kCidExtension, 1, 1, &f.section, true,
         ZPR_ERROR_INVALID_PARAMETERS},
        {"DVB-CSA protection", 4, key, kCidExtension, 0, 0, &f.section, true, ZPR_ERROR_NOT_IMPLEMENTED},
        {"no DRM key", 3, nullptr, kCidExtension, 0, 0, &f.section, true, ZPR_ERROR_INVALID_PARAMETERS},
        {"no cid extension", 3, key, nullptr, 0, 0, &f.section, true, ZPR_ERROR_INVALID_PARAMETERS},
        {"no section", 3, key, kCidExtension, 0, 0, nullptr, true, ZPR_ERROR_INVALID_PARAMETERS},
        {"no out parameter", 3, key, kCidExtension, 0, 0, &f.section, false, ZPR_ERROR_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The out pointer starts non-null, so the check below proves that a refused Create writes
        // nullptr into it.
        QEL_BbtsKeyStreamEncrypter* out = reinterpret_cast<QEL_BbtsKeyStreamEncrypter*>(&f);
        EXPECT_EQ(QEL_BbtsKeyStreamEncrypter_Create(c.protection, c.drm_key, c.cid_extension, c.is_service, 10,
                                                    nullptr, 0, 0, nullptr, c.single_key_layer, c.section, nullptr, 0,
                                                    c.with_out ? &out : nullptr),
                  c.expected);
        if (c.with_out) {
            EXPECT_EQ(out, nullptr);
        }
    }
    // One random draw succeeds, then the source fails; unseeded creation needs more draws, so it
    // fails and leaves encrypter null.
    random.FailAfter(1);
    EXPECT_EQ(f.Create({}, 0), QEL_ERROR_RANDOM_UNAVAILABLE);
    EXPECT_EQ(f.encrypter, nullptr);
}

TEST(BbtsKeyStreamEncrypter, ResetDrmRewrapsWithoutTouchingTrafficKeys) {
    const Bytes criteria = {0, 1, 0x21, 1, 0x55};
    Fixture f;
    ASSERT_EQ(f.Create(kSeed, 0, nullptr, 0, 0, criteria), 0);
    QEL_BbtsKeyStreamEncrypter_NextCryptoPeriod(f.encrypter);
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_RotateKeys(f.encrypter), 0);
    const enc::Ksm before = f.Ksm();
    const Bytes raw_before = f.Raw();

    // A failing reset (criteria announcing two entries, holding one) changes nothing.
    const Bytes bad = {0, 2, 1, 1, 7};
    const Key new_key = {7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};
    const ZPR_UInt8 new_ext[4] = {0xCA, 0xFE, 0xBA, 0xBE};
    // The criteria announce two entries but hold one, so the reset fails with
    // QEL_ERROR_INVALID_SIZE and must leave the section unchanged.
    EXPECT_EQ(QEL_BbtsKeyStreamEncrypter_ResetDrm(f.encrypter, new_key.data(), new_ext, 1, bad.data(),
                                                  static_cast<ZPR_Size>(bad.size())),
              QEL_ERROR_INVALID_SIZE);
    EXPECT_EQ(f.Raw(), raw_before);

    // Passing no criteria here still keeps the ones from creation, shown by flag 0x0100;
    // is_service = 1 sets has_service.
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_ResetDrm(f.encrypter, new_key.data(), new_ext, 1, nullptr, 0), 0);
    const enc::Ksm after = f.Ksm(new_key);
    // The traffic keys, IVs and parity stay as they were, while the table id changes.
    EXPECT_NE(after.table_id, before.table_id);
    EXPECT_EQ(after.odd, before.odd);
    EXPECT_EQ(after.key, before.key);
    EXPECT_EQ(after.next_key, before.next_key);
    EXPECT_EQ(after.iv, before.iv);
    EXPECT_EQ(after.next_iv, before.next_iv);
    EXPECT_TRUE(after.has_service);
    EXPECT_FALSE(after.has_programme);
    EXPECT_EQ(after.cid_extension, Bytes(new_ext, new_ext + 4));
    EXPECT_TRUE(after.flags & 0x0100) << "criteria kept";

    // The service MAC is keyed with the new DRM key's MAC key.
    ZPR_UInt8 mac_key[20], mac[20];
    // The MAC key is HMAC-SHA1 over the 20-byte label, keyed with the 16-byte new DRM key.
    ASSERT_EQ(QEL_ComputeHmac(QEL_DIGEST_SHA1, new_key.data(), 16,
                              reinterpret_cast<const ZPR_UInt8*>(QEL_BBTS_MAC_KEY_LABEL), 20, mac_key),
              0);
    // The MAC covers every byte except the trailing 12, which hold the MAC cut to 12 bytes.
    ASSERT_EQ(QEL_ComputeHmac(QEL_DIGEST_SHA1, mac_key, 20, after.bytes.data(),
                              static_cast<ZPR_Size>(after.bytes.size() - 12), mac),
              0);
    EXPECT_EQ(Bytes(mac, mac + 12), Bytes(after.bytes.end() - 12, after.bytes.end()));

    // Rotation after a reset wraps under the new key-encryption key.
    QEL_BbtsKeyStreamEncrypter_NextCryptoPeriod(f.encrypter);
    // After the reset the rotated KSM decodes under new_key; its current key is the one announced
    // before the reset, and the table id changes again.
    ASSERT_EQ(QEL_BbtsKeyStreamEncrypter_RotateKeys(f.encrypter), 0);
    const enc::Ksm rotated = f.Ksm(new_key);
    EXPECT_EQ(rotated.key, before.next_key);
    EXPECT_NE(rotated.table_id, after.table_id);
}

}  // namespace
