// QelDumpECM is built with logging: a check that fails inside the library is logged as the
// configuration in the environment asks, while the program's report and exit status stay as they
// are without logging.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/EcmVectors.h"
#include "tools/ToolRunner.h"

namespace {

using ecm_vectors::kDrmKey;
using ecm_vectors::kProgrammeEcm;
using tool_test::FromHex;

constexpr const char* kConfigVariable = "BRENOX_LOG_CONFIG";

// Consumes `text` at `at`, or the decimal digits there (at least one); false when absent.
bool Take(const std::string& line, std::size_t& at, const std::string& text) {
    if (line.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
}
bool TakeDigits(const std::string& line, std::size_t& at) {
    const std::size_t start = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > start;
}

// "<path>/QelIec62455.cpp(<line>): [qel.iec62455] <seconds>:<millis> [<function>] WARNING: <message>" CR LF
bool IsCodecWarning(const std::string& line, const std::string& function, const std::string& message) {
    std::size_t at = line.find("QelIec62455.cpp(");
    if (at == std::string::npos || (at > 0 && line[at - 1] != '/')) return false;
    at += 16;
    return TakeDigits(line, at) && Take(line, at, "): [qel.iec62455] ") && TakeDigits(line, at) &&
           Take(line, at, ":") && TakeDigits(line, at) && Take(line, at, " [" + function + "] WARNING: " + message) &&
           Take(line, at, "\r\n") && at == line.size();
}

class DumpEcmLoggingTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv(kConfigVariable); }

    tool_test::Run Dump(const std::vector<std::string>& args, const std::string& config) {
        if (config.empty()) {
            // An empty configuration names no source at all.
            setenv(kConfigVariable, "", 1);
        } else {
            setenv(kConfigVariable, config.c_str(), 1);
        }
        tool_test::Run run = tool_test::RunTool("QelDumpECM", args);
        unsetenv(kConfigVariable);
        return run;
    }

    std::string EcmFile(const std::vector<std::uint8_t>& bytes) {
        const std::string path = dir_ / ("ecm" + std::to_string(++files_) + ".bin");
        tool_test::WriteBytes(path, bytes);
        return path;
    }

    tool_test::ScratchDir dir_;
    int files_ = 0;
};

TEST_F(DumpEcmLoggingTest, AFailedCheckIsLoggedAndTheReportStaysTheSame) {
    std::vector<std::uint8_t> cut = FromHex(kProgrammeEcm);
    cut.resize(40);  // ends inside the encrypted key material
    const std::string ecm = EcmFile(cut);
    const std::string log = dir_ / "dump.log";
    const std::string config = "plist:.level=WARNING;.handlers=FileHandler;.FileHandler.filename=" + log;

    for (const std::vector<std::string>& args : {std::vector<std::string>{ecm},
                                                 std::vector<std::string>{"--drm-key", kDrmKey, ecm}}) {
        std::remove(log.c_str());
        const tool_test::Run plain = Dump(args, "");
        const tool_test::Run logged = Dump(args, config);
        EXPECT_NE(plain.status, 0);
        EXPECT_EQ(logged.status, plain.status);
        EXPECT_EQ(logged.out, plain.out);
        EXPECT_EQ(logged.err, plain.err);

        // One line: the failed read of the key material inside the parser.
        const std::string text = tool_test::ReadText(log);
        EXPECT_TRUE(IsCodecWarning(text, "QEL_KSM_CreateFromBuffer", "ZPR_CHECK failed, result=-10500 [(result)]"))
            << text;
        EXPECT_EQ(text.find(kDrmKey), std::string::npos);
    }
}

TEST_F(DumpEcmLoggingTest, LevelsAndQuietRunsDecideWhatIsWritten) {
    std::vector<std::uint8_t> cut = FromHex(kProgrammeEcm);
    cut.resize(40);
    const std::string damaged = EcmFile(cut);
    const std::string good = EcmFile(FromHex(kProgrammeEcm));
    const std::string log = dir_ / "levels.log";
    const std::string file = ".handlers=FileHandler;.FileHandler.filename=" + log;
    struct Case {
        const char* label;
        std::string config;
        std::string ecm;
        bool file_created;
        bool logged;
    };
    const Case cases[] = {
        // Nothing fails: no statement runs, so logging never even starts.
        {"good ECM", "plist:.level=ALL;" + file, good, false, false},
        {"level above WARNING", "plist:.level=SEVERE;" + file, damaged, true, false},
        {"logger of the codec only", "plist:qel.iec62455.level=WARNING;" + file, damaged, true, true},
        {"another logger only", "plist:qel.hmac.level=FINEST;" + file, damaged, true, false},
        {"from a properties file", "file:" + (dir_ / "conf.properties"), damaged, true, true},
    };
    tool_test::WriteText(dir_ / "conf.properties", "# written by the test\n.level = WARNING\n" + file + "\n");
    for (const Case& c : cases) {
        std::remove(log.c_str());
        const tool_test::Run plain = Dump({"--drm-key", kDrmKey, c.ecm}, "");
        const tool_test::Run logged = Dump({"--drm-key", kDrmKey, c.ecm}, c.config);
        EXPECT_EQ(logged.status, plain.status) << c.label;
        EXPECT_EQ(logged.out, plain.out) << c.label;
        EXPECT_EQ(logged.err, plain.err) << c.label;
        EXPECT_EQ(tool_test::FileExists(log), c.file_created) << c.label;
        const std::string text = tool_test::ReadText(log);
        EXPECT_EQ(text.find("ZPR_CHECK failed") != std::string::npos, c.logged) << c.label << ": " << text;
    }
}

}  // namespace
