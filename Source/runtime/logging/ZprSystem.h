#pragma once
// Small system services under the logging layer: time stamps, sleeping, a pseudo-random integer,
// environment lookup and console output.

#include "ZprResults.h"
#include "ZprString.h"

// Seconds since 1970-01-01 00:00 UTC and nanoseconds (0..999999999). Taken from the clock it
// carries whole milliseconds; it also serves as a duration.
struct ZPR_TimeStamp {
    ZPR_Int32 seconds;
    ZPR_Int32 nanoseconds;
};

ZPR_Result ZPR_Time_GetNow(ZPR_TimeStamp* now);
// Sleeps seconds * 1000 + nanoseconds / 1000000 milliseconds.
ZPR_Result ZPR_Time_Sleep(const ZPR_TimeStamp* duration);
// Sleeps until the time stamp when it lies in the future; returns at once otherwise.
ZPR_Result ZPR_Time_SleepUntil(const ZPR_TimeStamp* when);

ZPR_Result ZPR_Random_SetSeed(ZPR_UInt32 seed);
// The generator's next value; seeds it from the clock first when nobody has.
ZPR_Int32 ZPR_Random_GetInteger();

// Empties `value`, then copies the variable into it: 0, -10012 when it is not set, -1 when the
// lookup fails (or the copy cannot be made).
ZPR_Result ZPR_Environment_GetVariable(const char* name, ZPR_String* value);

// The text unchanged to standard output.
void ZPR_PrintToConsole(const char* text);
// The text to the debugger output, then to standard output.
void ZPR_PrintToDebuggerAndConsole(const char* text);

ZPR_Result ZPR_NotSupportedStub();
