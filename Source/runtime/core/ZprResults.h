/*
 * Defines the result type, the fixed-width aliases used across the runtime, the error code
 * families and the macros that test a result or pass a failure up to the caller. Zero is the only
 * success, and every failure code listed is negative.
 */
#pragma once
// Result codes and basic types shared by every layer.

#include <cstdint>

using ZPR_Result = std::int32_t;
using ZPR_Size = std::uint32_t;
using ZPR_UInt8 = std::uint8_t;
using ZPR_UInt16 = std::uint16_t;
using ZPR_UInt32 = std::uint32_t;
using ZPR_UInt64 = std::uint64_t;
using ZPR_Int32 = std::int32_t;
using ZPR_Int64 = std::int64_t;

// A code is the family base minus the family offset minus the index within the family.
inline constexpr ZPR_Result ZPR_ERROR_BASE = -10000;
// The general family has no offset, so its codes run from -10000 downward.
inline constexpr ZPR_Result ZPR_ERROR_BASE_GENERAL = ZPR_ERROR_BASE - 0;
// Logging codes start at -10200.
inline constexpr ZPR_Result ZPR_ERROR_BASE_LOGGING = ZPR_ERROR_BASE - 200;
// Stream codes start at -10500.
inline constexpr ZPR_Result ZPR_ERROR_BASE_STREAMS = ZPR_ERROR_BASE - 500;
// Socket codes run from -10600 down to -10616.
inline constexpr ZPR_Result ZPR_ERROR_BASE_SOCKETS = ZPR_ERROR_BASE - 600;
// File codes start at -10700.
inline constexpr ZPR_Result ZPR_ERROR_BASE_FILES = ZPR_ERROR_BASE - 700;
// A separate family not built from ZPR_ERROR_BASE; its codes count down from -120000.
inline constexpr ZPR_Result QEL_ERROR_BASE = -120000;

inline constexpr ZPR_Result ZPR_SUCCESS = 0;
// A generic failure outside every family.
inline constexpr ZPR_Result ZPR_FAILURE = -1;

// Index 0 of the general family, so it equals the base itself: -10000.
inline constexpr ZPR_Result ZPR_ERROR_OUT_OF_MEMORY = ZPR_ERROR_BASE_GENERAL - 0;
inline constexpr ZPR_Result ZPR_ERROR_EXTERNAL_BUFFER_TOO_SMALL = ZPR_ERROR_BASE_GENERAL - 1;
// -10002, which the fully helpers return when a call succeeds with zero bytes.
inline constexpr ZPR_Result ZPR_ERROR_INTERNAL = ZPR_ERROR_BASE_GENERAL - 2;
inline constexpr ZPR_Result ZPR_ERROR_INVALID_PARAMETERS = ZPR_ERROR_BASE_GENERAL - 3;
inline constexpr ZPR_Result ZPR_ERROR_INVALID_STATE = ZPR_ERROR_BASE_GENERAL - 4;
inline constexpr ZPR_Result ZPR_ERROR_NOT_IMPLEMENTED = ZPR_ERROR_BASE_GENERAL - 5;
// -10000 - 0 - 6 = -10006, returned by the memory stream when a write would end beyond 32 bits.
inline constexpr ZPR_Result ZPR_ERROR_OUT_OF_RANGE = ZPR_ERROR_BASE_GENERAL - 6;
inline constexpr ZPR_Result ZPR_ERROR_ACCESS_DENIED = ZPR_ERROR_BASE_GENERAL - 7;
inline constexpr ZPR_Result ZPR_ERROR_INVALID_SYNTAX = ZPR_ERROR_BASE_GENERAL - 8;
inline constexpr ZPR_Result ZPR_ERROR_NOT_SUPPORTED = ZPR_ERROR_BASE_GENERAL - 9;
inline constexpr ZPR_Result ZPR_ERROR_INVALID_FORMAT = ZPR_ERROR_BASE_GENERAL - 10;
// -10011, returned by the string line reader once a line reaches its maximum length.
inline constexpr ZPR_Result ZPR_ERROR_NOT_ENOUGH_SPACE = ZPR_ERROR_BASE_GENERAL - 11;
inline constexpr ZPR_Result ZPR_ERROR_NO_SUCH_ITEM = ZPR_ERROR_BASE_GENERAL - 12;
inline constexpr ZPR_Result ZPR_ERROR_OVERFLOW = ZPR_ERROR_BASE_GENERAL - 13;

