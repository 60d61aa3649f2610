/*
 * Checks HMAC-SHA1 two ways: through the one-shot call, using the RFC 2202 cases, and through the
 * Create/Update/Final object. Further tests show that a key is digested only when it is longer
 * than the 64-byte block, that empty data gives a fixed value, that each bad argument is refused
 * the same way by both entry points, and that Create reports every failed allocation and leaves a
 * null handle.
 */
#include "QelHmac.h"

#include <gtest/gtest.h>

#include "AllocationProbe.h"
#include "CryptoTestSupport.h"

namespace {

Bytes HmacSha1(const Bytes& key, const Bytes& data) {
    Bytes out(QEL_SHA1_DIGEST_SIZE);
    // The result code is checked in place, and the output is returned even when it fails, so a
    // wrong code and a wrong MAC show up as separate failures.
    EXPECT_EQ(QEL_ComputeHmac(QEL_DIGEST_SHA1, key.data(), static_cast<ZPR_Size>(key.size()), data.data(),
                              static_cast<ZPR_Size>(data.size()), out.data()),
              0);
    return out;
}

struct Rfc2202Case {
    int number;
    Bytes key;
    Bytes data;
    const char* mac;
};

TEST(Hmac, Rfc2202Sha1Cases) {
    const Rfc2202Case cases[] = {
        {1, Bytes(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {2, Text("Jefe"), Text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {3, Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {4, Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {5, Bytes(20, 0x0c), Text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {6, Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {7, Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(HmacSha1(c.key, c.data), Hex(c.mac));

        // The same through the object, with the data fed in two pieces.
        QEL_Hmac* hmac = nullptr;
        ASSERT_EQ(QEL_Hmac_Create(QEL_DIGEST_SHA1, c.key.data(), ZPR_Size(c.key.size()), &hmac), 0);
        // The split point is rounded down, so odd lengths put the extra byte in the second piece;
        // 50 bytes splits as 25 and 25, and 55 as 27 and 28.
        const ZPR_Size half = ZPR_Size(c.data.size() / 2);
        EXPECT_EQ(QEL_Hmac_Update(hmac, c.data.data(), half), 0);
        EXPECT_EQ(QEL_Hmac_Update(hmac, c.data.data() + half, ZPR_Size(c.data.size()) - half), 0);
        Bytes out(20);
        EXPECT_EQ(QEL_Hmac_Final(hmac, out.data()), 0);
        EXPECT_EQ(out, Hex(c.mac));
        QEL_Hmac_Destroy(hmac);
    }
}

// A key of exactly one block is used as it is; one byte more and it is replaced by its digest.
TEST(Hmac, KeyHashedOnlyWhenLongerThanABlock) {
    std::mt19937 rng(3);
    const Bytes data = Text("message");
    // 64 equals the SHA-1 block size; 65 and 100 exceed it.
    for (std::size_t size : {64u, 65u, 100u}) {
        SCOPED_TRACE(size);
        const Bytes key = RandomBytes(rng, size);
        Bytes hashed_key(20);
        // The key's own digest is computed separately, as the key HMAC would use in its place if
        // the key were replaced.
        ASSERT_EQ(QEL_ComputeDigest(QEL_DIGEST_SHA1, key.data(), ZPR_Size(size), hashed_key.data()), 0);
        // For longer keys, the key and its digest must give the same MAC. For the 64-byte key they
        // must differ, showing that a key of exactly one block is not digested.
        if (size > 64) {
            EXPECT_EQ(HmacSha1(key, data), HmacSha1(hashed_key, data));
        } else {
            EXPECT_NE(HmacSha1(key, data), HmacSha1(hashed_key, data));
        }
    }
    // Independent value for a 64-byte key (python3 hmac module).
    Bytes key64(64);
    for (std::size_t i = 0; i < 64; ++i) key64[i] = static_cast<std::uint8_t>(i);
    // The comparison above only shows that the 64-byte key is not digested, so this fixed value
    // also checks the result itself.
    EXPECT_EQ(HmacSha1(key64, data), Hex("437e7c82521bb99a2bebd62addf020eadacac8be"));
}

TEST(Hmac, EmptyDataIsValid) {
    // {} is an empty vector whose data() may be null; with size 0 this must still succeed.
    EXPECT_EQ(HmacSha1(Text("key"), {}), Hex("f42bb0eeb018ebbd4597ae7213711ec60760843f"));
}

TEST(Hmac, RefusedArguments) {
    const Bytes key = Text("key");
    struct Case {
        const char* what;
        ZPR_UInt32 algorithm;
        const ZPR_UInt8* key;
        ZPR_Size key_size;
        ZPR_Result expected;
    };
    // Each row must be refused with the same code by both Create and the one-shot call.
    const Case cases[] = {
        {"null key", QEL_DIGEST_SHA1, nullptr, 3, ZPR_ERROR_INVALID_PARAMETERS},
        {"empty key", QEL_DIGEST_SHA1, key.data(), 0, ZPR_ERROR_INVALID_PARAMETERS},
        {"unknown algorithm", 1, key.data(), 3, ZPR_ERROR_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Non-null preset, never dereferenced, to show that a refused Create writes null.
        QEL_Hmac* hmac = reinterpret_cast<QEL_Hmac*>(0x1);
        EXPECT_EQ(QEL_Hmac_Create(c.algorithm, c.key, c.key_size, &hmac), c.expected);
        EXPECT_EQ(hmac, nullptr);
        Bytes out(20);
        // The 3 bytes of the key double as the message; only the key and algorithm arguments vary
        // between rows.
        EXPECT_EQ(QEL_ComputeHmac(c.algorithm, c.key, c.key_size, key.data(), 3, out.data()), c.expected);
    }
    EXPECT_EQ(QEL_Hmac_Create(QEL_DIGEST_SHA1, key.data(), 3, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

// Each of the allocations Create makes may fail: the result is -10000, nothing leaks (checked by
// the sanitizer build) and the out-parameter is null.
TEST(Hmac, CreateWithoutMemoryLeavesNull) {
    // An 80-byte key is longer than the block, so Create also takes the path that digests the key.
    const Bytes key(80, 0x11);
    int allocations = 0;
    {
        // The first pass only counts how many allocations a successful Create makes with this key.
        allocation_probe::Scope probe;
        QEL_Hmac* hmac = nullptr;
        ASSERT_EQ(QEL_Hmac_Create(QEL_DIGEST_SHA1, key.data(), 80, &hmac), 0);
        // Finish comes before Destroy, so only Create's allocations are in the count.
        allocations = probe.Finish();
        QEL_Hmac_Destroy(hmac);
    }
    // With zero allocations the loop below would test nothing, so that case fails here.
    ASSERT_GT(allocations, 0);
    // Each allocation is failed in turn; if Create makes 3, the loop fails the 1st, then the 2nd,
    // then the 3rd.
    for (int fail_at = 1; fail_at <= allocations; ++fail_at) {
        SCOPED_TRACE(fail_at);
        QEL_Hmac* hmac = reinterpret_cast<QEL_Hmac*>(0x1);
        // The probe lives inside the loop body, so each iteration restarts the count, and leaving
        // the iteration stops it.
        allocation_probe::Scope probe(fail_at);
        EXPECT_EQ(QEL_Hmac_Create(QEL_DIGEST_SHA1, key.data(), 80, &hmac), ZPR_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(hmac, nullptr);
    }
}

}  // namespace
