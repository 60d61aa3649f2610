#pragma once
// Log statements of the library in builds with logging. Each source file that logs keeps one
// cached logger, asked of the log manager at its first statement; a statement below the logger's
// level costs one comparison. Failed checks log to the logger named after their source file.

#include "ZprResults.h"

struct ZPR_Logger;

// A source file's logger; taken afresh when the log manager has restarted since it was filled.
struct ZPR_LoggerCache {
    ZPR_Logger* logger;
    ZPR_UInt32 generation;
};

// One statement at `level` to the named logger: nothing when the logger cannot be had or its level
// is above `level`; else the printf-style message is formatted and dispatched.
void ZPR_LogStatement(ZPR_LoggerCache* cache, const char* logger_name, ZPR_Int32 level, const char* file,
                      ZPR_UInt32 line, const char* function, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

inline constexpr ZPR_Int32 ZPR_LOG_CHECK_LEVEL = 500;

constexpr bool ZPR_LogPathNamesFile(const char* path, const char* file) {
    ZPR_Size path_length = 0;
    while (path[path_length] != '\0') ++path_length;
    ZPR_Size file_length = 0;
    while (file[file_length] != '\0') ++file_length;
    if (file_length > path_length) return false;
    const ZPR_Size start = path_length - file_length;
    if (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') return false;
    for (ZPR_Size i = 0; i < file_length; ++i) {
        if (path[start + i] != file[i]) return false;
    }
    return true;
}

// The logger of a library source file whose checks log, or null for every other file.
constexpr const char* ZPR_LogSourceLoggerName(const char* path) {
    struct Entry {
        const char* file;
        const char* logger;
    };
    constexpr Entry kSources[] = {
        {"QelIec62455.cpp", "qel.iec62455"}, {"QelHmac.cpp", "qel.hmac"},
        {"QelAesCbc.cpp", "qel.aescbc"},     {"QelDigest.cpp", "qel.digest"},
        {"QelDescriptors.cpp", "qel.descriptors"},
    };
    for (const Entry& entry : kSources) {
        if (ZPR_LogPathNamesFile(path, entry.file)) return entry.logger;
    }
    return nullptr;
}

#ifdef ZPR_LOGGING_ENABLED
namespace {
// One per source file.
[[maybe_unused]] ZPR_LoggerCache zpr_source_logger_cache_{nullptr, 0};
}  // namespace

// A log statement of this source file at `level`, reporting `function` as its place.
#define ZPR_LOG_STATEMENT(logger_name, level, function, ...) \
    ZPR_LogStatement(&zpr_source_logger_cache_, (logger_name), (level), __FILE__, __LINE__, (function), __VA_ARGS__)

#define ZPR_CHECK_LOG_HOOK(result, expr_text)                                                         \
    do {                                                                                              \
        if constexpr (ZPR_LogSourceLoggerName(__FILE__) != nullptr) {                                 \
            ZPR_LOG_STATEMENT(ZPR_LogSourceLoggerName(__FILE__), ZPR_LOG_CHECK_LEVEL, __func__,       \
                              "ZPR_CHECK failed, result=%d [%s]", static_cast<int>(result), (expr_text)); \
        }                                                                                             \
    } while (0)
#endif
