#pragma once
// Log levels, the log record handed to handlers, and the logging configuration: a process-wide
// store of properties filled from the sources named by the environment variable.

#include "ZprResults.h"
#include "ZprString.h"
#include "ZprSystem.h"

// Larger is more severe; a logger emits records whose level is at least its own.
using ZPR_LogLevel = ZPR_Int32;

inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_ALL = 0;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_FINEST = 100;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_FINER = 200;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_FINE = 300;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_INFO = 400;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_WARNING = 500;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_SEVERE = 600;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_FATAL = 700;
inline constexpr ZPR_LogLevel ZPR_LOG_LEVEL_OFF = 0x7FFF;

inline constexpr const char* ZPR_LOG_CONFIG_ENV = "BRENOX_LOG_CONFIG";
inline constexpr const char* ZPR_LOG_CONFIG_DEFAULT_SOURCE = "file:brenox-logging.properties";

// One message as the handlers see it; the texts belong to the logger for the call's duration.
struct ZPR_LogRecord {
    const char* logger_name;  // "" for the root logger
    ZPR_LogLevel level;
    const char* message;
    ZPR_TimeStamp time_stamp;
    const char* source_file;  // may be null
    ZPR_UInt32 source_line;
    const char* source_function;  // may be null
};

// Exact, case-sensitive level names ("ALL" included); -1 for any other text.
ZPR_LogLevel ZPR_LogLevel_FromName(const char* name);
// The name of a named level ("OFF" included); "" for any other value, ALL's 0 among them.
const char* ZPR_LogLevel_GetName(ZPR_LogLevel level);
// ANSI colour digits of a named level below OFF, or null.
const char* ZPR_LogLevel_GetAnsiColor(ZPR_LogLevel level);

// "true", "yes", "on" in any case, or exactly "1".
int ZPR_LogConfig_IsTrue(const char* value);
// "false", "no", "off" in any case, or exactly "0".
int ZPR_LogConfig_IsFalse(const char* value);

// The value of the key prefix + suffix (either may be null), or null when the key is not set.
const char* ZPR_LogConfig_GetValue(const char* prefix, const char* suffix);
// Replaces the value of an existing key or appends the pair; -10000 when it cannot be stored.
ZPR_Result ZPR_LogConfig_SetValue(const char* key, const char* value);
void ZPR_LogConfig_Clear();
// Properties over exactly `size` bytes: lines end at LF, CR and ';'; a line starting with '#' is
// a comment; key=value around the first '=', both trimmed; other lines are ignored.
ZPR_Result ZPR_LogConfig_ParseText(const char* text, ZPR_Size size);
ZPR_Result ZPR_LogConfig_ParseFile(const char* name);
// "file:<name>" (a file that cannot be loaded is skipped) or "plist:<text>"; -10008 otherwise.
ZPR_Result ZPR_LogConfig_ParseSource(const char* source);
// Presets the root's console handler, then applies every source of the environment variable
// (or of the default source when it is not set), '|'-separated, in order.
ZPR_Result ZPR_LogConfig_ReadSources();
// Whether the name followed by ".level", ".handlers" or ".forward" is a key.
int ZPR_LogConfig_HasLoggerKeys(const char* logger_name);
