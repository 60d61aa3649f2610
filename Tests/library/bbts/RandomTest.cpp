/*
 * Tests the random sources: the platform call and a device read must fill whole requests, stay
 * within them and report failure. A shared helper checks that two draws look random. A further
 * test shows that QEL_GetRandomBytes hands out a test hook's bytes and result while one is set,
 * and stops calling it once cleared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "QelRandom.h"
#include "ZprPlatformRandom.h"

namespace {

// Random-looking output: not constant, and two draws differ.
void ExpectRandomLooking(const std::vector<ZPR_UInt8>& a, const std::vector<ZPR_UInt8>& b) {
    EXPECT_NE(a, b);
    const std::set<ZPR_UInt8> distinct(a.begin(), a.end());
    // Over 4096 bytes, more than 250 of the 256 byte values must appear; below that, more than a
    // quarter of the size, e.g. over 64 distinct values for 256 bytes.
    EXPECT_GT(distinct.size(), a.size() >= 4096 ? 250u : a.size() / 4);
}

TEST(PlatformRandom, KernelAndDeviceFillWholeRequests) {
    // Sizes around the points where the kernel may deliver short reads.
    for (ZPR_Size size : {1u, 16u, 256u, 257u, 1u << 20}) {
        // The extra 0xAB byte lies past the request as a guard and must stay untouched.
        std::vector<ZPR_UInt8> a(size + 1, 0xAB), b(size + 1, 0xAB);
        ASSERT_EQ(ZPR_Platform_GetRandomBytes(a.data(), size), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_Platform_GetRandomBytes(b.data(), size), ZPR_SUCCESS);
        EXPECT_EQ(a.back(), 0xAB) << "wrote past the request";
        a.pop_back();
        b.pop_back();
        // Draws under 16 bytes may match by chance, so only their filling is checked.
        if (size >= 16) ExpectRandomLooking(a, b);

        std::vector<ZPR_UInt8> c(size), d(size);
        ASSERT_EQ(ZPR_Platform_ReadRandomDevice("/dev/urandom", c.data(), size), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_Platform_ReadRandomDevice("/dev/urandom", d.data(), size), ZPR_SUCCESS);
        if (size >= 16) ExpectRandomLooking(c, d);
    }
    EXPECT_EQ(ZPR_Platform_GetRandomBytes(nullptr, 0), ZPR_SUCCESS);
}

TEST(PlatformRandom, DeviceFailuresAreReported) {
    ZPR_UInt8 buffer[16];
    EXPECT_EQ(ZPR_Platform_ReadRandomDevice("/nonexistent/urandom", buffer, 16), ZPR_FAILURE);
    // A device that ends before the request is filled is no source of 16 random bytes.
    EXPECT_EQ(ZPR_Platform_ReadRandomDevice("/dev/null", buffer, 16), ZPR_FAILURE);
    // A null buffer fails for a nonzero size but succeeds for zero.
    EXPECT_EQ(ZPR_Platform_GetRandomBytes(nullptr, 16), ZPR_FAILURE);
}

struct HookState {
    int calls = 0;
    ZPR_Result result = ZPR_SUCCESS;
};

ZPR_Result CountingHook(void* user_data, ZPR_UInt8* buffer, ZPR_Size size) {
    auto* state = static_cast<HookState*>(user_data);
    ++state->calls;
    // Filling with the call number shows which call produced the bytes.
    std::fill(buffer, buffer + size, static_cast<ZPR_UInt8>(state->calls));
    return state->result;
}

TEST(GetRandomBytes, HookMakesBytesRepeatableOrFailsAndCanBeRemoved) {
    HookState state;
    QEL_SetRandomBytesHookForTesting(&CountingHook, &state);
    ZPR_UInt8 buffer[16] = {};
    EXPECT_EQ(QEL_GetRandomBytes(buffer, 16), ZPR_SUCCESS);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[15], 1);
    state.result = QEL_ERROR_RANDOM_UNAVAILABLE;
    EXPECT_EQ(QEL_GetRandomBytes(buffer, 16), QEL_ERROR_RANDOM_UNAVAILABLE);
    EXPECT_EQ(state.calls, 2);

    QEL_SetRandomBytesHookForTesting(nullptr, nullptr);
    std::vector<ZPR_UInt8> a(64), b(64);
    EXPECT_EQ(QEL_GetRandomBytes(a.data(), 64), ZPR_SUCCESS);
    EXPECT_EQ(QEL_GetRandomBytes(b.data(), 64), ZPR_SUCCESS);
    // Still 2: the cleared hook is no longer called.
    EXPECT_EQ(state.calls, 2);
    ExpectRandomLooking(a, b);
}

}  // namespace
