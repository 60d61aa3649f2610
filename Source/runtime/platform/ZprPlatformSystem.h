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

enum class ZPR_StandardStream { kOutput, kError };
// Writes the text to standard output or error only when that takes it within `wait_ms`
// milliseconds (0: without waiting), as a pipe with room, a terminal or a file does; false when it
// would have to wait longer, and nothing is written then. Meant for short texts, which a pipe with
// room takes whole; of a longer one, what the stream cannot take at once is lost.
bool ZPR_PlatformSystem_TryWriteStandardStream(ZPR_StandardStream stream, const char* text, ZPR_Int32 wait_ms);

// The debugger output channel. There is none here, so the text goes nowhere; callers write the
// standard-output copy themselves.
void ZPR_PlatformSystem_WriteDebuggerOutput(const char* text);