// Index 2 of the logging family: -10202.
inline constexpr ZPR_Result ZPR_ERROR_UNKNOWN_LOG_HANDLER = ZPR_ERROR_BASE_LOGGING - 2;

// -10500, the memory stream's result for a read at or past the end of its data.
inline constexpr ZPR_Result ZPR_ERROR_END_OF_STREAM = ZPR_ERROR_BASE_STREAMS - 0;

// -10600, the first socket code.
inline constexpr ZPR_Result ZPR_ERROR_NOTHING_SENT = ZPR_ERROR_BASE_SOCKETS - 0;
inline constexpr ZPR_Result ZPR_ERROR_HOST_UNKNOWN = ZPR_ERROR_BASE_SOCKETS - 1;
inline constexpr ZPR_Result ZPR_ERROR_HOST_UNREACHABLE = ZPR_ERROR_BASE_SOCKETS - 2;
inline constexpr ZPR_Result ZPR_ERROR_CONNECTION_REFUSED = ZPR_ERROR_BASE_SOCKETS - 3;
inline constexpr ZPR_Result ZPR_ERROR_CONNECTION_FAILED = ZPR_ERROR_BASE_SOCKETS - 4;
inline constexpr ZPR_Result ZPR_ERROR_CONNECTION_RESET = ZPR_ERROR_BASE_SOCKETS - 5;
inline constexpr ZPR_Result ZPR_ERROR_CONNECTION_ABORTED = ZPR_ERROR_BASE_SOCKETS - 6;
inline constexpr ZPR_Result ZPR_ERROR_TIMEOUT = ZPR_ERROR_BASE_SOCKETS - 7;
inline constexpr ZPR_Result ZPR_ERROR_BIND_FAILED = ZPR_ERROR_BASE_SOCKETS - 8;
inline constexpr ZPR_Result ZPR_ERROR_LISTEN_FAILED = ZPR_ERROR_BASE_SOCKETS - 9;
inline constexpr ZPR_Result ZPR_ERROR_ACCEPT_FAILED = ZPR_ERROR_BASE_SOCKETS - 10;
inline constexpr ZPR_Result ZPR_ERROR_NO_BUFFER_SPACE = ZPR_ERROR_BASE_SOCKETS - 11;
inline constexpr ZPR_Result ZPR_ERROR_ADDRESS_IN_USE = ZPR_ERROR_BASE_SOCKETS - 12;
inline constexpr ZPR_Result ZPR_ERROR_NETWORK_DOWN = ZPR_ERROR_BASE_SOCKETS - 13;
inline constexpr ZPR_Result ZPR_ERROR_NETWORK_UNREACHABLE = ZPR_ERROR_BASE_SOCKETS - 14;
inline constexpr ZPR_Result ZPR_ERROR_WOULD_BLOCK = ZPR_ERROR_BASE_SOCKETS - 15;
// -10616, the last socket code listed.
inline constexpr ZPR_Result ZPR_ERROR_DISCARDED_BY_ROUTE = ZPR_ERROR_BASE_SOCKETS - 16;

