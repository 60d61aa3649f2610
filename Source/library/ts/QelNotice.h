#pragma once
// Notices the library gives its user about the input while it runs: damaged regions skipped,
// tables ignored, programmes left in the clear. The library never prints; a program that wants
// them sets a sink (the tools print them on standard error). Without a sink they go nowhere.
// One sink serves the whole process.

#include "ZprObject.h"

using QEL_NoticeSink = void (*)(void* context, const char* text);

// Replaces the sink (null for none) and its context.
void QEL_Notice_SetSink(QEL_NoticeSink sink, void* context);
// Formats one notice (a whole line, ending with '\n') and hands it to the sink, if any.
void QEL_Notice_Post(const char* format, ...) __attribute__((format(printf, 1, 2)));
