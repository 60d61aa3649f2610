#pragma once
// Shared fixture of the logging tests: a scratch working directory, the configuration variable set
// per test, and the log manager stopped before and after each test.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZprLogConfig.h"
#include "ZprLogHandlers.h"
#include "ZprLogManager.h"

namespace logging_test {

// Root console lines without source, time stamp and function, on standard output only.
inline constexpr const char* kPlainRootConsole = "plist:.ConsoleHandler.outputs=2;.ConsoleHandler.filter=7;";

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Records every record handed to it, copying the texts.
struct Captured {
    std::string logger;
    ZPR_LogLevel level;
    std::string message;
    ZPR_TimeStamp time_stamp;
    std::string file;
    ZPR_UInt32 line;
    std::string function;
};

struct Recorder {
    std::vector<Captured> records;
    std::vector<std::string>* order = nullptr;  // shared log of which recorder ran
    std::string tag;

    static ZPR_Result Log(ZPR_LogHandler* self, const ZPR_LogRecord* record) {
        auto* recorder = static_cast<Recorder*>(self->instance);
        recorder->records.push_back({record->logger_name, record->level, record->message, record->time_stamp,
                                     record->source_file != nullptr ? record->source_file : "",
                                     record->source_line,
                                     record->source_function != nullptr ? record->source_function : ""});
        if (recorder->order != nullptr) recorder->order->push_back(recorder->tag);
        return ZPR_SUCCESS;
    }
    // The recorder belongs to the test; the logger only frees its node.
    static ZPR_Result Destroy(ZPR_LogHandler*) { return ZPR_SUCCESS; }
    static constexpr ZPR_LogHandlerInterface kInterface{Log, Destroy};

    ZPR_LogHandler Handler() { return ZPR_LogHandler{this, &kInterface}; }
};


class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZPR_LogManager_Terminate();
        ZPR_LogConfig_Clear();
        char pattern[] = "/tmp/qel-logging-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        const char* old = std::getenv(ZPR_LOG_CONFIG_ENV);
        had_config_ = old != nullptr;
        if (had_config_) old_config_ = old;
        unsetenv(ZPR_LOG_CONFIG_ENV);
    }

    void TearDown() override {
        ZPR_LogManager_Terminate();
        ZPR_LogConfig_Clear();
        if (had_config_) {
            setenv(ZPR_LOG_CONFIG_ENV, old_config_.c_str(), 1);
        } else {
            unsetenv(ZPR_LOG_CONFIG_ENV);
        }
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    static void Configure(const std::string& value) { setenv(ZPR_LOG_CONFIG_ENV, value.c_str(), 1); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    std::string old_cwd_;
    std::string old_config_;
    bool had_config_ = false;
};

}  // namespace logging_test
