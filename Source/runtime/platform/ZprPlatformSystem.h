#pragma once
// Clock, sleep, environment and console services of the platform, as the logging layer needs them.

#include "ZprResults.h"

// The current time: seconds since 1970-01-01 00:00 UTC and the milliseconds within that second.
void ZPR_PlatformSystem_GetTime(ZPR_Int64* seconds, ZPR_UInt32* milliseconds);

// Sleeps at least `milliseconds`, resuming after interruptions.
void ZPR_PlatformSystem_Sleep(ZPR_UInt32 milliseconds);

// The value of an environment variable, valid until the environment changes. -10003 for a null
// or empty name or one holding '=', -10012 when the variable is not set.
ZPR_Result ZPR_PlatformSystem_GetEnvironment(const char* name, const char** value);

// Writes the text as it stands to standard output and flushes it.
void ZPR_PlatformSystem_WriteStandardOutput(const char* text);

// Writes the text to standard output only when that takes it without waiting (a pipe with room,
// a terminal, a file); false when it would have to wait, and nothing is written then. Meant for
// short texts, which a pipe with room takes whole.
bool ZPR_PlatformSystem_TryWriteStandardOutput(const char* text);

// The debugger output channel. There is none here, so the text goes nowhere; callers write the
// standard-output copy themselves.
void ZPR_PlatformSystem_WriteDebuggerOutput(const char* text);
