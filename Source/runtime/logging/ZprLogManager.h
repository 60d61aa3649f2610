#pragma once
// Named loggers in a dotted hierarchy under an unnamed root, and the process-wide log manager
// that reads the configuration at the first request and shuts down at process exit.

#include <cstdarg>

#include "ZprLogConfig.h"
#include "ZprLogHandlers.h"
#include "ZprString.h"

struct ZPR_LogHandlerNode {
    ZPR_LogHandler handler;
    ZPR_LogHandlerNode* next;
};

struct ZPR_Logger {
    ZPR_String name;  // empty for the root
    ZPR_LogLevel level;
    int level_inherited;
    int forward;
    ZPR_Logger* parent;
    ZPR_LogHandlerNode* handlers;  // newest first; owned
};

// The logger of a dotted name, created (with any configured ancestors) at the first request;
// null only when memory runs out. Starts the manager when needed.
ZPR_Logger* ZPR_LogManager_GetLogger(const char* name);
ZPR_Result ZPR_LogManager_Init();
// -10004 when the manager is not running.
ZPR_Result ZPR_LogManager_Terminate();
void ZPR_LogManager_TerminateAtExit();
ZPR_Logger* ZPR_LogManager_FindLogger(const char* name);
ZPR_Result ZPR_LogManager_SetContext(void* first, void* second);
// The root logger while the manager runs, else null.
ZPR_Logger* ZPR_LogManager_GetRootLogger();
// Changes every time the manager terminates, so cached loggers can tell they have gone.
ZPR_UInt32 ZPR_LogManager_GetGeneration();

ZPR_Logger* ZPR_Logger_Create(const char* name);
ZPR_Result ZPR_Logger_Configure(ZPR_Logger* logger);
ZPR_Result ZPR_Logger_SetParent(ZPR_Logger* parent, ZPR_Logger* logger);
ZPR_Result ZPR_Logger_AddHandler(ZPR_Logger* logger, const ZPR_LogHandler* handler);
ZPR_Result ZPR_Logger_Destroy(ZPR_Logger* logger);
// Formats the message printf-style and hands the record to the logger's handlers and, while
// forwarding is on, to its ancestors'. Records below the logger's level are dropped at once.
ZPR_Result ZPR_Logger_Log(ZPR_Logger* logger, ZPR_LogLevel level, const char* file, ZPR_UInt32 line,
                          const char* function, const char* format, ...) __attribute__((format(printf, 6, 7)));
ZPR_Result ZPR_Logger_LogV(ZPR_Logger* logger, ZPR_LogLevel level, const char* file, ZPR_UInt32 line,
                           const char* function, const char* format, va_list args);
