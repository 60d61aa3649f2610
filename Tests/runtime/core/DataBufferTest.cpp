/*
 * Exercises the byte buffer API: creation with a reserved capacity, the capacity growth rules of
 * append, reserve, set-data and set-size, caller-supplied memory that must never grow or be freed,
 * and equality and cloning. Each test holds its buffers in a scope-bound holder, so they are
 * destroyed even when a fatal assertion ends the test early. Data size and capacity are reported
 * separately, and the tests check both.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "ZprDataBuffer.h"

namespace {

// Owns a data buffer for one test.
struct Buffer {
    explicit Buffer(ZPR_Size reserved) { EXPECT_EQ(ZPR_DataBuffer_Create(reserved, &b), ZPR_SUCCESS); }
    ~Buffer() {
        if (b) ZPR_DataBuffer_Destroy(b);
    }
    ZPR_DataBuffer* b = nullptr;
};

// Byte i is seed + 7i truncated to 8 bits, for example 1, 8, 15 for seed 1. Because 7 is odd, the
// values repeat only every 256 bytes, so a copy shifted by even one byte fails memcmp.
std::vector<ZPR_UInt8> Pattern(std::size_t n, ZPR_UInt8 seed = 1) {
    std::vector<ZPR_UInt8> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<ZPR_UInt8>(seed + i * 7);
    return v;
}

TEST(DataBuffer, CreateWithNothingReservedHasNoMemoryAndFirstAppendAddsSlack) {
    Buffer buf(0);
    EXPECT_EQ(ZPR_DataBuffer_GetData(buf.b), nullptr);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), 0u);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 0u);
    auto data = Pattern(10);
    ASSERT_EQ(ZPR_DataBuffer_AppendData(buf.b, data.data(), 10), ZPR_SUCCESS);
    // Appending 10 bytes to an empty buffer gives a capacity of 266, which is the 10 needed plus
    // 256 of slack. The second append of 10 fits in that slack, so the capacity does not move.
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 266u);
    ASSERT_EQ(ZPR_DataBuffer_AppendData(buf.b, data.data(), 10), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 266u);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), 20u);
    EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(buf.b) + 10, data.data(), 10), 0);
}

TEST(DataBuffer, CreateRefusesMoreThanTwoGigabytes) {
    // The out pointer is preset to a non-null value, so the check below proves that a refused
    // create writes null rather than leaving it untouched.
    ZPR_DataBuffer* b = reinterpret_cast<ZPR_DataBuffer*>(0x1);
    EXPECT_EQ(ZPR_DataBuffer_Create(0x80000001u, &b), ZPR_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(b, nullptr);
}

TEST(DataBuffer, ReserveGrowthRule) {
    struct Case {
        ZPR_Size capacity, reserve, expected;
    };
    // The expected values follow one rule. A request at or under the capacity changes nothing (80
    // with 50 or 80). Otherwise the capacity doubles when that is enough (80 becomes 160 for 100),
    // and when it is not, the request plus 256 is taken (200 gives 456, and 1 on an empty buffer
    // gives 257).
    const Case cases[] = {{80, 100, 160}, {80, 200, 456}, {80, 50, 80}, {80, 80, 80}, {0, 1, 257}};
    for (const Case& c : cases) {
        Buffer buf(c.capacity);
        auto data = Pattern(c.capacity);
        if (c.capacity) {
            ASSERT_EQ(ZPR_DataBuffer_SetData(buf.b, data.data(), c.capacity), ZPR_SUCCESS);
        }
        ASSERT_EQ(ZPR_DataBuffer_Reserve(buf.b, c.reserve), ZPR_SUCCESS);
        EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), c.expected) << c.capacity << " -> " << c.reserve;
        EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), c.capacity);
        if (c.capacity) {
            EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(buf.b), data.data(), c.capacity), 0);
        }
    }
}

TEST(DataBuffer, SetDataSizeAndSetDataGrowToExactlyTheSize) {
    Buffer buf(100);
    auto data = Pattern(100);
    ASSERT_EQ(ZPR_DataBuffer_SetData(buf.b, data.data(), 100), ZPR_SUCCESS);
    // Unlike Reserve and Append, growing through SetDataSize or SetData takes exactly the asked
    // size with no slack, and keeps the existing bytes at the front.
    ASSERT_EQ(ZPR_DataBuffer_SetDataSize(buf.b, 300), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 300u);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), 300u);
    EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(buf.b), data.data(), 100), 0);

    auto big = Pattern(500, 3);
    ASSERT_EQ(ZPR_DataBuffer_SetData(buf.b, big.data(), 500), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 500u);
    EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(buf.b), big.data(), 500), 0);
    // Shrinking the data keeps the capacity.
    ASSERT_EQ(ZPR_DataBuffer_SetData(buf.b, data.data(), 10), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 500u);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), 10u);
}

TEST(DataBuffer, SetBufferSizeRules) {
    Buffer buf(64);
    auto data = Pattern(40);
    ASSERT_EQ(ZPR_DataBuffer_SetData(buf.b, data.data(), 40), ZPR_SUCCESS);
    // Capacity may not drop below the 40 bytes held, so 39 is refused and the buffer keeps its 64.
    // A request for 40 is accepted and trims it exactly.
    EXPECT_EQ(ZPR_DataBuffer_SetBufferSize(buf.b, 39), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 64u);
    ASSERT_EQ(ZPR_DataBuffer_SetBufferSize(buf.b, 40), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 40u);
    EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(buf.b), data.data(), 40), 0);

    Buffer empty(16);
    ASSERT_EQ(ZPR_DataBuffer_SetBufferSize(empty.b, 0), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetData(empty.b), nullptr);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(empty.b), 0u);
}

TEST(DataBuffer, CallerMemoryWorksInPlaceAndRefusesGrowth) {
    // The caller's block is one byte larger than the 188 handed over. That last byte stays 0xEE
    // and shows that no call wrote past the given range.
    std::array<ZPR_UInt8, 189> caller{};
    caller.fill(0xEE);
    Buffer buf(32);
    ASSERT_EQ(ZPR_DataBuffer_SetBuffer(buf.b, caller.data(), 188), ZPR_SUCCESS);
    EXPECT_EQ(buf.b->owns_memory, 0);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), 0u);

    auto data = Pattern(189);
    ASSERT_EQ(ZPR_DataBuffer_SetData(buf.b, data.data(), 188), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetData(buf.b), caller.data());
    EXPECT_EQ(std::memcmp(caller.data(), data.data(), 188), 0);

    // Asking SetData for more than the block gives a size error. Append, Reserve, SetDataSize and
    // SetBufferSize are refused as not supported when they would change the capacity, in the last
    // case even downward.
    EXPECT_EQ(ZPR_DataBuffer_SetData(buf.b, data.data(), 189), ZPR_ERROR_EXTERNAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZPR_DataBuffer_AppendData(buf.b, data.data(), 1), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ZPR_DataBuffer_Reserve(buf.b, 189), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ZPR_DataBuffer_SetDataSize(buf.b, 189), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ZPR_DataBuffer_SetBufferSize(buf.b, 100), ZPR_ERROR_NOT_SUPPORTED);
    // Every refusal left the buffer as it was.
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), 188u);
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buf.b), 188u);
    EXPECT_EQ(caller[188], 0xEE);

    // Shrinking the data size inside the caller's block is allowed. Then 100 plus 88 fills the 188
    // bytes exactly, so the append works in place.
    ASSERT_EQ(ZPR_DataBuffer_SetDataSize(buf.b, 100), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_DataBuffer_AppendData(buf.b, data.data(), 88), ZPR_SUCCESS);
    EXPECT_EQ(std::memcmp(caller.data() + 100, data.data(), 88), 0);

    ZPR_DataBuffer_Destroy(buf.b);  // must leave the caller's block alone (ASan would see a bad free)
    buf.b = nullptr;
    EXPECT_EQ(caller[0], data[0]);
}

TEST(DataBuffer, AppendOfItsOwnBytesSurvivesGrowth) {
    Buffer buf(0);
    auto data = Pattern(20);
    ASSERT_EQ(ZPR_DataBuffer_AppendData(buf.b, data.data(), 20), ZPR_SUCCESS);
    // Trimming the capacity to the 20 bytes held forces the next append to grow the block, while
    // its source points into that same block. The test requires the appended copy to come out
    // right anyway.
    ASSERT_EQ(ZPR_DataBuffer_SetBufferSize(buf.b, 20), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_DataBuffer_AppendData(buf.b, ZPR_DataBuffer_GetData(buf.b), 20), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_DataBuffer_GetDataSize(buf.b), 40u);
    EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(buf.b) + 20, data.data(), 20), 0);
}

TEST(DataBuffer, EqualsAndClone) {
    Buffer a(0), b(50);
    EXPECT_EQ(ZPR_DataBuffer_Equals(nullptr, nullptr), 1);
    EXPECT_EQ(ZPR_DataBuffer_Equals(a.b, b.b), 1);
    EXPECT_EQ(ZPR_DataBuffer_Equals(nullptr, a.b), 0);
    EXPECT_EQ(ZPR_DataBuffer_Equals(a.b, nullptr), 0);

    auto data = Pattern(30);
    ASSERT_EQ(ZPR_DataBuffer_SetData(a.b, data.data(), 30), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_Equals(a.b, b.b), 0);
    ZPR_DataBuffer* clone = nullptr;
    ASSERT_EQ(ZPR_DataBuffer_Clone(a.b, &clone), ZPR_SUCCESS);
    EXPECT_EQ(clone->owns_memory, 1);
    // The clone owns its memory and is sized to the 30 data bytes only, because SetData on the
    // empty source took exactly 30.
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(clone), 30u);
    EXPECT_EQ(ZPR_DataBuffer_Equals(a.b, clone), 1);
    // Flipping one bit in the clone's last byte makes it differ from the source, which shows the
    // two do not share storage.
    ZPR_DataBuffer_GetWritableData(clone)[29] ^= 1;
    EXPECT_EQ(ZPR_DataBuffer_Equals(a.b, clone), 0);
    ZPR_DataBuffer_Destroy(clone);

    ZPR_DataBuffer* empty_clone = nullptr;
    ASSERT_EQ(ZPR_DataBuffer_Clone(b.b, &empty_clone), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetData(empty_clone), nullptr);
    ZPR_DataBuffer_Destroy(empty_clone);
}

}  // namespace