// -10700; file indices 2 and 3 have no code here.
inline constexpr ZPR_Result ZPR_ERROR_NO_SUCH_FILE = ZPR_ERROR_BASE_FILES - 0;
inline constexpr ZPR_Result ZPR_ERROR_FILE_NOT_OPEN = ZPR_ERROR_BASE_FILES - 1;
// Index 4 of the file family: -10704.
inline constexpr ZPR_Result ZPR_ERROR_FILE_NOT_READABLE = ZPR_ERROR_BASE_FILES - 4;
inline constexpr ZPR_Result ZPR_ERROR_FILE_NOT_WRITABLE = ZPR_ERROR_BASE_FILES - 5;

// -120000 - 1 = -120001.
inline constexpr ZPR_Result QEL_ERROR_NO_SYNC_BYTE = QEL_ERROR_BASE - 1;
inline constexpr ZPR_Result QEL_ERROR_INVALID_SIZE = QEL_ERROR_BASE - 4;
inline constexpr ZPR_Result QEL_ERROR_PSI_WRONG_TABLE = QEL_ERROR_BASE - 5;
inline constexpr ZPR_Result QEL_ERROR_NO_PROGRAM = QEL_ERROR_BASE - 6;
inline constexpr ZPR_Result QEL_ERROR_UNSUPPORTED_KSM_VERSION = QEL_ERROR_BASE - 9;
inline constexpr ZPR_Result QEL_ERROR_UNSUPPORTED_VALUE = QEL_ERROR_BASE - 11;
inline constexpr ZPR_Result QEL_ERROR_NO_KEY = QEL_ERROR_BASE - 12;
inline constexpr ZPR_Result QEL_ERROR_NO_CIPHER = QEL_ERROR_BASE - 14;
inline constexpr ZPR_Result QEL_ERROR_MAC_MISMATCH = QEL_ERROR_BASE - 15;
inline constexpr ZPR_Result QEL_ERROR_RANDOM_UNAVAILABLE = QEL_ERROR_BASE - 16;
// -120017, the lowest code listed.
inline constexpr ZPR_Result QEL_ERROR_INVALID_CONTENT_ID = QEL_ERROR_BASE - 17;

// Only exactly zero succeeds, so a positive result counts as a failure under both macros.
#define ZPR_SUCCEEDED(r) ((r) == ZPR_SUCCESS)
#define ZPR_FAILED(r) ((r) != ZPR_SUCCESS)

// Evaluates an operation and hands a non-zero result up unchanged. Builds with logging route the
// failure through ZPR_CHECK_LOG_HOOK first, which logs it, with the expression's text in parentheses,
// at WARNING to the logger named after the source file (only the library sources that log have
// one); without logging the hook does nothing.
#if defined(ZPR_LOGGING_ENABLED) && !defined(ZPR_CHECK_LOG_HOOK)
#include "ZprLogStatement.h"
#endif
#ifndef ZPR_CHECK_LOG_HOOK
// The default hook expands to nothing, so its arguments are not evaluated.
#define ZPR_CHECK_LOG_HOOK(result, expr_text) ((void)0)
#endif
// The expression is turned into text at compile time and wrapped in parentheses. ZPR_CHECK_TEXT
// evaluates the expression once into a local and returns that value unchanged, so it can only be
// used in functions returning ZPR_Result. The do/while(0) wrapper makes it one statement, so it
// works after an unbraced if, as ZPR_InputStream_Load uses it.
#define ZPR_CHECK(expr) ZPR_CHECK_TEXT(expr, "(" #expr ")")

// ZPR_CHECK with the expression text for the log given explicitly.
#define ZPR_CHECK_TEXT(expr, text)                          \
    do {                                                    \
        ZPR_Result zpr_check_result_ = (expr);              \
        if (zpr_check_result_ != ZPR_SUCCESS) {             \
            ZPR_CHECK_LOG_HOOK(zpr_check_result_, (text));  \
            return zpr_check_result_;                       \
        }                                                   \
    } while (0)

// Logs a refusal at its own site as a failed check would, then returns it.
#define ZPR_REFUSE(code, text)                  \
    do {                                        \
        ZPR_CHECK_LOG_HOOK((code), (text));     \
        return (code);                          \
    } while (0)
