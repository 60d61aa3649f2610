// The program runner's watchdog: a program that does not end is killed, and the test fails with
// what the program printed.

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <chrono>

#include "tools/ToolRunner.h"

namespace {

class ToolRunnerWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override { tool_test::watchdog_limit = std::chrono::milliseconds(300); }
    void TearDown() override { tool_test::watchdog_limit = kSaved; }

    static inline const std::chrono::milliseconds kSaved = tool_test::watchdog_limit;
};

TEST_F(ToolRunnerWatchdogTest, HungProgramIsKilledAndItsOutputReported) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(
        tool_test::RunProgram("/bin/sh", {"-c", "echo partial-output; echo partial-error >&2; exec sleep 30"}),
        "partial-output\n\nstandard error:\npartial-error");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ToolRunnerWatchdogTest, ProgramEndingInTimeKeepsItsStatus) {
    const tool_test::Run run = tool_test::RunProgram("/bin/sh", {"-c", "echo done; exit 3"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "done\n");
}

}  // namespace
