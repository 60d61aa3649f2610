#pragma once
// Log statements of the Marlin formats. Failed checks go through the core's ZPR_CHECK hook with
// the expression text given here; plain messages go through QEL_MarlinLog. Both do nothing in
// builds without logging; the texts stay at the call sites.

#include "ZprResults.h"

inline constexpr int QEL_MARLIN_LOG_LEVEL_WARNING = 500;
inline constexpr int QEL_MARLIN_LOG_LEVEL_INFO = 600;

#ifdef ZPR_LOGGING_ENABLED
#define QEL_MarlinLog(logger, level, ...) ZPR_LOG_STATEMENT(logger, level, __func__, __VA_ARGS__)
#else
__attribute__((format(printf, 3, 4))) inline void QEL_MarlinLog(const char* /*logger*/, int /*level*/,
                                                                 const char* /*format*/, ...) {}
#endif

