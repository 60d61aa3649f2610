/*
 * Runs one log statement through its source file's cache. The logger is fetched again when the
 * cache is empty, when the manager has restarted since the cache was filled, or when no manager
 * runs; the level filter comes before any formatting.
 */
#include "ZprLogStatement.h"

#include <cstdarg>

#include "ZprLogManager.h"

void ZPR_LogStatement(ZPR_LoggerCache* cache, const char* logger_name, ZPR_Int32 level, const char* file,
                      ZPR_UInt32 line, const char* function, const char* format, ...) {
    if (cache == nullptr) return;
    if (cache->logger == nullptr || cache->generation != ZPR_LogManager_GetGeneration() ||
        ZPR_LogManager_GetRootLogger() == nullptr) {
        cache->logger = ZPR_LogManager_GetLogger(logger_name);
        cache->generation = ZPR_LogManager_GetGeneration();
        if (cache->logger == nullptr) return;
    }
    // Tested before va_start, so a filtered statement costs no formatting.
    if (level < cache->logger->level) return;
    va_list args;
    va_start(args, format);
    ZPR_Logger_LogV(cache->logger, level, file, line, function, format, args);
    va_end(args);
}
