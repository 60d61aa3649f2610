// "--help" in every program: the usage text alone on standard error, with the status of a usage
// request (as for too few words), wherever an option may stand.

#include <gtest/gtest.h>

#include "tools/ToolRunner.h"

namespace {

TEST(HelpTest, EveryProgramPrintsItsUsage) {
    struct Case {
        std::string program;
        std::vector<std::string> after_words;  // "--help" after other words
    };
    const Case cases[] = {
        {"QelEncrypt", {"--zero-iv", "in.ts", "--help"}},
        {"QelDecrypt", {"in.ts", "--help", "out.ts"}},
        {"QelFileEncrypterStitcher", {"--zero-iv", "out.ts", "--help"}},
        {"QelAdaptiveAwareEncrypt", {"--protection", "bbts-2.0", "in.ts", "--help"}},
        {"QelInfo", {"in.ts", "--help"}},
        {"QelGenerateECM", {"--odd", "--help", "ecm.bin"}},
        {"QelDumpECM", {"ecm.bin", "--help"}},
        {"QelGenerateTablesECMs", {"--odd", "--help", "tables.ts"}},
        {"QelUdpProcessor", {"5000", "--help", "127.0.0.1", "5002"}},
        {"QelUdpProcessorCommand", {"--help", "127.0.0.1", "5000", "00000001", "k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const tool_test::Run usage = tool_test::RunTool(c.program, {});
        ASSERT_EQ(usage.status, 1);
        ASSERT_NE(usage.err, "");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, c.after_words}) {
            const tool_test::Run help = tool_test::RunTool(c.program, args);
            EXPECT_EQ(help.status, 1);
            EXPECT_EQ(help.out, "");
            EXPECT_EQ(help.err, usage.err);
        }
    }
}

}  // namespace
