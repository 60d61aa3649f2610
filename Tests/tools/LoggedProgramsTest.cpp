// Only QelGenerateECM and QelDumpECM are built with logging; every other program carries no log
// statement at all, whatever the environment says.

#include <string>

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

TEST(LoggedPrograms, OnlyTheEcmWriterAndReaderCarryLogStatements) {
    struct Case {
        const char* program;
        bool logs;
    };
    const Case cases[] = {{"QelGenerateECM", true},        {"QelDumpECM", true},
                          {"QelGenerateTablesECMs", false}, {"QelEncrypt", false},
                          {"QelDecrypt", false},           {"QelInfo", false},
                          {"QelFileEncrypterStitcher", false}, {"QelAdaptiveAwareEncrypt", false},
                          {"QelUdpProcessor", false},      {"QelUdpProcessorCommand", false}};
    for (const Case& c : cases) {
        const std::string path = tool_test::Program(c.program);
        if (!tool_test::FileExists(path)) continue;  // a program not built in this tree
        const std::string binary = tool_test::ReadText(path);
        EXPECT_EQ(binary.find("ZPR_CHECK failed, result=%d [%s]") != std::string::npos, c.logs) << c.program;
        EXPECT_EQ(binary.find("BRENOX_LOG_CONFIG") != std::string::npos, c.logs) << c.program;
    }
}

}  // namespace
