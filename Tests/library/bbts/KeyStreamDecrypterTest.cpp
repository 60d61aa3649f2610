/*
 * Tests the BBTS key stream decrypter and the KSM processor against KSM bytes assembled here.
 * BuildKsm derives a KEK and a MAC key from a DRM key, wraps content keys with single-block
 * AES-CBC and appends truncated HMAC-SHA1 tags. Parse turns those bytes into a library record. The
 * fixtures register the DRM key under the content id, feed KSMs, then encrypt packets with
 * ScrambledPacket and check whether the decrypter restores them. The cases cover key rotation,
 * stale and lost KSMs, refusals that must leave keys in force unchanged, the change masks reported
 * to an event callback, and retries after a refused event or a failed cipher creation.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QelAesCbc.h"
#include "QelDigest.h"
#include "QelHmac.h"
#include "QelKeyStreamDecrypter.h"

namespace {

using Bytes = std::vector<ZPR_UInt8>;
using Block = std::array<ZPR_UInt8, 16>;

// Byte i is first + 3*i, wrapping mod 256, so Fill(0x40) runs 0x40, 0x43, … 0x6D; different starts
// give different blocks.
Block Fill(ZPR_UInt8 first) {
    Block b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<ZPR_UInt8>(first + 3 * i);
    return b;
}

// BuildKsm derives its KEK and MAC key from this by default, and the fixtures store it under
// kContentId, so the two sides agree unless a test swaps one of them.
const Block kDrmKey = Fill(0x10);
const Block kZeroIv{};

// CBC over a single block with a zero IV is plain AES encryption of that block; a failed call is
// recorded by EXPECT_EQ and the zero block is still returned.
Block AesWrap(const Block& kek, const Block& key) {
    Block out{};
    EXPECT_EQ(QEL_AesCbcEncrypt(kek.data(), kZeroIv.data(), key.data(), 16, out.data()), 0);
    return out;
}

// What one KSM says, written to the wire format here, independently of the library's KSM writer.
struct KsmFields {
    // Sets bit 0x08 of the third byte; the tests decrypt an odd current key with
    // transport_scrambling_control 3 and an even one with 2.
    bool odd = false;
    Block key = Fill(0x40);
    Block iv = Fill(0x50);
    // When false, the next IV and next wrapped key are left out of the bytes and flag 0x08 stays
    // clear.
    bool has_next = true;
    Block next_key = Fill(0x60);
    Block next_iv = Fill(0x70);
    // Each of programme and service appends its own block with its own MAC; with both set, the
    // content keys are wrapped under programme_key instead of the KEK.
    bool programme = true;
    bool service = false;
    // Written into every block; 00 00 30 39 matches the tail of kContentId.
    std::array<ZPR_UInt8, 4> cid_extension = {0x00, 0x00, 0x30, 0x39};
    // Written as five big-endian bytes after the key lifetime, e.g. 0x0102030405 becomes 01 02 03
    // 04 05.
    std::optional<ZPR_UInt64> timestamp = std::nullopt;
    // A flag and a byte, not an optional byte: GCC's release build warns on copies of one.
    bool has_permissions = false;
    ZPR_UInt8 permissions = 0;
    Bytes access_criteria = {};  // the whole block, empty for none
    ZPR_UInt8 key_lifetime = 7;
    ZPR_UInt8 content_key_index = 15;
    // Only this many leading bytes of each 16-byte wrapped key go on the wire;
    // RefusedKsmsChangeNoKey sets 8 to get a size refusal.
    ZPR_UInt8 key_material_size = 16;
    Block programme_key = Fill(0x90);  // used with both blocks
};

Bytes BuildKsm(const KsmFields& s, const Block& drm_key = kDrmKey) {
    // The KEK is the first 16 of the 20 SHA-1 bytes of the DRM key.
    std::array<ZPR_UInt8, 20> digest{};
    EXPECT_EQ(QEL_ComputeDigest(QEL_DIGEST_SHA1, drm_key.data(), 16, digest.data()), 0);
    Block kek{};
    std::memcpy(kek.data(), digest.data(), 16);
    std::array<ZPR_UInt8, 20> mac_key{};
    // The MAC key is the full 20-byte HMAC-SHA1 of a fixed 20-byte label under the DRM key;
    // append_mac keys with all 20 bytes.
    EXPECT_EQ(QEL_ComputeHmac(QEL_DIGEST_SHA1, drm_key.data(), 16,
                              reinterpret_cast<const ZPR_UInt8*>("XJK-PLOM-TRAV-QUD-47"), 20, mac_key.data()),
              0);
    const Block wrapping_key = (s.programme && s.service) ? s.programme_key : kek;

    Bytes k;
    // With the default fields this is 0x1000|0x00E0|0x08|0x02 = 0x10EA, written big-endian by the
    // next two lines.
    const ZPR_UInt16 flags = static_cast<ZPR_UInt16>(0x1000 | 0x00E0 | (s.access_criteria.empty() ? 0 : 0x0100) |
                                                     (s.has_next ? 0x08 : 0) | (s.timestamp ? 0x04 : 0) |
                                                     (s.programme ? 0x02 : 0) | (s.service ? 0x01 : 0));
    k.push_back(static_cast<ZPR_UInt8>(flags >> 8));
    k.push_back(static_cast<ZPR_UInt8>(flags));
    // Content key index in the high nibble, parity in bit 0x08 and bit 0x01 set: the defaults give
    // 0xF1, an odd KSM 0xF9.
    k.push_back(static_cast<ZPR_UInt8>((s.content_key_index << 4) | (s.odd ? 0x08 : 0) | 0x01));
    k.push_back(0);
    k.push_back(16);
    // After the 5 header bytes come the IVs, so with has_next the key material size byte sits at
    // offset 37.
    k.insert(k.end(), s.iv.begin(), s.iv.end());
    if (s.has_next) k.insert(k.end(), s.next_iv.begin(), s.next_iv.end());
    k.push_back(s.key_material_size);
    const Block wrapped = AesWrap(wrapping_key, s.key);
    // Both keys are wrapped even when has_next is false; the next one is then simply not appended.
    const Block next_wrapped = AesWrap(wrapping_key, s.next_key);
    k.insert(k.end(), wrapped.begin(), wrapped.begin() + s.key_material_size);
    if (s.has_next) k.insert(k.end(), next_wrapped.begin(), next_wrapped.begin() + s.key_material_size);
    k.push_back(s.key_lifetime);
    if (s.timestamp) {
        for (int shift = 32; shift >= 0; shift -= 8) k.push_back(static_cast<ZPR_UInt8>(*s.timestamp >> shift));
    }
    k.insert(k.end(), s.access_criteria.begin(), s.access_criteria.end());
    // The tag covers everything in k so far, so a service block's tag also covers a preceding
    // programme block and its tag; only the first 12 of 20 bytes are kept.
    const auto append_mac = [&] {
        std::array<ZPR_UInt8, 20> mac{};
        EXPECT_EQ(QEL_ComputeHmac(QEL_DIGEST_SHA1, mac_key.data(), 20, k.data(), static_cast<ZPR_Size>(k.size()),
                                  mac.data()),
                  0);
        k.insert(k.end(), mac.begin(), mac.begin() + 12);
    };
    // Programme block: a permissions flag byte, the optional permissions byte, the wrapped
    // programme key when a service block follows, the cid extension, then the tag.
    if (s.programme) {
        k.push_back(s.has_permissions ? 1 : 0);
        if (s.has_permissions) k.push_back(s.permissions);
        if (s.service) {
            // programme_key itself goes out wrapped under the KEK, since with both blocks it wraps
            // the content keys.
            const Block pek = AesWrap(kek, s.programme_key);
            k.insert(k.end(), pek.begin(), pek.end());
        }
        k.insert(k.end(), s.cid_extension.begin(), s.cid_extension.end());
        append_mac();
    }
    // Service block: the cid extension and a tag over the whole message so far, which puts the cid
    // extension 13 bytes from the end.
    if (s.service) {
        k.insert(k.end(), s.cid_extension.begin(), s.cid_extension.end());
        append_mac();
    }
    return k;
}

struct KsmDeleter {
    // Releases the record through its own Destroy entry, so unique_ptr can own what
    // QEL_KSM_CreateFromBuffer returns.
    void operator()(QEL_Mpeg2TsCryptKSM* ksm) const { ksm->base.Destroy(ksm); }
};

// Parsed KSM together with the bytes it points into.
struct ParsedKsm {
    // Declared before ksm, so the buffer is destroyed after the record that points into it.
    Bytes bytes;
    std::unique_ptr<QEL_Mpeg2TsCryptKSM, KsmDeleter> ksm;
};

ParsedKsm Parse(Bytes bytes) {
    // The bytes are moved in first and the parser is given the buffer already inside parsed, which
    // is the buffer the returned object keeps.
    ParsedKsm parsed{std::move(bytes), nullptr};
    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    // On a parse failure ksm stays nullptr; the failure is recorded here and callers that depend
    // on it use ASSERT_NE.
    EXPECT_EQ(QEL_KSM_CreateFromBuffer(parsed.bytes.data(), static_cast<ZPR_Size>(parsed.bytes.size()), &ksm), 0);
    parsed.ksm.reset(ksm);
    return parsed;
}

// A scrambled TS packet record whose payload is `size` bytes encrypted under key and IV.
QEL_Mpeg2TsPacket ScrambledPacket(const Block& key, const Block& iv, ZPR_UInt32 tsc, ZPR_Size size = 184,
                                  ZPR_UInt8 seed = 1) {
    QEL_Mpeg2TsPacket packet;
    packet.pid = 0x100;
    // Adaptation field control 1 means payload only, so the whole packet body is the scrambled
    // payload.
    packet.adaptation_field_control = 1;
    packet.transport_scrambling_control = tsc;
    packet.payload_size = size;
    Bytes clear(size);
    // The clear text is seed + i, so PayloadIsClear can recheck it without keeping a copy.
    for (ZPR_Size i = 0; i < size; ++i) clear[i] = static_cast<ZPR_UInt8>(seed + i);
    // Encrypts straight into packet.payload, whose 184 bytes bound size.
    EXPECT_EQ(QEL_AesCbcEncrypt(key.data(), iv.data(), clear.data(), size, packet.payload), 0);
    return packet;
}

bool PayloadIsClear(const QEL_Mpeg2TsPacket& packet, ZPR_UInt8 seed = 1) {
    for (ZPR_Size i = 0; i < packet.payload_size; ++i) {
        // Stops at the first byte that differs from seed + i.
        if (packet.payload[i] != static_cast<ZPR_UInt8>(seed + i)) return false;
    }
    return true;
}

// Holds the middle string "mid" given to Create and the hex of cid_extension;
// ProgrammeKeyUnderAServiceKsm registers the matching S id.
constexpr const char* kContentId = "cid:marlin#Pmid@00003039";

class KeyStreamDecrypterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QEL_KeyMap_Create(&map_), 0);
        ASSERT_EQ(QEL_KeyMap_SetKey(map_, kContentId, kDrmKey.data()), 0);
        // Protection 3 is the one case accepted in the refusal test; the map is the lookup target,
        // with no crypto interface.
        ASSERT_EQ(QEL_BbtsKeyStreamDecrypter_Create(3, 1, "mid", map_, QEL_KeyMap_LookupKey, nullptr, &decrypter_),
                  0);
    }
    void TearDown() override {
        QEL_BbtsKeyStreamDecrypter_Destroy(decrypter_);
        QEL_KeyMap_Destroy(map_);
    }

    ZPR_Result Process(const KsmFields& fields) {
        ParsedKsm parsed = Parse(BuildKsm(fields));
        // parsed lives until the call returns, so the KSM bytes outlive ProcessKsm.
        return QEL_BbtsKeyStreamDecrypter_ProcessKsm(decrypter_, parsed.ksm.get());
    }

    // Decrypts a packet made under key/iv with the given parity; true when it comes out clear.
    bool Decrypts(const Block& key, const Block& iv, ZPR_UInt32 tsc, ZPR_Result* result = nullptr) {
        QEL_Mpeg2TsPacket packet = ScrambledPacket(key, iv, tsc);
        // Each call builds a fresh packet, so earlier calls leave no scrambled bytes behind.
        const ZPR_Result r = QEL_BbtsKeyStreamDecrypter_DecryptPacket(decrypter_, &packet);
        if (result != nullptr) *result = r;
        // Success needs all three: a zero result, the scrambling control cleared to 0, and the
        // seed pattern restored.
        return r == 0 && packet.transport_scrambling_control == 0 && PayloadIsClear(packet);
    }

    static Block SlotKey(const QEL_BbtsCipherSlot& slot) {
        Block key{};
        // Gives a zero block when there is no cipher or the key is not 16 bytes long, so
        // comparisons with real keys simply fail.
        if (slot.cipher != nullptr && slot.key_size == key.size()) std::copy_n(slot.key, key.size(), key.begin());
        return key;
    }

    QEL_KeyMap* map_ = nullptr;
    QEL_BbtsKeyStreamDecrypter* decrypter_ = nullptr;
};

// Each case fails for a single reason: protection 4, a null middle string, or no lookup with no
// interface.
TEST(KeyStreamDecrypterCreateTest, Refusals) {
    QEL_KeyMap* map = nullptr;
    ASSERT_EQ(QEL_KeyMap_Create(&map), 0);
    struct Case {
        const char* name;
        ZPR_Int32 protection;
        const char* middle;
        QEL_KeyLookupFunction lookup;
        ZPR_Result result;
    };
    const Case cases[] = {
        {"DVB-CSA protection", 4, "mid", QEL_KeyMap_LookupKey, ZPR_ERROR_NOT_IMPLEMENTED},
        {"no middle string", 3, nullptr, QEL_KeyMap_LookupKey, ZPR_ERROR_INVALID_PARAMETERS},
        {"neither interface nor lookup", 3, "mid", nullptr, ZPR_ERROR_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-null so the check after the call shows that Create writes nullptr on refusal.
        QEL_BbtsKeyStreamDecrypter* d = reinterpret_cast<QEL_BbtsKeyStreamDecrypter*>(1);
        EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_Create(c.protection, 1, c.middle, map, c.lookup, nullptr, &d), c.result);
        EXPECT_EQ(d, nullptr);
    }
    QEL_KeyMap_Destroy(map);
}

// With no KSM processed, clear packets (tsc 0) pass with success, tsc 1 is refused, and either
// parity reports no cipher; in every case payload and scrambling control stay as they were.
TEST_F(KeyStreamDecrypterTest, PacketsBeforeAnyKsm) {
    struct Case {
        ZPR_UInt32 tsc;
        ZPR_Result result;
    };
    for (const Case& c : {Case{0, 0}, Case{1, ZPR_ERROR_INVALID_PARAMETERS}, Case{2, QEL_ERROR_NO_CIPHER},
                          Case{3, QEL_ERROR_NO_CIPHER}}) {
        SCOPED_TRACE(c.tsc);
        QEL_Mpeg2TsPacket packet = ScrambledPacket(Fill(0x40), Fill(0x50), c.tsc);
        const Bytes before(packet.payload, packet.payload + 184);
        EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_DecryptPacket(decrypter_, &packet), c.result);
        EXPECT_EQ(Bytes(packet.payload, packet.payload + 184), before);
        EXPECT_EQ(packet.transport_scrambling_control, c.tsc);
    }
}

// Keys and IVs of three crypto periods in turn: k0/iv0, k1/iv1, k2/iv2.
const std::array<Block, 6> kThreePeriods = {Fill(0x40), Fill(0x50), Fill(0x60), Fill(0x70), Fill(0x80), Fill(0x05)};

TEST_F(KeyStreamDecrypterTest, CurrentAndAnnouncedKeysAcrossARotation) {
    const auto [k0, iv0, k1, iv1, k2, iv2] = kThreePeriods;
    // The first KSM sets k0 as the even key and announces k1 for the odd parity.
    ASSERT_EQ(Process({.odd = false, .key = k0, .iv = iv0, .next_key = k1, .next_iv = iv1}), 0);
    EXPECT_TRUE(Decrypts(k0, iv0, 2));
    // The next period's key decrypts before the KSM that makes it current.
    EXPECT_TRUE(Decrypts(k1, iv1, 3));
    // The announced key is tied to its parity; under tsc 2 it does not decrypt.
    EXPECT_FALSE(Decrypts(k1, iv1, 2));

    ASSERT_EQ(Process({.odd = true, .key = k1, .iv = iv1, .next_key = k2, .next_iv = iv2}), 0);
    EXPECT_TRUE(Decrypts(k1, iv1, 3));
    EXPECT_TRUE(Decrypts(k2, iv2, 2));
    // After the odd KSM the even slot holds k2, so packets under k0 no longer come out clear.
    EXPECT_FALSE(Decrypts(k0, iv0, 2));

    // Short payloads use the residual rule.
    QEL_Mpeg2TsPacket packet = ScrambledPacket(k2, iv2, 2, 5);
    // A 5-byte payload is shorter than one AES block.
    ASSERT_EQ(QEL_BbtsKeyStreamDecrypter_DecryptPacket(decrypter_, &packet), 0);
    EXPECT_TRUE(PayloadIsClear(packet));
}

TEST_F(KeyStreamDecrypterTest, UnknownContentIdUntilTheKeyIsAdded) {
    // map_ keeps this wrong key until the final Process call; the steps in between use the empty
    // map fresh.
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, kContentId, Fill(0xEE).data()), 0);  // wrong key for this id
    QEL_KeyMap* fresh = nullptr;
    ASSERT_EQ(QEL_KeyMap_Create(&fresh), 0);
    QEL_BbtsKeyStreamDecrypter* d = nullptr;
    ASSERT_EQ(QEL_BbtsKeyStreamDecrypter_Create(3, 1, "mid", fresh, QEL_KeyMap_LookupKey, nullptr, &d), 0);
    ParsedKsm parsed = Parse(BuildKsm({}));
    // With no key for the id the KSM is refused; the same parsed KSM is then reused, showing the
    // refusal left nothing that blocks a retry.
    EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_ProcessKsm(d, parsed.ksm.get()), QEL_ERROR_NO_KEY);
    ASSERT_EQ(QEL_KeyMap_SetKey(fresh, kContentId, kDrmKey.data()), 0);
    EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_ProcessKsm(d, parsed.ksm.get()), 0);
    QEL_Mpeg2TsPacket packet = ScrambledPacket(Fill(0x40), Fill(0x50), 2);
    EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_DecryptPacket(d, &packet), 0);
    EXPECT_TRUE(PayloadIsClear(packet));
    QEL_BbtsKeyStreamDecrypter_Destroy(d);
    QEL_KeyMap_Destroy(fresh);

    // A wrong key for a known id gives other MACs.
    EXPECT_EQ(Process({}), QEL_ERROR_MAC_MISMATCH);
}

// KSMs only offer keys: where the packets take the other parity, the key announced after the one
// they leave comes in force, whenever its KSM came (early, as after a remultiplexer, or on time).
// Without an announced key, the current key of a KSM that came while the packets ran on the other
// parity serves; with none, the key in force stays (the PES starts show whether it serves).
TEST_F(KeyStreamDecrypterTest, TheAnnouncedKeyComesInForceWhereThePacketsTakeItsParity) {
    // Odd KSM arrives early while even packets still run.
    const auto [k0, iv0, k1, iv1, k2, iv2] = kThreePeriods;
    ASSERT_EQ(Process({.odd = false, .key = k0, .iv = iv0, .next_key = k1, .next_iv = iv1}), 0);
    EXPECT_TRUE(Decrypts(k0, iv0, 2));
    // The KSM of period 1 comes early, while period 0 still runs: k0 stays in force.
    ASSERT_EQ(Process({.odd = true, .key = k1, .iv = iv1, .next_key = k2, .next_iv = iv2}), 0);
    EXPECT_TRUE(Decrypts(k0, iv0, 2));
    EXPECT_TRUE(Decrypts(k1, iv1, 3));
    // Packets went odd at k1, so the key announced after k1, k2, now serves the even parity.
    EXPECT_TRUE(Decrypts(k2, iv2, 2));
    // Repeated to show k2 stays in force rather than serving a single packet.
    EXPECT_TRUE(Decrypts(k2, iv2, 2));
}

TEST_F(KeyStreamDecrypterTest, APeriodWhoseKsmWasLostTakesTheCurrentKeyOfTheNextKsm) {
    const auto [k0, iv0, k1, iv1, k2, iv2] = kThreePeriods;
    ASSERT_EQ(Process({.odd = false, .key = k0, .iv = iv0, .next_key = k1, .next_iv = iv1}), 0);
    EXPECT_TRUE(Decrypts(k0, iv0, 2));
    // The odd period runs on k1, which was announced by the first KSM.
    EXPECT_TRUE(Decrypts(k1, iv1, 3));  // period 1, its KSM lost
    // Period 2's KSM comes at its start, while the packets still run on the odd key.
    const Block k3 = Fill(0x21);
    // The KSM for period 2 reuses iv0 as its next IV only to have a distinct IV.
    ASSERT_EQ(Process({.odd = false, .key = k2, .iv = iv2, .next_key = k3, .next_iv = iv0}), 0);
    EXPECT_TRUE(Decrypts(k2, iv2, 2));
    // k3 was announced by the KSM that arrived while the packets ran odd.
    EXPECT_TRUE(Decrypts(k3, iv0, 3));
}

// A KSM that repeats old keys (a stale copy) offers them and changes no key in force; a PES start
// that decrypts under one of them puts it in force (QEL_BbtsKeyStreamDecrypter_Take).
TEST_F(KeyStreamDecrypterTest, AStaleKsmOnlyOffersItsKeys) {
    const auto [k0, iv0, k1, iv1, k2, iv2] = kThreePeriods;
    ASSERT_EQ(Process({.odd = false, .key = k0, .iv = iv0, .next_key = k1, .next_iv = iv1}), 0);
    EXPECT_TRUE(Decrypts(k0, iv0, 2));
    ASSERT_EQ(Process({.odd = true, .key = k1, .iv = iv1, .next_key = k2, .next_iv = iv2}), 0);
    EXPECT_TRUE(Decrypts(k1, iv1, 3));
    EXPECT_TRUE(Decrypts(k2, iv2, 2));
    const Block old_key = Fill(0x11);
    // An even KSM carrying an older key and re-announcing k1 arrives after k2 is already in force.
    ASSERT_EQ(Process({.odd = false, .key = old_key, .iv = iv0, .next_key = k1, .next_iv = iv1}), 0);
    EXPECT_TRUE(Decrypts(k2, iv2, 2));
    // The stale key is only offered, so even packets under it do not decrypt yet.
    EXPECT_FALSE(Decrypts(old_key, iv0, 2));

    // InForce takes a scrambling control value; 2 selects the even key.
    const QEL_BbtsOfferedKey* in_force = QEL_BbtsKeyStreamDecrypter_InForce(decrypter_, 2);
    ASSERT_NE(in_force, nullptr);
    EXPECT_EQ(SlotKey(in_force->slot), k2);
    // Scans the offered keys for the one whose slot holds the stale key and puts it in force by
    // id.
    for (const QEL_BbtsOfferedKey& offered : decrypter_->offered) {
        if (offered.slot.cipher != nullptr && SlotKey(offered.slot) == old_key) {
            QEL_BbtsKeyStreamDecrypter_Take(decrypter_, offered.id);
        }
    }
    EXPECT_TRUE(Decrypts(old_key, iv0, 2));
    // The key announced after it comes in force where the packets take the odd parity.
    EXPECT_TRUE(Decrypts(k1, iv1, 3));
}

TEST_F(KeyStreamDecrypterTest, RefusedKsmsChangeNoKey) {
    ASSERT_EQ(Process({}), 0);
    const Block next_period_key = Fill(0x33);
    const KsmFields rotated{.odd = true, .key = Fill(0x60), .iv = Fill(0x70), .next_key = next_period_key};
    const Bytes good = BuildKsm(rotated);
    // Header 4 + size byte 1 + two IVs 32 + key material size 1 + two wrapped keys 32 puts the key
    // lifetime at offset 70.
    const std::size_t lifetime_offset = 4 + 1 + 32 + 1 + 32;

    struct Case {
        const char* name;
        Bytes bytes;
        ZPR_Result result;
    };
    std::vector<Case> cases;
    {
        Bytes tampered = good;
        // The lifetime byte is covered by the programme tag, so flipping one bit must fail
        // verification.
        tampered[lifetime_offset] ^= 0x01;
        cases.push_back({"signed byte changed", tampered, QEL_ERROR_MAC_MISMATCH});
    }
    {
        Bytes tampered = good;
        // The last byte belongs to the programme tag, the only block here.
        tampered.back() ^= 0x80;
        cases.push_back({"MAC changed", tampered, QEL_ERROR_MAC_MISMATCH});
    }
    {
        KsmFields both = rotated;
        both.service = true;
        Bytes tampered = BuildKsm(both);
        // size - 12 is the first tag byte, so size - 13 is the last cid extension byte of the
        // service block.
        tampered[tampered.size() - 13] ^= 0x01;  // service cid_extension
        cases.push_back({"service block changed", tampered, QEL_ERROR_MAC_MISMATCH});
    }
    {
        KsmFields unsigned_fields = rotated;
        unsigned_fields.programme = false;
        // Without a programme or service block the bytes carry no tag at all.
        cases.push_back({"no authenticated block", BuildKsm(unsigned_fields), QEL_ERROR_MAC_MISMATCH});
    }
    {
        KsmFields short_keys = rotated;
        short_keys.key_material_size = 8;
        cases.push_back({"key material of 8 bytes", BuildKsm(short_keys), QEL_ERROR_INVALID_SIZE});
    }
    {
        KsmFields index = rotated;
        index.content_key_index = 0;
        cases.push_back({"content key index 0", BuildKsm(index), ZPR_ERROR_NOT_IMPLEMENTED});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedKsm parsed = Parse(c.bytes);
        // A case the parser rejected could not reach ProcessKsm, so the run stops here.
        ASSERT_NE(parsed.ksm, nullptr);
        EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_ProcessKsm(decrypter_, parsed.ksm.get()), c.result);
        ASSERT_NE(QEL_BbtsKeyStreamDecrypter_InForce(decrypter_, 2), nullptr);
        ASSERT_NE(QEL_BbtsKeyStreamDecrypter_InForce(decrypter_, 3), nullptr);
        // After every refusal the keys from the first KSM, Fill(0x40) even and Fill(0x60) odd,
        // must still be in force.
        EXPECT_EQ(SlotKey(QEL_BbtsKeyStreamDecrypter_InForce(decrypter_, 2)->slot), Fill(0x40));
        EXPECT_EQ(SlotKey(QEL_BbtsKeyStreamDecrypter_InForce(decrypter_, 3)->slot), Fill(0x60));
    }
    EXPECT_TRUE(Decrypts(Fill(0x40), Fill(0x50), 2));
    EXPECT_TRUE(Decrypts(Fill(0x60), Fill(0x70), 3));

    // A record whose traffic protection protocol is not 7 (the parser refuses such bytes).
    ParsedKsm parsed = Parse(good);
    // Clears bit 0x0020 from the 0x00E0 that BuildKsm always sets, after parsing so the parser's
    // own refusal is bypassed.
    parsed.ksm->base.flags = static_cast<ZPR_UInt16>(parsed.ksm->base.flags & ~0x0020);
    EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_ProcessKsm(decrypter_, parsed.ksm.get()), QEL_ERROR_UNSUPPORTED_VALUE);
}

TEST_F(KeyStreamDecrypterTest, ProgrammeKeyUnderAServiceKsm) {
    KsmFields both;
    both.service = true;
    // With both blocks, the service id must also resolve to kDrmKey, because BuildKsm tags both
    // blocks with the same MAC key.
    ASSERT_EQ(QEL_KeyMap_SetKey(map_, "cid:marlin#Smid@00003039", kDrmKey.data()), 0);
    ASSERT_EQ(Process(both), 0);
    EXPECT_TRUE(Decrypts(both.key, both.iv, 2));
}

// Records every key event of a processor; can be told to refuse the next events.
struct EventLog {
    std::vector<ZPR_UInt32> masks;
    std::vector<Block> current_keys;
    int refuse = 0;
    // Matches the processor's event callback; target is the EventLog given at creation.
    static ZPR_Result On(void* target, const QEL_BbtsKeyEvent* event, ZPR_UInt32 change_mask) {
        auto* log = static_cast<EventLog*>(target);
        log->masks.push_back(change_mask);
        Block key{};
        // Keys of any other size are recorded as the zero block.
        if (event->current_key_size == 16) std::memcpy(key.data(), event->current_key, 16);
        log->current_keys.push_back(key);
        // While refuse is positive, each event is logged and then refused with an out-of-memory
        // result.
        if (log->refuse > 0) {
            --log->refuse;
            return ZPR_ERROR_OUT_OF_MEMORY;
        }
        return ZPR_SUCCESS;
    }
};

class KsmProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QEL_KeyMap_Create(&map_), 0);
        ASSERT_EQ(QEL_KeyMap_SetKey(map_, kContentId, kDrmKey.data()), 0);
        // The software crypto interface resolves keys through the map's lookup, so map_ must be
        // filled before KSMs are processed.
        const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map_);
        ASSERT_EQ(QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto_), 0);
        ASSERT_EQ(QEL_BbtsKsmProcessor_Create("mid", *crypto_, &log_, EventLog::On, 3, 1, &processor_), 0);
    }
    void TearDown() override {
        // Torn down in reverse of creation: processor, interface, then map.
        QEL_BbtsKsmProcessor_Destroy(processor_);
        QEL_SoftwareCryptoInterface_Destroy(crypto_);
        QEL_KeyMap_Destroy(map_);
    }
    ZPR_Result Process(const KsmFields& fields) {
        ParsedKsm parsed = Parse(BuildKsm(fields));
        return QEL_BbtsKsmProcessor_ProcessKsm(processor_, parsed.ksm.get());
    }

    QEL_KeyMap* map_ = nullptr;
    QEL_CryptoInterface* crypto_ = nullptr;
    QEL_BbtsKsmProcessor* processor_ = nullptr;
    EventLog log_;
};

// Each step is compared with the last KSM whose event was accepted; the step names pair each mask
// bit with the field that changed.
TEST_F(KsmProcessorTest, ChangeMasks) {
    const Bytes criteria = {0x00, 0x01, 0x05, 0x02, 0xAB, 0xCD};
    struct Step {
        const char* name;
        KsmFields fields;
        std::optional<ZPR_UInt32> event_mask;  // none: no event
    };
    KsmFields base;
    KsmFields timestamped = base;
    timestamped.timestamp = 0x0102030405;
    KsmFields permitted = timestamped;
    permitted.has_permissions = true;
    permitted.permissions = 0x5A;
    KsmFields restricted = permitted;
    restricted.access_criteria = criteria;
    KsmFields other_criteria = restricted;
    other_criteria.access_criteria = {0x00, 0x01, 0x05, 0x02, 0xAB, 0xCE};
    KsmFields plain = base;
    plain.key_lifetime = 3;
    const Step steps[] = {
        {"first KSM: everything present is new", base, 0x01 | 0x02 | 0x04 | 0x08 | 0x40},
        {"exact repetition", base, std::nullopt},
        {"only the timestamp differs", timestamped, 0x20},
        {"same timestamp again", timestamped, std::nullopt},
        {"permissions appear", permitted, 0x80},
        {"access criteria appear", restricted, 0x10},
        {"access criteria bytes differ", other_criteria, 0x10},
        {"items disappear, key lifetime changes", plain, 0x10 | 0x20 | 0x40 | 0x80},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t events_before = log_.masks.size();
        ASSERT_EQ(Process(step.fields), 0);
        // Every reported event must also carry the current key of the KSM that caused it.
        if (step.event_mask) {
            ASSERT_EQ(log_.masks.size(), events_before + 1);
            EXPECT_EQ(log_.masks.back(), *step.event_mask);
            EXPECT_EQ(log_.current_keys.back(), step.fields.key);
        } else {
            EXPECT_EQ(log_.masks.size(), events_before);
        }
    }
}

TEST_F(KsmProcessorTest, ARefusedEventLeavesTheKsmToBeSeenAgain) {
    log_.refuse = 1;
    // The refused event is logged but the KSM is not taken as seen.
    EXPECT_EQ(Process({}), ZPR_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(Process({}), 0);
    ASSERT_EQ(log_.masks.size(), 2u);
    // The retry reports the same mask, because nothing from the refused KSM was kept.
    EXPECT_EQ(log_.masks[0], log_.masks[1]);
    // A third identical KSM is an exact repetition and raises no event.
    ASSERT_EQ(Process({}), 0);
    EXPECT_EQ(log_.masks.size(), 2u);
}

// A software interface whose CreateDecrypter fails at a chosen call.
struct FailingDecrypters {
    // Static counters shared by every call; they are reset by hand before each case.
    static inline int calls = 0;
    static inline int failing_call = -1;
    static ZPR_Result Create(void* user_data, const ZPR_UInt8* key, ZPR_Size key_size, const ZPR_UInt8* iv,
                             QEL_CryptoCipher** cipher) {
        // Calls are counted from 0 and the counter increments on every call, so failing_call -1
        // matches no call.
        if (calls++ == failing_call) {
            *cipher = nullptr;
            return ZPR_ERROR_OUT_OF_MEMORY;
        }
        return QEL_SoftwareCrypto_CreateDecrypter(user_data, key, key_size, iv, cipher);
    }
};

TEST_F(KeyStreamDecrypterTest, AFailedDecrypterCreationIsReportedAndRetried) {
    const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map_);
    QEL_CryptoInterface* software = nullptr;
    ASSERT_EQ(QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &software), 0);
    // Copies the software interface and replaces only CreateDecrypter; the local copy lives until
    // the decrypter is destroyed.
    QEL_CryptoInterface failing = *software;
    failing.CreateDecrypter = FailingDecrypters::Create;
    QEL_BbtsKeyStreamDecrypter* d = nullptr;
    // No map and no lookup: keys come through the interface alone.
    ASSERT_EQ(QEL_BbtsKeyStreamDecrypter_Create(3, 1, "mid", nullptr, nullptr, &failing, &d), 0);

    ParsedKsm parsed = Parse(BuildKsm({}));
    // Call 0 creates the current key's decrypter and call 1 the next key's; failing either refuses
    // the whole KSM.
    for (int failing_call : {0, 1}) {  // the current key's decrypter, then the next key's
        SCOPED_TRACE(failing_call);
        FailingDecrypters::calls = 0;
        FailingDecrypters::failing_call = failing_call;
        EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_ProcessKsm(d, parsed.ksm.get()), ZPR_ERROR_OUT_OF_MEMORY);
        QEL_Mpeg2TsPacket packet = ScrambledPacket(Fill(0x40), Fill(0x50), 2);
        // Even when only the next key's creation fails, the current key is not installed.
        EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_DecryptPacket(d, &packet), QEL_ERROR_NO_CIPHER);
    }
    FailingDecrypters::failing_call = -1;
    // The same parsed KSM succeeds once creation works, so the earlier failures left it retryable.
    ASSERT_EQ(QEL_BbtsKeyStreamDecrypter_ProcessKsm(d, parsed.ksm.get()), 0);
    QEL_Mpeg2TsPacket packet = ScrambledPacket(Fill(0x40), Fill(0x50), 2);
    EXPECT_EQ(QEL_BbtsKeyStreamDecrypter_DecryptPacket(d, &packet), 0);
    EXPECT_TRUE(PayloadIsClear(packet));
    QEL_BbtsKeyStreamDecrypter_Destroy(d);
    QEL_SoftwareCryptoInterface_Destroy(software);
}

}  // namespace
