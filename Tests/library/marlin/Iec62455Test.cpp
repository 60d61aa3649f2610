/*
 * Tests the KSM record: creating it, serialising it to bytes, parsing it back, and its helpers.
 * CreateKsm turns a KsmCase row into a QEL_Mpeg2TsCryptKSM using the fixed keys and IVs from
 * KsmVectors.h. KsmWireTest requires the serialised bytes to equal an independently made vector,
 * parses that vector, and checks the fields, the HMAC-SHA1 MACs over the signed prefix, and
 * reserialisation. The remaining tests walk through refusal tables for Create, Serialize, parsing
 * and access criteria, the crypto-period mapping, MAC comparison and the record constructors.
 */
#include "QelIec62455.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "KsmVectors.h"
#include "MarlinTestSupport.h"
#include "QelDescriptors.h"
#include "QelDigest.h"
#include "QelHmac.h"

namespace {

// kExtension1 is the programme extension in every case and the service extension unless extras is
// set.
constexpr std::array<ZPR_UInt8, 4> kExtension1 = {0x00, 0x00, 0x00, 0x01};
constexpr std::array<ZPR_UInt8, 4> kExtension12345 = {0x00, 0x00, 0x30, 0x39};
// Used as the IVs when extras is off, and as an all-zero PEK reference in the constructor test.
constexpr std::array<ZPR_UInt8, 16> kZero = {};

// One KSM built with Create and the bytes it must serialize to (made independently, KsmVectors.h).
struct KsmCase {
    const char* name;
    // 15 uses the AES key words and 16-byte IVs; 0 switches CreateKsm to the CSA key words, and
    // the parsed record then has no IVs.
    ZPR_Int32 content_key_index;
    ZPR_Int32 crypto_period;
    ZPR_Int32 odd;
    bool programme;
    bool service;
    bool extras;  // IVs 60.. and 70.., programme permission_flag 7 with permissions 5A, encrypted PEK
    std::vector<ZPR_UInt8> access_criteria;
    std::span<const ZPR_UInt8> wire;
    // Expected flags. The low two bits follow the blocks present: 0x02 for programme, 0x01 for
    // service, 0x03 for both. The access-criteria row adds 0x0100, giving 0x11EA.
    ZPR_UInt16 flags;
    // Expected protection byte; the odd row differs from the even one only by 0x08 (0xF1 and
    // 0xF9).
    ZPR_UInt8 protection;
    // The MAC's offset in the wire bytes, which also equals the parsed signed_payload_size, since
    // the signed prefix ends where the MAC starts. The 6 access-criteria bytes move it from 76 to
    // 82.
    ZPR_Int32 programme_mac_offset;  // -1: no programme block
    ZPR_Int32 service_mac_offset;    // -1: no service block
};

const KsmCase kKsmCases[] = {
    {"Programme", 15, 120, 0, true, false, false, {}, kKsmProgramme, 0x10EA, 0xF1, 76, -1},
    {"ProgrammeOdd", 15, 120, 1, true, false, false, {}, kKsmProgrammeOdd, 0x10EA, 0xF9, 76, -1},
    {"Service", 15, 120, 0, false, true, false, {}, kKsmService, 0x10E9, 0xF1, -1, 75},
    {"CsaService", 0, 120, 0, false, true, false, {}, kKsmCsaService, 0x10E9, 0x02, -1, 42},
    {"AccessCriteria", 15, 120, 0, true, false, false, {0x00, 0x01, 0x01, 0x02, 0xAA, 0xBB},
     kKsmProgrammeAccessCriteria, 0x11EA, 0xF1, 82, -1},
    {"BothBlocks", 15, 10, 0, true, true, true, {}, kKsmBothBlocks, 0x10EB, 0xF1, 93, 109},
};

// The records are locals that die on return, yet later tests read and free ksm->base.programme, so
// the returned KSM must hold its own copies.
KsmPtr CreateKsm(const KsmCase& c, ZPR_Result* result) {
    QEL_KSM_Programme programme;
    QEL_KSM_Service service;
    EXPECT_EQ(QEL_KSM_Programme_Construct(&programme, c.extras ? kPek.data() : nullptr, kExtension1.data()), 0);
    if (c.extras) {
        // Permission flag 7 is written, but parsing keeps only its low bit and reads back 1.
        programme.permission_flag = 7;
        programme.permissions = 0x5A;
    }
    EXPECT_EQ(QEL_KSM_Service_Construct(&service, c.extras ? kExtension12345.data() : kExtension1.data()), 0);
    // Index 0 selects the CSA wrapped words; every other index uses the AES wrapped keys.
    const bool csa = c.content_key_index == 0;
    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    *result = QEL_Mpeg2TsCryptKSM_Create(
        c.content_key_index, c.crypto_period, c.odd, csa ? kCsaWrappedCw.data() : kWrappedCurrentKey.data(),
        csa ? kCsaWrappedNextCw.data() : kWrappedNextKey.data(), c.extras ? kIv.data() : kZero.data(),
        c.extras ? kNextIv.data() : kZero.data(), c.programme ? &programme : nullptr, c.service ? &service : nullptr,
        kMacKey.data(), kMacKey.size(), c.access_criteria.empty() ? nullptr : c.access_criteria.data(),
        static_cast<ZPR_Size>(c.access_criteria.size()), &ksm);
    // Wrapped even when Create failed, in which case the pointer is null and the caller checks
    // *result.
    return KsmPtr(ksm);
}

std::vector<ZPR_UInt8> AccessCriteriaBytes(const QEL_KSM_AccessCriteria* ac) {
    ZPR_Size size = 0;
    // A null buffer with size 0 works as a size query: it reports not-enough-space and writes the
    // needed size.
    EXPECT_EQ(QEL_KSM_AccessCriteria_Serialize(ac, nullptr, &size), ZPR_ERROR_NOT_ENOUGH_SPACE);
    std::vector<ZPR_UInt8> bytes(size);
    EXPECT_EQ(QEL_KSM_AccessCriteria_Serialize(ac, bytes.data(), &size), 0);
    return bytes;
}

class KsmWireTest : public testing::TestWithParam<KsmCase> {};

TEST_P(KsmWireTest, CreateAndSerializeGiveTheIndependentBytes) {
    const KsmCase& c = GetParam();
    ZPR_Result result = -1;
    KsmPtr ksm = CreateKsm(c, &result);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(ksm);
    EXPECT_EQ(ksm->base.flags, c.flags);
    EXPECT_EQ(ksm->protection, c.protection);
    // Create leaves source_data null; parsing instead points it at the input bytes.
    EXPECT_EQ(ksm->base.source_data, nullptr);

    ZPR_Size size = 0;
    ASSERT_EQ(QEL_Mpeg2TsCryptKSM_GetSize(ksm.get(), &size), 0);
    // GetSize must predict the serialised length without serialising.
    EXPECT_EQ(size, c.wire.size());

    const std::vector<ZPR_UInt8> wire = SerializeKsm(ksm.get(), &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(wire, Bytes(c.wire));
    // The MACs written are also kept in the records.
    if (c.programme_mac_offset >= 0) {
        // Serialize stores each MAC it writes back into its record, so the record's copy equals
        // the bytes at the MAC's offset.
        EXPECT_EQ(std::memcmp(ksm->base.programme->mac, c.wire.data() + c.programme_mac_offset, QEL_KSM_MAC_SIZE), 0);
    }
    if (c.service_mac_offset >= 0) {
        EXPECT_EQ(std::memcmp(ksm->base.service->mac, c.wire.data() + c.service_mac_offset, QEL_KSM_MAC_SIZE), 0);
    }
    // Serializing again gives the same bytes.
    EXPECT_EQ(SerializeKsm(ksm.get(), &result), wire);
}

TEST_P(KsmWireTest, ParseGivesBackTheFieldsAndReserializes) {
    const KsmCase& c = GetParam();
    ZPR_Result result = -1;
    KsmPtr created = CreateKsm(c, &result);
    ASSERT_EQ(result, 0);

    QEL_Mpeg2TsCryptKSM* raw = nullptr;
    ASSERT_EQ(QEL_KSM_CreateFromBuffer(c.wire.data(), static_cast<ZPR_Size>(c.wire.size()), &raw), 0);
    KsmPtr parsed(raw);
    const QEL_KSM& base = parsed->base;
    EXPECT_EQ(base.flags, c.flags);
    EXPECT_EQ(parsed->protection, c.protection);
    // Parsing keeps a pointer into the caller's buffer rather than a copy, so that buffer must
    // outlive the parsed record.
    EXPECT_EQ(base.source_data, c.wire.data());
    EXPECT_EQ(base.key_lifetime, created->base.key_lifetime);
    // A parsed record has no MAC key and cannot be signed again until one is given.
    EXPECT_EQ(base.mac_key, nullptr);
    ASSERT_EQ(base.key_material_size, 16);
    EXPECT_EQ(std::memcmp(base.enc_key_material, created->base.enc_key_material, 16), 0);
    EXPECT_EQ(std::memcmp(base.next_enc_key_material, created->base.next_enc_key_material, 16), 0);
    // Only index 15 carries IVs, 16 bytes each; the CSA record has iv_size 0 and null IV pointers.
    if (c.content_key_index == 15) {
        ASSERT_EQ(parsed->iv_size, 16);
        EXPECT_EQ(std::memcmp(parsed->iv, created->iv, 16), 0);
        EXPECT_EQ(std::memcmp(parsed->next_iv, created->next_iv, 16), 0);
    } else {
        EXPECT_EQ(parsed->iv_size, 0);
        EXPECT_EQ(parsed->iv, nullptr);
        EXPECT_EQ(parsed->next_iv, nullptr);
    }
    if (c.access_criteria.empty()) {
        EXPECT_EQ(base.access_criteria, nullptr);
    } else {
        ASSERT_NE(base.access_criteria, nullptr);
        EXPECT_EQ(AccessCriteriaBytes(base.access_criteria), c.access_criteria);
    }

    // Each MAC verifies over the first signed_payload_size bytes under the MAC key.
    auto verify = [&](ZPR_Int32 signed_size, const ZPR_UInt8* mac) {
        ZPR_UInt8 digest[20];
        ASSERT_EQ(QEL_ComputeHmac(QEL_DIGEST_SHA1, kMacKey.data(), kMacKey.size(), c.wire.data(),
                                  static_cast<ZPR_Size>(signed_size), digest),
                  0);
        // MacEquals returns 1 on a match and compares the first QEL_KSM_MAC_SIZE bytes of the
        // 20-byte HMAC with the stored MAC.
        EXPECT_EQ(QEL_KSM_MacEquals(digest, mac, QEL_KSM_MAC_SIZE), 1);
    };
    if (c.programme_mac_offset >= 0) {
        ASSERT_NE(base.programme, nullptr);
        EXPECT_EQ(base.programme->signed_payload_size, c.programme_mac_offset);
        EXPECT_EQ(std::memcmp(base.programme->cid_extension, kExtension1.data(), 4), 0);
        // The 7 set by CreateKsm reads back as 1, because only the flag's low bit is kept.
        EXPECT_EQ(base.programme->permission_flag, c.extras ? 1 : 0);
        EXPECT_EQ(base.programme->permissions, c.extras ? 0x5A : 0);
        if (c.extras) {
            EXPECT_EQ(std::memcmp(base.programme->encrypted_pek, kPek.data(), 16), 0);
        }
        verify(base.programme->signed_payload_size, base.programme->mac);
    } else {
        EXPECT_EQ(base.programme, nullptr);
    }
    if (c.service_mac_offset >= 0) {
        ASSERT_NE(base.service, nullptr);
        EXPECT_EQ(base.service->signed_payload_size, c.service_mac_offset);
        verify(base.service->signed_payload_size, base.service->mac);
    } else {
        EXPECT_EQ(base.service, nullptr);
    }

    // With a MAC key the parsed record serializes to the bytes it came from.
    parsed->base.mac_key = new ZPR_UInt8[kMacKey.size()];
    std::memcpy(parsed->base.mac_key, kMacKey.data(), kMacKey.size());
    parsed->base.mac_key_size = kMacKey.size();
    // HMAC is deterministic, so recomputing the MACs with the same key must reproduce the original
    // bytes exactly.
    EXPECT_EQ(SerializeKsm(parsed.get(), &result), Bytes(c.wire));
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(Vectors, KsmWireTest, testing::ValuesIn(kKsmCases),
                         [](const testing::TestParamInfo<KsmCase>& info) { return info.param.name; });

// Each row breaks one rule: index 0 only with a service record alone, no index other than 0 or 15,
// a crypto period from 1 to 120, current key and IV present, at least one record, and a non-empty
// MAC key.
TEST(KsmCreate, RefusesBadParametersAndBuildsNothing) {
    QEL_KSM_Programme programme;
    QEL_KSM_Service service;
    ASSERT_EQ(QEL_KSM_Programme_Construct(&programme, nullptr, kExtension1.data()), 0);
    ASSERT_EQ(QEL_KSM_Service_Construct(&service, kExtension1.data()), 0);
    const ZPR_UInt8* key = kWrappedCurrentKey.data();
    const ZPR_UInt8* iv = kZero.data();
    struct Case {
        const char* name;
        ZPR_Int32 index;
        ZPR_Int32 period;
        const ZPR_UInt8* key;
        const ZPR_UInt8* iv;
        const QEL_KSM_Programme* programme;
        const QEL_KSM_Service* service;
        ZPR_Size mac_key_size;
    };
    const Case cases[] = {
        {"index 0 with a programme", 0, 120, key, iv, &programme, nullptr, 20},
        {"index 0 with both records", 0, 120, key, iv, &programme, &service, 20},
        {"index 5", 5, 120, key, iv, &programme, nullptr, 20},
        {"index 1", 1, 120, key, iv, nullptr, &service, 20},
        {"crypto period 0", 15, 0, key, iv, &programme, nullptr, 20},
        {"crypto period 121", 15, 121, key, iv, &programme, nullptr, 20},
        {"no key material", 15, 120, nullptr, iv, &programme, nullptr, 20},
        {"no iv", 15, 120, key, nullptr, &programme, nullptr, 20},
        {"neither record", 15, 120, key, iv, nullptr, nullptr, 20},
        {"empty mac key", 15, 120, key, iv, &programme, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QEL_Mpeg2TsCryptKSM* ksm = reinterpret_cast<QEL_Mpeg2TsCryptKSM*>(0x1);
        // Only the current key and IV vary per row; the next key and next IV are always valid, so
        // any refusal comes from the field under test.
        EXPECT_EQ(QEL_Mpeg2TsCryptKSM_Create(c.index, c.period, 0, c.key, key, c.iv, iv, c.programme, c.service,
                                             kMacKey.data(), c.mac_key_size, nullptr, 0, &ksm),
                  ZPR_ERROR_INVALID_PARAMETERS);
        EXPECT_EQ(ksm, nullptr);
    }
}

TEST(KsmCreate, RefusesABadAccessCriteriaBlock) {
    QEL_KSM_Programme programme;
    ASSERT_EQ(QEL_KSM_Programme_Construct(&programme, nullptr, kExtension1.data()), 0);
    // The count byte announces 2 criteria, but only one follows; Create passes the size error from
    // parsing the block through.
    const ZPR_UInt8 two_announced_one_present[] = {0x00, 0x02, 0x01, 0x01, 0xAA};
    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    EXPECT_EQ(QEL_Mpeg2TsCryptKSM_Create(15, 120, 0, kZero.data(), kZero.data(), kZero.data(), kZero.data(),
                                         &programme, nullptr, kMacKey.data(), kMacKey.size(),
                                         two_announced_one_present, sizeof two_announced_one_present, &ksm),
              QEL_ERROR_INVALID_SIZE);
    EXPECT_EQ(ksm, nullptr);
}

// The code is the bit length of the period: 1 gives 1, 2–3 give 2, 4–7 give 3, and so on up to
// 64–120 giving 7; a period of 40 falls in 32–63 and gives 6. Zero, negative and above-120 periods
// are refused.
TEST(KsmCreate, CryptoPeriodToKeyLifetime) {
    const struct {
        ZPR_Int32 period;
        ZPR_Result result;
        ZPR_UInt8 code;
    } cases[] = {
        {1, 0, 1},  {2, 0, 2},  {3, 0, 2},  {4, 0, 3},  {7, 0, 3},   {8, 0, 4},   {15, 0, 4},
        {16, 0, 5}, {31, 0, 5}, {32, 0, 6}, {63, 0, 6}, {64, 0, 7}, {120, 0, 7},
        {0, ZPR_ERROR_INVALID_PARAMETERS, 0}, {121, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {-1, ZPR_ERROR_INVALID_PARAMETERS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        ZPR_UInt8 code = 0;
        EXPECT_EQ(QEL_KSM_CryptoPeriodToKeyLifetime(c.period, &code), c.result);
        if (c.result == 0) {
            EXPECT_EQ(code, c.code);
        }
    }
}

class KsmSerializeTest : public testing::Test {
protected:
    void SetUp() override {
        ZPR_Result result = -1;
        // Every fixture test starts from the even Programme case, whose expected bytes are
        // kKsmProgramme.
        ksm_ = CreateKsm(kKsmCases[0], &result);
        ASSERT_EQ(result, 0);
    }
    KsmPtr ksm_;
};

TEST_F(KsmSerializeTest, RefusesRecordsItCannotWrite) {
    struct Case {
        const char* name;
        void (*spoil)(QEL_Mpeg2TsCryptKSM*);
        ZPR_Result result;
    };
    // Each row breaks one precondition of a freshly created KSM. A new KSM is made per row, so the
    // breakages never add up.
    const Case cases[] = {
        {"programme flag without programme",
         [](QEL_Mpeg2TsCryptKSM* k) {
             // The record was allocated with plain new. Nulling the pointer after deleting it
             // keeps the KSM's own cleanup from freeing it a second time.
             delete k->base.programme;
             k->base.programme = nullptr;
         },
         ZPR_ERROR_INVALID_STATE},
        {"service flag without service", [](QEL_Mpeg2TsCryptKSM* k) { k->base.flags |= QEL_KSM_FLAG_SERVICE; },
         ZPR_ERROR_INVALID_STATE},
        {"traffic protection protocol 6", [](QEL_Mpeg2TsCryptKSM* k) { k->base.flags &= ~0x0020; },
         ZPR_ERROR_NOT_IMPLEMENTED},
        {"no mac key",
         [](QEL_Mpeg2TsCryptKSM* k) {
             delete[] k->base.mac_key;
             k->base.mac_key = nullptr;
         },
         ZPR_ERROR_INVALID_STATE},
        {"mac key size 0", [](QEL_Mpeg2TsCryptKSM* k) { k->base.mac_key_size = 0; }, ZPR_ERROR_INVALID_STATE},
        {"key material size without key material",
         [](QEL_Mpeg2TsCryptKSM* k) {
             delete[] k->base.next_enc_key_material;
             k->base.next_enc_key_material = nullptr;
         },
         ZPR_ERROR_INVALID_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZPR_Result result = -1;
        KsmPtr ksm = CreateKsm(kKsmCases[0], &result);
        ASSERT_EQ(result, 0);
        c.spoil(ksm.get());
        // Non-null preset, never dereferenced; each refusal must write null.
        ZPR_DataBuffer* buffer = reinterpret_cast<ZPR_DataBuffer*>(0x1);
        EXPECT_EQ(QEL_Mpeg2TsCryptKSM_Serialize(ksm.get(), &buffer), c.result);
        EXPECT_EQ(buffer, nullptr);
    }
}

TEST_F(KsmSerializeTest, TimestampFlagFailsButHandsTheBufferOut) {
    // With the timestamp flag set, Serialize reports not-implemented yet still hands out a buffer,
    // which the caller must free; DataBufferPtr takes it.
    ksm_->base.flags |= QEL_KSM_FLAG_TIMESTAMP;
    ZPR_DataBuffer* raw = nullptr;
    EXPECT_EQ(QEL_Mpeg2TsCryptKSM_Serialize(ksm_.get(), &raw), ZPR_ERROR_NOT_IMPLEMENTED);
    DataBufferPtr buffer(raw);
    ASSERT_TRUE(buffer);
    // 93 bytes is 5 more than 88, matching the five timestamp bytes read in the parse test below.
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buffer.get()), 88u + 5u);
}

// Toggling flips only the 0x08 parity bit. The reserialised bytes match the independent odd and
// even vectors, so the MACs are recomputed each time.
TEST_F(KsmSerializeTest, ToggleOddEvenFlipsOnlyTheParity) {
    ZPR_Result result = -1;
    QEL_Mpeg2TsCryptKSM_ToggleOddEven(ksm_.get());
    EXPECT_EQ(ksm_->protection, 0xF9);
    EXPECT_EQ(SerializeKsm(ksm_.get(), &result), Bytes(kKsmProgrammeOdd));
    QEL_Mpeg2TsCryptKSM_ToggleOddEven(ksm_.get());
    EXPECT_EQ(ksm_->protection, 0xF1);
    EXPECT_EQ(SerializeKsm(ksm_.get(), &result), Bytes(kKsmProgramme));
}

TEST(KsmSerialize, ServiceMacCoversTheProgrammeBlock) {
    const KsmCase& both = kKsmCases[5];
    ZPR_Result result = -1;
    KsmPtr ksm = CreateKsm(both, &result);
    ASSERT_EQ(result, 0);
    const std::vector<ZPR_UInt8> before = SerializeKsm(ksm.get(), &result);
    // A single bit flipped inside the programme block's PEK must change both MACs. The service MAC
    // sits later, at offset 109, and its signed prefix includes the programme block.
    ksm->base.programme->encrypted_pek[15] ^= 0x01;
    const std::vector<ZPR_UInt8> after = SerializeKsm(ksm.get(), &result);
    ASSERT_EQ(before.size(), after.size());
    auto mac_at = [](const std::vector<ZPR_UInt8>& bytes, ZPR_Int32 offset) {
        return std::vector<ZPR_UInt8>(bytes.begin() + offset, bytes.begin() + offset + QEL_KSM_MAC_SIZE);
    };
    EXPECT_NE(mac_at(before, both.programme_mac_offset), mac_at(after, both.programme_mac_offset));
    EXPECT_NE(mac_at(before, both.service_mac_offset), mac_at(after, both.service_mac_offset));
}

// Byte 0 carries the protocol version (0x10 accepted), byte 1 is the low byte of the flags, and
// byte 4 is the IV size. A trailing extra byte is a size error, while cut input ends the stream.
TEST(KsmParse, RefusesMalformedMessages) {
    auto with = [](std::vector<ZPR_UInt8> bytes, size_t offset, ZPR_UInt8 value) {
        bytes[offset] = value;
        return bytes;
    };
    std::vector<ZPR_UInt8> good = Bytes(kKsmProgramme);
    std::vector<ZPR_UInt8> longer = good;
    longer.push_back(0);
    const struct {
        const char* name;
        std::vector<ZPR_UInt8> bytes;
        ZPR_Result result;
    } cases[] = {
        {"one byte more", longer, QEL_ERROR_INVALID_SIZE},
        {"one byte less", std::vector<ZPR_UInt8>(good.begin(), good.end() - 1), ZPR_ERROR_END_OF_STREAM},
        {"ends inside the key material", std::vector<ZPR_UInt8>(good.begin(), good.begin() + 45),
         ZPR_ERROR_END_OF_STREAM},
        {"one byte", {0x10}, ZPR_ERROR_END_OF_STREAM},
        {"protocol version 2", with(good, 0, 0x20), QEL_ERROR_UNSUPPORTED_KSM_VERSION},
        {"protocol version 0", with(good, 0, 0x00), QEL_ERROR_UNSUPPORTED_KSM_VERSION},
        {"traffic protection protocol 6", with(good, 1, 0xCA), ZPR_ERROR_NOT_IMPLEMENTED},
        {"iv size 8", with(good, 4, 0x08), QEL_ERROR_UNSUPPORTED_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QEL_Mpeg2TsCryptKSM* ksm = reinterpret_cast<QEL_Mpeg2TsCryptKSM*>(0x1);
        EXPECT_EQ(QEL_KSM_CreateFromBuffer(c.bytes.data(), static_cast<ZPR_Size>(c.bytes.size()), &ksm), c.result);
        EXPECT_EQ(ksm, nullptr);
    }
}

// Key material sizes 0, 129 and 200 are accepted but exposed as size 0 with no key pointers. The
// input holds no key bytes at all, yet the lifetime byte after the size is still read.
TEST(KsmParse, KeyMaterialSizeOutsideTheLimitExposesNoSize) {
    // flags 0x10E8 (next key, no blocks), CSA, key material size, key lifetime 7.
    for (ZPR_UInt8 size : {ZPR_UInt8{0}, ZPR_UInt8{129}, ZPR_UInt8{200}}) {
        SCOPED_TRACE(static_cast<int>(size));
        const ZPR_UInt8 bytes[] = {0x10, 0xE8, 0x02, 0x00, size, 0x07};
        QEL_Mpeg2TsCryptKSM* raw = nullptr;
        ASSERT_EQ(QEL_KSM_CreateFromBuffer(bytes, sizeof bytes, &raw), 0);
        KsmPtr ksm(raw);
        EXPECT_EQ(ksm->base.key_material_size, 0);
        EXPECT_EQ(ksm->base.enc_key_material, nullptr);
        EXPECT_EQ(ksm->base.next_enc_key_material, nullptr);
        EXPECT_EQ(ksm->base.key_lifetime, 7);
    }
}

TEST(KsmParse, ReadsTimestampAndKeepsLowBitsOfLifetimeAndPermissionFlag) {
    // Timestamp 0102030405, key lifetime byte FF, programme with permission flag byte FF.
    std::vector<ZPR_UInt8> bytes = {0x10, 0xEE, 0x02, 0x00, 0x01, 0xAB, 0xCD, 0xFF,
                                    0x01, 0x02, 0x03, 0x04, 0x05, 0xFF, 0x42, 0x00, 0x00, 0x00, 0x07};
    // The filler MAC is accepted, because parsing without a MAC key does not check it.
    bytes.insert(bytes.end(), QEL_KSM_MAC_SIZE, 0xEE);
    QEL_Mpeg2TsCryptKSM* raw = nullptr;
    ASSERT_EQ(QEL_KSM_CreateFromBuffer(bytes.data(), static_cast<ZPR_Size>(bytes.size()), &raw), 0);
    KsmPtr ksm(raw);
    EXPECT_EQ(ksm->base.timestamp, 0x0102030405u);
    EXPECT_EQ(ksm->base.key_lifetime, 7);
    EXPECT_EQ(ksm->base.key_material_size, 1);
    EXPECT_EQ(ksm->base.enc_key_material[0], 0xAB);
    EXPECT_EQ(ksm->base.next_enc_key_material[0], 0xCD);
    ASSERT_NE(ksm->base.programme, nullptr);
    EXPECT_EQ(ksm->base.programme->permission_flag, 1);
    EXPECT_EQ(ksm->base.programme->permissions, 0x42);
    EXPECT_EQ(ksm->base.programme->signed_payload_size, 19);
}

// Block layout: a reserved first byte, a count, then for each criterion a byte, a length and that
// many payload bytes. For example, 07 02 | 01 02 AA BB | 02 00 uses 2 + 4 + 2 = 8 bytes and leaves
// the trailing FF alone.
TEST(KsmAccessCriteria, ParseTable) {
    const struct {
        const char* name;
        std::vector<ZPR_UInt8> bytes;
        ZPR_Result result;
        ZPR_Size used;
        ZPR_Size count;
    } cases[] = {
        {"count 0", {0x00, 0x00}, 0, 2, 0},
        {"criterion of length 0", {0x00, 0x01, 0x05, 0x00}, 0, 4, 1},
        {"two criteria, trailing bytes left alone", {0x07, 0x02, 0x01, 0x02, 0xAA, 0xBB, 0x02, 0x00, 0xFF}, 0, 8, 2},
        {"one byte", {0x00}, QEL_ERROR_INVALID_SIZE, 0, 0},
        {"count 2, one criterion present", {0x00, 0x02, 0x01, 0x01, 0xAA}, QEL_ERROR_INVALID_SIZE, 0, 0},
        {"criterion header cut", {0x00, 0x01, 0x01}, QEL_ERROR_INVALID_SIZE, 0, 0},
        {"criterion payload cut", {0x00, 0x01, 0x01, 0x05, 0xAA}, QEL_ERROR_INVALID_SIZE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size goes in as the bytes available and comes back as the bytes used.
        ZPR_Size size = static_cast<ZPR_Size>(c.bytes.size());
        // Non-null preset, never dereferenced, to show that a failed parse writes null.
        QEL_KSM_AccessCriteria* ac = reinterpret_cast<QEL_KSM_AccessCriteria*>(0x1);
        ASSERT_EQ(QEL_KSM_AccessCriteria_Parse(c.bytes.data(), &size, &ac), c.result);
        if (c.result != 0) {
            EXPECT_EQ(ac, nullptr);
            continue;
        }
        EXPECT_EQ(size, c.used);
        // The reserved byte is kept as read, so serialising reproduces it.
        EXPECT_EQ(ac->reserved_byte, c.bytes[0]);
        EXPECT_EQ(ZPR_List_GetItemCount(ac->descriptors), c.count);
        // Written back with its stored first byte, the block gives the bytes it used.
        EXPECT_EQ(AccessCriteriaBytes(ac), std::vector<ZPR_UInt8>(c.bytes.begin(), c.bytes.begin() + c.used));
        QEL_KSM_AccessCriteria_Destroy(ac);
    }
}

TEST(KsmAccessCriteria, SerializeReportsTheNeededSize) {
    const ZPR_UInt8 block[] = {0x00, 0x01, 0x01, 0x02, 0xAA, 0xBB};
    ZPR_Size size = sizeof block;
    QEL_KSM_AccessCriteria* ac = nullptr;
    ASSERT_EQ(QEL_KSM_AccessCriteria_Parse(block, &size, &ac), 0);

    ZPR_UInt8 out[8] = {};
    // A 5-byte room is one short of the 6 needed; the call fails and reports 6.
    size = 5;
    EXPECT_EQ(QEL_KSM_AccessCriteria_Serialize(ac, out, &size), ZPR_ERROR_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 6u);
    size = 8;
    // A null buffer with a non-zero size is refused as a bad parameter, unlike the size query with
    // size 0.
    EXPECT_EQ(QEL_KSM_AccessCriteria_Serialize(ac, nullptr, &size), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_KSM_AccessCriteria_Serialize(nullptr, out, &size), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_KSM_AccessCriteria_Serialize(ac, out, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    QEL_KSM_AccessCriteria_Destroy(ac);
}

TEST(KsmMac, EqualsComparesEveryByte) {
    const ZPR_UInt8 a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ZPR_UInt8 b[12];
    std::memcpy(b, a, sizeof a);
    EXPECT_EQ(QEL_KSM_MacEquals(a, b, 12), 1);
    // One byte is flipped at the start, the middle and the end in turn, and each must be caught;
    // it is restored before the next.
    for (int i : {0, 5, 11}) {
        b[i] ^= 0x80;
        EXPECT_EQ(QEL_KSM_MacEquals(a, b, 12), 0) << i;
        b[i] ^= 0x80;
    }
}

TEST(KsmRecords, ConstructZeroesAndCopies) {
    QEL_KSM_Programme programme;
    // Filled with 0xCC so any field Construct does not set would show up as nonzero.
    std::memset(&programme, 0xCC, sizeof programme);
    ASSERT_EQ(QEL_KSM_Programme_Construct(&programme, nullptr, kExtension12345.data()), 0);
    EXPECT_EQ(programme.permission_flag, 0);
    EXPECT_EQ(programme.signed_payload_size, 0);
    EXPECT_EQ(std::memcmp(programme.encrypted_pek, kZero.data(), 16), 0);
    EXPECT_EQ(std::memcmp(programme.cid_extension, kExtension12345.data(), 4), 0);
    ASSERT_EQ(QEL_KSM_Programme_Construct(&programme, kPek.data(), kExtension1.data()), 0);
    EXPECT_EQ(std::memcmp(programme.encrypted_pek, kPek.data(), 16), 0);
    // A null PEK is allowed and leaves zeros, but a null extension is refused for both record
    // types.
    EXPECT_EQ(QEL_KSM_Programme_Construct(&programme, nullptr, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_KSM_Programme_Construct(nullptr, nullptr, kExtension1.data()), ZPR_ERROR_INVALID_PARAMETERS);

    QEL_KSM_Service service;
    std::memset(&service, 0xCC, sizeof service);
    ASSERT_EQ(QEL_KSM_Service_Construct(&service, kExtension1.data()), 0);
    EXPECT_EQ(service.signed_payload_size, 0);
    EXPECT_EQ(std::memcmp(service.cid_extension, kExtension1.data(), 4), 0);
    EXPECT_EQ(QEL_KSM_Service_Construct(&service, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

}  // namespace
