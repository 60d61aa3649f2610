#pragma once
// Log statements of the crypto library. Failed checks go through the core's ZPR_CHECK hook with
// the expression text given at the call site; plain messages go through QEL_CryptoLog. Both do
// nothing in builds without logging; the texts stay at the call sites.

#include "ZprResults.h"

inline constexpr int QEL_CRYPTO_LOG_LEVEL_WARNING = 500;

#ifdef ZPR_LOGGING_ENABLED
#define QEL_CryptoLog(logger, level, message) ZPR_LOG_STATEMENT(logger, level, __func__, "%s", message)
#else
inline void QEL_CryptoLog(const char* /*logger*/, int /*level*/, const char* /*message*/) {}
#endif

