/*
 * Wraps the platform's clock, sleep, environment and output calls in functions that return result
 * codes. Every sleep goes through a millisecond helper that splits long waits. The random
 * generator is seeded from the clock on first use unless a seed was set.
 */
#include "ZprSystem.h"

#include <cstdlib>

#include "ZprPlatformSystem.h"

namespace {

// Set by any seeding, explicit or automatic; only ZPR_Random_GetInteger reads it.
bool g_random_seeded = false;

// Whole milliseconds, truncating: 2 s and 999999 ns give 2000 ms.
ZPR_Int64 ToMilliseconds(ZPR_Int64 seconds, ZPR_Int64 nanoseconds) { return seconds * 1000 + nanoseconds / 1000000; }

void SleepMilliseconds(ZPR_Int64 milliseconds) {
    if (milliseconds <= 0) return;
    // The platform sleep takes a 32-bit count, so a wait of 3000000000 ms runs as 2147483647 ms
    // and then 852516353 ms.
    constexpr ZPR_Int64 kMaxStep = 0x7FFFFFFF;
    while (milliseconds > 0) {
        const ZPR_Int64 step = milliseconds > kMaxStep ? kMaxStep : milliseconds;
        ZPR_PlatformSystem_Sleep(static_cast<ZPR_UInt32>(step));
        milliseconds -= step;
    }
}

}  // namespace

ZPR_Result ZPR_Time_GetNow(ZPR_TimeStamp* now) {
    if (now == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_Int64 seconds = 0;
    ZPR_UInt32 milliseconds = 0;
    ZPR_PlatformSystem_GetTime(&seconds, &milliseconds);
    // Only the low 32 bits of the platform seconds are kept; 250 ms becomes 250000000 ns.
    now->seconds = static_cast<ZPR_Int32>(static_cast<ZPR_UInt32>(seconds));
    now->nanoseconds = static_cast<ZPR_Int32>(milliseconds * 1000000u);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Time_Sleep(const ZPR_TimeStamp* duration) {
    if (duration == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    SleepMilliseconds(ToMilliseconds(duration->seconds, duration->nanoseconds));
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Time_SleepUntil(const ZPR_TimeStamp* when) {
    if (when == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_TimeStamp now{};
    ZPR_Time_GetNow(&now);
    ZPR_Int64 seconds = static_cast<ZPR_Int64>(when->seconds) - now.seconds;
    ZPR_Int64 nanoseconds = static_cast<ZPR_Int64>(when->nanoseconds) - now.nanoseconds;
    // Borrow a second: a target of 10 s 100000000 ns with now at 9 s 900000000 ns gives 0 s
    // 200000000 ns, a 200 ms sleep.
    if (nanoseconds < 0) {
        nanoseconds += 1000000000;
        seconds -= 1;
    }
    // A negative second count after the borrow means the moment has already passed.
    if (seconds < 0) return ZPR_SUCCESS;
    SleepMilliseconds(ToMilliseconds(seconds, nanoseconds));
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Random_SetSeed(ZPR_UInt32 seed) {
    std::srand(seed);
    g_random_seeded = true;
    return ZPR_SUCCESS;
}

ZPR_Int32 ZPR_Random_GetInteger() {
    if (!g_random_seeded) {
        ZPR_TimeStamp now{};
        ZPR_Time_GetNow(&now);
        ZPR_Random_SetSeed(static_cast<ZPR_UInt32>(now.nanoseconds));
    }
    return std::rand();
}

ZPR_Result ZPR_Environment_GetVariable(const char* name, ZPR_String* value) {
    if (value == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Emptied first so that every failure leaves the string empty; only a missing variable keeps
    // its own code.
    ZPR_String_Destruct(value);
    const char* found = nullptr;
    const ZPR_Result result = ZPR_PlatformSystem_GetEnvironment(name, &found);
    if (result == ZPR_ERROR_NO_SUCH_ITEM) return result;
    if (result != ZPR_SUCCESS) return ZPR_FAILURE;
    if (ZPR_String_Assign(value, found) != ZPR_SUCCESS) return ZPR_FAILURE;
    return ZPR_SUCCESS;
}

void ZPR_PrintToConsole(const char* text) { ZPR_PlatformSystem_WriteStandardOutput(text != nullptr ? text : ""); }

void ZPR_PrintToDebuggerAndConsole(const char* text) {
    ZPR_PlatformSystem_WriteDebuggerOutput(text != nullptr ? text : "");
    ZPR_PrintToConsole(text);
}

ZPR_Result ZPR_NotSupportedStub() { return ZPR_ERROR_NOT_SUPPORTED; }
