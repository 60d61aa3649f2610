// Time stamps, sleeping, the pseudo-random integer and environment lookup.

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ZprSystem.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock measures elapsed time and is unaffected by changes to the wall clock.
long long ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The bounds come from the same clock as the stamp: time() may lag it by a tick after each
// second boundary.
std::int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The stamp must lie between two wall-clock readings taken around it. Its nanoseconds must be in
// [0, 1000000000) and a whole number of milliseconds.
TEST(TimeStamp, CarriesWholeMillisecondsOfTheCurrentSecond) {
    const std::int64_t before = WallSeconds();
    ZPR_TimeStamp now{};
    ASSERT_EQ(ZPR_Time_GetNow(&now), ZPR_SUCCESS);
    const std::int64_t after = WallSeconds();
    EXPECT_GE(now.seconds, before);
    EXPECT_LE(now.seconds, after);
    EXPECT_GE(now.nanoseconds, 0);
    EXPECT_LT(now.nanoseconds, 1000000000);
    EXPECT_EQ(now.nanoseconds % 1000000, 0);
}

TEST(Sleep, LastsTheDurationInWholeMilliseconds) {
    struct Case {
        ZPR_TimeStamp duration;
        long long at_least_ms;
        long long below_ms;
    };
    // {0, 999999} is less than one millisecond and sleeps not at all. The upper bounds leave room
    // for a loaded machine.
    const Case cases[] = {{{0, 999999}, 0, 200}, {{0, 120000000}, 120, 1000}, {{1, 0}, 1000, 2000}};
    // Each sleep is timed on the steady clock. {0, 120000000} must take at least 120 ms and {1, 0}
    // at least 1000 ms.
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(ZPR_Time_Sleep(&c.duration), ZPR_SUCCESS);
        const long long elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, c.at_least_ms) << c.duration.seconds << "s " << c.duration.nanoseconds << "ns";
        EXPECT_LT(elapsed, c.below_ms) << c.duration.seconds << "s " << c.duration.nanoseconds << "ns";
    }
}

TEST(SleepUntil, WaitsForAFutureStampAndReturnsAtOnceForAPastOne) {
    ZPR_TimeStamp now{};
    ZPR_Time_GetNow(&now);

    // 1.2 seconds ahead, with the nanoseconds borrowing across the second boundary when needed.
    ZPR_TimeStamp ahead{now.seconds + 1, now.nanoseconds + 200000000};
    // Example: now {100, 900000000} gives {101, 1100000000}, which is carried to {102, 100000000}.
    if (ahead.nanoseconds >= 1000000000) {
        ahead.nanoseconds -= 1000000000;
        ahead.seconds += 1;
    }
    auto start = Clock::now();
    EXPECT_EQ(ZPR_Time_SleepUntil(&ahead), ZPR_SUCCESS);
    long long elapsed = ElapsedMs(start);
    // Timing starts after now was read, so the measured wait can fall short of 1.2 s. The lower
    // bound is therefore 1100 ms.
    EXPECT_GE(elapsed, 1100);
    EXPECT_LT(elapsed, 2200);

    // Five seconds ago, the start of the current second and one millisecond before that: all are
    // at or before now.
    const ZPR_TimeStamp past[] = {{now.seconds - 5, 0}, {now.seconds, 0}, {now.seconds - 1, 999000000}};
    for (const ZPR_TimeStamp& when : past) {
        start = Clock::now();
        EXPECT_EQ(ZPR_Time_SleepUntil(&when), ZPR_SUCCESS);
        EXPECT_LT(ElapsedMs(start), 200) << when.seconds << ":" << when.nanoseconds;
    }
}

// Reseeding with 1234 repeats the same eight values, and 1235 gives a different eight.
TEST(Random, TheSameSeedGivesTheSameSequence) {
    auto draw = [] {
        std::vector<ZPR_Int32> values;
        for (int i = 0; i < 8; ++i) values.push_back(ZPR_Random_GetInteger());
        return values;
    };
    ZPR_Random_SetSeed(1234);
    const auto first = draw();
    ZPR_Random_SetSeed(1234);
    EXPECT_EQ(draw(), first);
    ZPR_Random_SetSeed(1235);
    EXPECT_NE(draw(), first);
}

// Each failed lookup empties the output string, even one that held "stale". A variable set to ""
// is a success with length 0, and any other value is returned as it stands.
TEST(Environment, VariablesSetEmptyAndUnset) {
    const char* name = "QEL_LOGGING_TEST_VARIABLE";
    ZPR_String value = ZPR_String_Create("stale");

    unsetenv(name);
    EXPECT_EQ(ZPR_Environment_GetVariable(name, &value), ZPR_ERROR_NO_SUCH_ITEM);
    EXPECT_EQ(ZPR_String_GetLength(&value), 0u);

    setenv(name, "", 1);
    EXPECT_EQ(ZPR_Environment_GetVariable(name, &value), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_String_GetLength(&value), 0u);

    setenv(name, "plist:a=b|file:x", 1);
    EXPECT_EQ(ZPR_Environment_GetVariable(name, &value), ZPR_SUCCESS);
    EXPECT_STREQ(ZPR_String_GetText(&value), "plist:a=b|file:x");

    // A name the platform cannot look up is a failed lookup, not an unset variable.
    EXPECT_EQ(ZPR_Environment_GetVariable("A=B", &value), ZPR_FAILURE);
    // This failed lookup also leaves the string empty.
    EXPECT_EQ(ZPR_String_GetLength(&value), 0u);

    unsetenv(name);
    ZPR_String_Destruct(&value);
}

// PrintToDebuggerAndConsole takes plain text rather than a format, so "%d\n" comes out literally.
TEST(Console, PrintsTheTextUnchangedToStandardOutput) {
    testing::internal::CaptureStdout();
    ZPR_PrintToConsole("100% plain\r\n");
    ZPR_PrintToDebuggerAndConsole("%d\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "100% plain\r\n%d\n");
    EXPECT_EQ(ZPR_NotSupportedStub(), ZPR_ERROR_NOT_SUPPORTED);
}

}  // namespace
