// QelDumpECM is built with logging: a check that fails inside the library is logged as the
// configuration in the environment asks, while the program's report and exit status stay as they
// are without logging.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/EcmVectors.h"
#include "tools/ToolRunner.h"

namespace {

using ecm_vectors::kDrmKey;
using ecm_vectors::kProgrammeEcm;
using ecm_vectors::kTwoCriteriaEcm;
using tool_test::FromHex;

// The environment variable through which each run of the tool gets its logging configuration; Dump
// sets it for exactly one run.
constexpr const char* kConfigVariable = "BRENOX_LOG_CONFIG";

// Consumes `text` at `at`, or the decimal digits there (at least one); false when absent.
bool Take(const std::string& line, std::size_t& at, const std::string& text) {
    // compare reads at most text.size() characters from at, so a line that ends early gives a
    // nonzero result. at moves only on a full match.
    if (line.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
}
bool TakeDigits(const std::string& line, std::size_t& at) {
    // at is left just past the last digit. With no digit there, it stays at start and the result
    // is false, which makes IsWarning reject the line.
    const std::size_t start = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > start;
}

// One log record that a case expects. IsWarning checks these four strings at fixed places in the
// record and accepts any line number, seconds and milliseconds.
struct Expected {
    const char* source;  // file name of the library source
    const char* logger;
    const char* function;
    const char* message;
};

// "<path>/<source>(<line>): [<logger>] <seconds>:<millis> [<function>] WARNING: <message>"
bool IsWarning(const std::string& line, const Expected& e) {
    // Worked example: for source QelIec62455.cpp, the line "/b/QelIec62455.cpp(88): [qel.iec62455]
    // 3:045 [QEL_KSM_CreateFromBuffer] WARNING: msg" is found at "/QelIec62455.cpp(". Then 88 is
    // taken as digits, the logger part follows, then 3, ":" and 045, then the function and
    // message. The final at == line.size() rejects any text after the message.
    const std::string source = std::string("/") + e.source + "(";
    // Only the first occurrence of "/<source>(" is tried, so the path before it may be anything.
    std::size_t at = line.find(source);
    if (at == std::string::npos) return false;
    at += source.size();
    return TakeDigits(line, at) && Take(line, at, std::string("): [") + e.logger + "] ") && TakeDigits(line, at) &&
           Take(line, at, ":") && TakeDigits(line, at) &&
           Take(line, at, std::string(" [") + e.function + "] WARNING: " + e.message) && at == line.size();
}

// Splits on CRLF only. "a\r\nb\r\n" gives {"a", "b"} and "a\r\nb" gives {"a", "<unterminated> b"},
// so a record without its line end still counts and shows up marked in failure messages. Empty
// text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start != text.size()) lines.push_back("<unterminated> " + text.substr(start));
    return lines;
}

class DumpEcmLoggingTest : public ::testing::Test {
protected:
    // Clears the variable however the test ended, so no configuration carries over into the next
    // test.
    void TearDown() override { unsetenv(kConfigVariable); }

    tool_test::Run Dump(const std::vector<std::string>& args, const std::string& config) {
        // An empty configuration is set as an empty value, not unset. With the variable unset, the
        // tool looks for the default file of its working directory (see
        // ConfigurationThatNeverEndsIsSkipped), which would make the plain run depend on that
        // folder.
        if (config.empty()) {
            // An empty configuration names no source at all.
            setenv(kConfigVariable, "", 1);
        } else {
            setenv(kConfigVariable, config.c_str(), 1);
        }
        tool_test::Run run = tool_test::RunTool("QelDumpECM", args);
        // Unset straight after the run, so the plain and logged runs of a pair never share a
        // setting.
        unsetenv(kConfigVariable);
        return run;
    }

    std::string EcmFile(const std::vector<std::uint8_t>& bytes) {
        // Incrementing files_ before use names the files ecm1.bin, ecm2.bin and so on, so every
        // case gets its own file in the scratch folder.
        const std::string path = dir_ / ("ecm" + std::to_string(++files_) + ".bin");
        tool_test::WriteBytes(path, bytes);
        return path;
    }

