// Library log statements: which source files log to which logger, and the per-file logger cache.

#include <string>

#include <gtest/gtest.h>

#include "LoggingTestSupport.h"
#include "ZprLogStatement.h"

namespace {

using logging_test::kPlainRootConsole;
using logging_test::LoggingTest;

// The logger name is chosen by the base file name alone, with '/' or '\' as separators. Only an
// exact listed name ending in ".cpp" qualifies, so a prefix, another extension, a trailing ".bak",
// an unlisted Qel file or an empty path gives null.
TEST(LogSourceLoggerName, OnlyTheLoggingSourcesHaveALogger) {
    struct Case {
        const char* path;
        const char* logger;  // null: the file logs nothing
    };
    const Case cases[] = {
        {"/work/Source/library/marlin/QelIec62455.cpp", "qel.iec62455"},
        {"/work/Source/library/crypto/QelHmac.cpp", "qel.hmac"},
        {"QelAesCbc.cpp", "qel.aescbc"},
        {"C:\\src\\QelDigest.cpp", "qel.digest"},
        {"../ts/QelDescriptors.cpp", "qel.descriptors"},
        {"/work/Source/library/ts/QelPat.cpp", nullptr},
        {"/work/Source/library/crypto/QelHmac.h", nullptr},
        {"/work/Source/library/crypto/MyQelHmac.cpp", nullptr},
        {"/work/Source/library/crypto/QelHmac.cpp.bak", nullptr},
        {"/work/Source/runtime/core/ZprFile.cpp", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const char* logger = ZPR_LogSourceLoggerName(c.path);
        if (c.logger == nullptr) {
            EXPECT_EQ(logger, nullptr) << c.path;
        } else {
            EXPECT_STREQ(logger, c.logger) << c.path;
        }
    }
    // These static_asserts compile only because ZPR_LogSourceLoggerName can be evaluated at
    // compile time.
    static_assert(ZPR_LogSourceLoggerName("/x/QelHmac.cpp") != nullptr);
    static_assert(ZPR_LogSourceLoggerName("/x/QelPmt.cpp") == nullptr);
}

class LogStatementTest : public LoggingTest {};

// A source file's statement keeps its logger while the manager runs and takes the new one after a
// restart, instead of using the destroyed one.
TEST_F(LogStatementTest, CacheFollowsARestartedManager) {
    // The cache starts empty, and the first statement through it fills in the logger.
    ZPR_LoggerCache cache{nullptr, 0};
    Configure(std::string(kPlainRootConsole) + ".level=WARNING");
    testing::internal::CaptureStdout();
    ZPR_LogStatement(&cache, "qel.hmac", 500, "f", 1, "g", "ZPR_CHECK failed, result=%d [%s]", -10003, "(result)");
    // 400 is below the inherited WARNING (500), so this statement prints nothing.
    ZPR_LogStatement(&cache, "qel.hmac", 400, "f", 1, "g", "below the level");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[qel.hmac] WARNING: ZPR_CHECK failed, result=-10003 [(result)]\r\n");
    // The cache holds the same logger the manager registered under that name.
    EXPECT_EQ(cache.logger, ZPR_LogManager_FindLogger("qel.hmac"));

    // After the restart, the pointer in the cache refers to a logger of the ended manager. The
    // output below shows the statement used the new manager's qel.hmac, whose INFO level lets 400
    // through.
    ZPR_LogManager_Terminate();
    Configure(std::string(kPlainRootConsole) + ".level=INFO");
    testing::internal::CaptureStdout();
    ZPR_LogStatement(&cache, "qel.hmac", 400, "f", 1, "g", "after restart");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[qel.hmac] INFO: after restart\r\n");
}

}  // namespace