    // Scratch folder for the ECM files and the logs; files_ counts the files written so far.
    tool_test::ScratchDir dir_;
    int files_ = 0;
};

// Each case runs without and then with --drm-key. Each time, the run with logging must match the
// plain run exactly, and the log must hold exactly the expected records in order.
TEST_F(DumpEcmLoggingTest, FailedChecksAreLoggedAndTheReportStaysTheSame) {
    std::vector<std::uint8_t> cut = FromHex(kProgrammeEcm);
    cut.resize(40);  // ends inside the encrypted key material
    // The second access criterion claims 0x30 value bytes where 2 follow.
    std::string long_criterion = kTwoCriteriaEcm;
    // Only the first match of the 10-digit pattern is replaced. find must succeed on
    // kTwoCriteriaEcm, since npos would make replace throw std::out_of_range.
    long_criterion.replace(long_criterion.find("0101ff0a02"), 10, "0101ff0a30");
    struct Case {
        const char* label;
        std::vector<std::uint8_t> ecm;
        std::vector<Expected> lines;
    };
    // Records are listed in the order the log file holds them. For the long criterion, the
    // descriptor parser's record comes first, then each caller up to QEL_KSM_CreateFromBuffer, the
    // last two with the same result.
    const Case cases[] = {
        {"cut in the key material",
         cut,
         {{"QelIec62455.cpp", "qel.iec62455", "QEL_KSM_CreateFromBuffer", "ZPR_CHECK failed, result=-10500 [(result)]"}}},
        {"criterion longer than the block",
         FromHex(long_criterion),
         {{"QelDescriptors.cpp", "qel.descriptors", "QEL_Descriptor_Parse", "not enough data for descriptor payload"},
          {"QelIec62455.cpp", "qel.iec62455", "QEL_KSM_AccessCriteria_Parse",
           "ZPR_CHECK failed, result=-120004 [(result)]"},
          {"QelIec62455.cpp", "qel.iec62455", "QEL_KSM_CreateFromBuffer",
           "ZPR_CHECK failed, result=-120004 [(result)]"}}},
    };
    const std::string log = dir_ / "dump.log";
    // Lets WARNING and above from every logger through to one file handler that writes to log.
    const std::string config = "plist:.level=WARNING;.handlers=FileHandler;.FileHandler.filename=" + log;
    for (const Case& c : cases) {
        const std::string ecm = EcmFile(c.ecm);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{ecm}, std::vector<std::string>{"--drm-key", kDrmKey, ecm}}) {
            // Removed before each pair, so the records read back come only from this pair's logged
            // run.
            std::remove(log.c_str());
            // The plain run gets an empty configuration and the logged run the file configuration.
            // The three EXPECTs show that logging alters neither the status nor either output
            // stream.
            const tool_test::Run plain = Dump(args, "");
            const tool_test::Run logged = Dump(args, config);
            EXPECT_EQ(logged.status, plain.status) << c.label;
            EXPECT_EQ(logged.out, plain.out) << c.label;
            EXPECT_EQ(logged.err, plain.err) << c.label;

            const std::string text = tool_test::ReadText(log);
            const std::vector<std::string> lines = Lines(text);
            // The ASSERT ends the test on a count mismatch and prints the whole log, since
            // comparing lines by index would then pair the wrong records.
            ASSERT_EQ(lines.size(), c.lines.size()) << c.label << ":\n" << text;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_TRUE(IsWarning(lines[i], c.lines[i])) << c.label << ": " << lines[i];
            }
            // The key given with --drm-key must appear nowhere in the log.
            EXPECT_EQ(text.find(kDrmKey), std::string::npos) << c.label;
        }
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
        // The file appears with its first record, never for a logger that writes none.
        {"level above WARNING", "plist:.level=SEVERE;" + file, damaged, false, false},
        {"logger of the codec only", "plist:qel.iec62455.level=WARNING;" + file, damaged, true, true},
        {"another logger only", "plist:qel.hmac.level=FINEST;" + file, damaged, false, false},
        {"from a properties file", "file:" + (dir_ / "conf.properties"), damaged, true, true},
    };
    // Written before the loop and read in the "from a properties file" case. It has a comment line
    // and spaces around '=', and that case still expects the failed check to be logged.
    tool_test::WriteText(dir_ / "conf.properties", "# written by the test\n.level = WARNING\n" + file + "\n");
    for (const Case& c : cases) {
        // Removed first so that FileExists reports only what this case's run created.
        std::remove(log.c_str());
        const tool_test::Run plain = Dump({"--drm-key", kDrmKey, c.ecm}, "");
        const tool_test::Run logged = Dump({"--drm-key", kDrmKey, c.ecm}, c.config);
        EXPECT_EQ(logged.status, plain.status) << c.label;
        EXPECT_EQ(logged.out, plain.out) << c.label;
        EXPECT_EQ(logged.err, plain.err) << c.label;
        // Creation is checked apart from content: per the case comments, the file appears only
        // with a first record.
        EXPECT_EQ(tool_test::FileExists(log), c.file_created) << c.label;
        const std::string text = tool_test::ReadText(log);
        // Damaged runs fail inside QEL_KSM_CreateFromBuffer as in the first test, so "ZPR_CHECK
        // failed" appears only when the configuration lets that WARNING through.
        EXPECT_EQ(text.find("ZPR_CHECK failed") != std::string::npos, c.logged) << c.label << ": " << text;
    }
}

// A configuration source that never ends, or whose open waits for a writer, is skipped: the run is
// the run without logging.
TEST_F(DumpEcmLoggingTest, ConfigurationThatNeverEndsIsSkipped) {
    const std::string ecm = EcmFile(FromHex(kProgrammeEcm));
    const std::vector<std::string> args = {"--drm-key", kDrmKey, ecm};
    const tool_test::Run plain = Dump(args, "");
    // A FIFO named as the default properties file: opening it for reading waits for a writer, and
    // none ever comes.
    ASSERT_EQ(mkfifo((dir_ / "brenox-logging.properties").c_str(), 0600), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The tool looks for the default file in its working directory, so the test moves into the
    // scratch folder. The old directory is kept in cwd and restored at the end.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const auto old_limit = tool_test::watchdog_limit;
    // Both runs must end on their own within this limit; the old value is put back after the loop.
    tool_test::watchdog_limit = std::chrono::seconds(15);
    struct Case {
        const char* label;
        const char* config;  // null: unset, so the default file of the working directory
    };
    // /dev/zero never reaches an end, so a configuration read to its end would never finish.
    for (const Case& c : {Case{"FIFO in the working directory", nullptr}, Case{"device", "file:/dev/zero"}}) {
        tool_test::Run run;
        // Unset rather than Dump with "", since Dump would set an empty value and the default file
        // would not be looked up.
        if (c.config == nullptr) {
            unsetenv(kConfigVariable);
            run = tool_test::RunTool("QelDumpECM", args);
        } else {
            run = Dump(args, c.config);
        }
        EXPECT_EQ(run.status, plain.status) << c.label;
        EXPECT_EQ(run.out, plain.out) << c.label;
        EXPECT_EQ(run.err, plain.err) << c.label;
    }
    tool_test::watchdog_limit = old_limit;
    EXPECT_EQ(chdir(cwd), 0);
}

}  // namespace
