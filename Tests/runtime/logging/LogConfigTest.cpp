// Level names and colours, boolean words, the properties syntax, the property store and the
// configuration sources named by the environment variable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "LoggingTestSupport.h"

namespace {

using logging_test::LoggingTest;
using logging_test::WriteFile;

// Each named level must round-trip: FromName gives its value and GetName gives the same name back.
// The colour string is checked per level. FATAL is expected to share SEVERE's colour string, and
// OFF (32767) is the only named level here expected to have no colour.
TEST(LogLevel, NamesValuesAndColours) {
    struct Case {
        const char* name;
        ZPR_LogLevel value;
        const char* color;
    };
    const Case cases[] = {{"FINEST", 100, "36"}, {"FINER", 200, "35"},   {"FINE", 300, "34"},
                          {"INFO", 400, "32"},   {"WARNING", 500, "33"}, {"SEVERE", 600, "31"},
                          {"FATAL", 700, "31"},  {"OFF", 32767, nullptr}};
    for (const Case& c : cases) {
        EXPECT_EQ(ZPR_LogLevel_FromName(c.name), c.value) << c.name;
        EXPECT_STREQ(ZPR_LogLevel_GetName(c.value), c.name) << c.value;
        if (c.color == nullptr) {
            EXPECT_EQ(ZPR_LogLevel_GetAnsiColor(c.value), nullptr) << c.name;
        } else {
            EXPECT_STREQ(ZPR_LogLevel_GetAnsiColor(c.value), c.color) << c.name;
        }
    }
    // ALL parses but has no name of its own; other values have neither name nor colour.
    EXPECT_EQ(ZPR_LogLevel_FromName("ALL"), 0);
    // 0 is what "ALL" parses to, yet GetName must return an empty string for it. The same holds
    // for 250, which lies between two named levels, for -1 and for 800. GetName gives "" rather
    // than null for these, while GetAnsiColor gives null.
    for (ZPR_LogLevel unnamed : {0, 250, -1, 800}) {
        EXPECT_STREQ(ZPR_LogLevel_GetName(unnamed), "") << unnamed;
        EXPECT_EQ(ZPR_LogLevel_GetAnsiColor(unnamed), nullptr) << unnamed;
    }
    // Names match case-sensitively and exactly. Lower or mixed case, a trailing space, the empty
    // string and a digit string all give -1, the same result a null name gives.
    for (const char* other : {"severe", "Warning", "WARNING ", "", "500"}) {
        EXPECT_EQ(ZPR_LogLevel_FromName(other), -1) << other;
    }
    EXPECT_EQ(ZPR_LogLevel_FromName(nullptr), -1);
}

// IsTrue and IsFalse are checked as a pair: a word is at most one of the two, and a word in
// neither list, such as "2", "01" or " on", is neither. Case does not matter ("truE", "YES",
// "On"), but extra or surrounding characters do.
TEST(LogConfigWords, TrueFalseAndNeither) {
    struct Case {
        const char* value;
        int is_true;
        int is_false;
    };
    const Case cases[] = {{"true", 1, 0}, {"YES", 1, 0},  {"On", 1, 0},   {"1", 1, 0},      {"false", 0, 1},
                          {"No", 0, 1},   {"OFF", 0, 1},  {"0", 0, 1},    {"2", 0, 0},      {"", 0, 0},
                          {" on", 0, 0},  {"01", 0, 0},   {"yess", 0, 0}, {"truE", 1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(ZPR_LogConfig_IsTrue(c.value), c.is_true) << '"' << c.value << '"';
        EXPECT_EQ(ZPR_LogConfig_IsFalse(c.value), c.is_false) << '"' << c.value << '"';
    }
    EXPECT_EQ(ZPR_LogConfig_IsTrue(nullptr), 0);
    EXPECT_EQ(ZPR_LogConfig_IsFalse(nullptr), 0);
}

class LogConfigTest : public LoggingTest {
protected:
    // Maps a missing key to "<absent>", so an absent key and an empty value, which GetValue keeps
    // apart as null and "", still compare apart as strings.
    static std::string Value(const char* key) {
        const char* value = ZPR_LogConfig_GetValue(key, nullptr);
        return value != nullptr ? value : "<absent>";
    }
};

TEST_F(LogConfigTest, PropertiesText) {
    // Both ';' and line ends separate entries, "\r\n" included. Only the first '=' splits key from
    // value, so b gets "2=3", and spaces around '=' are trimmed. An entry without '=' ("d") is
    // dropped, and an entry starting with '#' right after ';' ("#c=4") is skipped.
    const std::string text = "a = 1\r\nb=2=3;#c=4;d\n  #x=1\n=empty key\nempty value=\n\t# = hash\n";
    EXPECT_EQ(ZPR_LogConfig_ParseText(text.data(), static_cast<ZPR_Size>(text.size())), ZPR_SUCCESS);
    EXPECT_EQ(Value("a"), "1");
    EXPECT_EQ(Value("b"), "2=3");
    EXPECT_EQ(Value("#c"), "<absent>");
    EXPECT_EQ(Value("d"), "<absent>");
    // Only the line's very first character makes a comment.
    EXPECT_EQ(Value("#x"), "1");
    // "\t# = hash" is not a comment because the tab comes first; trimming then leaves the key "#".
    EXPECT_EQ(Value("#"), "hash");
    // A line that starts with '=' stores its value under the empty key.
    EXPECT_EQ(Value(""), "empty key");
    EXPECT_EQ(Value("empty value"), "");
}

TEST_F(LogConfigTest, ParsesExactlyTheGivenSizeWithNulAsAnOrdinaryCharacter) {
    // The array holds "k=v", a NUL, then "w;n=1;m=2". A size of 9 covers "k=v", the NUL, "w", ";"
    // and "n=1", so the parser never sees "m=2".
    const char text[] = "k=v\0w;n=1;m=2";
    EXPECT_EQ(ZPR_LogConfig_ParseText(text, 9), ZPR_SUCCESS);  // up to "n=1"
    EXPECT_STREQ(ZPR_LogConfig_GetValue("n", ""), "1");
    EXPECT_EQ(ZPR_LogConfig_GetValue("m", ""), nullptr);
    // EXPECT_STREQ stops at the NUL, so this checks only the start of the stored value. The NUL
    // did not end the parse, since "n" after it was stored.
    EXPECT_STREQ(ZPR_LogConfig_GetValue("k", ""), "v");  // the stored value holds "v", NUL, "w"
}

TEST_F(LogConfigTest, KeysAreExactAndASetKeyTakesTheNewValue) {
    // Setting a key twice keeps only the later value.
    EXPECT_EQ(ZPR_LogConfig_SetValue("qel.hmac.level", "FINE"), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_LogConfig_SetValue("qel.hmac.level", "INFO"), ZPR_SUCCESS);
    // GetValue joins its two arguments into one key, and either half may be null, as the three
    // spellings of "qel.hmac.level" show. Matching is exact and case-sensitive, and a shortened
    // prefix in either half finds nothing.
    EXPECT_STREQ(ZPR_LogConfig_GetValue("qel.hmac", ".level"), "INFO");
    EXPECT_STREQ(ZPR_LogConfig_GetValue("qel.hmac.level", nullptr), "INFO");
    EXPECT_STREQ(ZPR_LogConfig_GetValue(nullptr, "qel.hmac.level"), "INFO");
    EXPECT_EQ(ZPR_LogConfig_GetValue("QEL.HMAC", ".level"), nullptr);
    EXPECT_EQ(ZPR_LogConfig_GetValue("qel.hma", ".level"), nullptr);
    EXPECT_EQ(ZPR_LogConfig_GetValue("qel.hmac", ".leve"), nullptr);

    // "qel.hmac" has keys through "qel.hmac.level". "qel" has none until "qel.forward" is set. A
    // handler setting such as "x.ConsoleHandler.colors" does not count for logger "x".
    EXPECT_EQ(ZPR_LogConfig_HasLoggerKeys("qel.hmac"), 1);
    EXPECT_EQ(ZPR_LogConfig_HasLoggerKeys("qel"), 0);
    ZPR_LogConfig_SetValue("qel.forward", "off");
    EXPECT_EQ(ZPR_LogConfig_HasLoggerKeys("qel"), 1);
    ZPR_LogConfig_SetValue("x.ConsoleHandler.colors", "on");
    EXPECT_EQ(ZPR_LogConfig_HasLoggerKeys("x"), 0);

    // Clear empties the whole store, so the value set above is gone.
    ZPR_LogConfig_Clear();
    EXPECT_EQ(ZPR_LogConfig_GetValue("qel.hmac", ".level"), nullptr);
}

TEST_F(LogConfigTest, SourcesOfEachKind) {
    WriteFile(Path("a.properties"), "from.file=yes\nx=0\n");
    // "file:" reads a properties file and "plist:" parses the rest of the source as inline text. A
    // later source overwrites an earlier one's keys, so x goes from 0 to 1.
    EXPECT_EQ(ZPR_LogConfig_ParseSource(("file:" + Path("a.properties")).c_str()), ZPR_SUCCESS);
    EXPECT_STREQ(ZPR_LogConfig_GetValue("from.file", ""), "yes");
    EXPECT_EQ(ZPR_LogConfig_ParseSource("plist:x=1;y=2"), ZPR_SUCCESS);
    EXPECT_STREQ(ZPR_LogConfig_GetValue("x", ""), "1");
    // A missing file named in a source is not an error, unlike ParseFile called directly. An
    // unknown prefix, or a known one in other case, gives INVALID_SYNTAX.
    EXPECT_EQ(ZPR_LogConfig_ParseSource("file:missing.properties"), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_LogConfig_ParseSource("xml:foo"), ZPR_ERROR_INVALID_SYNTAX);
    EXPECT_EQ(ZPR_LogConfig_ParseSource("FILE:a.properties"), ZPR_ERROR_INVALID_SYNTAX);
    EXPECT_EQ(ZPR_LogConfig_ParseFile("missing.properties"), ZPR_ERROR_NO_SUCH_FILE);
}

TEST_F(LogConfigTest, EnvironmentSourcesApplyInOrder) {
    struct Case {
        const char* env;  // null: unset
        const char* x;    // expected value of key "x", null when absent
        const char* level;
    };
    WriteFile(Path("a.properties"), "x=from a\n.level=FINE\n");
    WriteFile(Path("brenox-logging.properties"), "x=default file\n");
    // Sources are split on '|'. Empty entries and surrounding spaces are skipped, later sources
    // win, and an unknown "xml:" source does not stop the ones after it. With the variable unset,
    // "brenox-logging.properties" is read; an empty variable reads nothing.
    const Case cases[] = {
        {"file:a.properties||plist:x=1", "1", "FINE"},
        {" plist:x=1 | file:a.properties ", "from a", "FINE"},
        {"file:missing.properties|plist:.level=WARNING;qel.hmac.level=FINE", nullptr, "WARNING"},
        {"xml:foo|plist:x=2", "2", nullptr},
        {"", nullptr, nullptr},
        {nullptr, "default file", nullptr},
    };
    // Each case starts from an empty store. ".handlers" is expected to be "ConsoleHandler" every
    // time although no source sets it, and ReadSources succeeds even when a source fails.
    for (const Case& c : cases) {
        ZPR_LogConfig_Clear();
        if (c.env != nullptr) {
            Configure(c.env);
        } else {
            unsetenv(ZPR_LOG_CONFIG_ENV);
        }
        EXPECT_EQ(ZPR_LogConfig_ReadSources(), ZPR_SUCCESS);
        const std::string label = c.env != nullptr ? c.env : "<unset>";
        EXPECT_STREQ(ZPR_LogConfig_GetValue(".handlers", nullptr), "ConsoleHandler") << label;
        const char* x = ZPR_LogConfig_GetValue("x", nullptr);
        if (c.x == nullptr) {
            EXPECT_EQ(x, nullptr) << label;
        } else {
            EXPECT_STREQ(x, c.x) << label;
        }
        const char* level = ZPR_LogConfig_GetValue(".level", nullptr);
        if (c.level == nullptr) {
            EXPECT_EQ(level, nullptr) << label;
        } else {
            EXPECT_STREQ(level, c.level) << label;
        }
    }
}

// Only a regular file of bounded size is read: a device that never ends, a FIFO that no one writes
// and a huge file are skipped at once, as a missing file is.
TEST_F(LogConfigTest, FilesThatNeverEndOrAreTooLongAreSkipped) {
    // kLimit is 1 << 20 = 1048576 bytes. at_limit is "x=1\n" followed by 1048572 '#', exactly the
    // limit; the '#' run forms one comment line. too-long adds a '\n' for 1048577 bytes.
    constexpr std::size_t kLimit = 1 << 20;
    const std::string line = "x=1\n";
    std::string at_limit(kLimit - line.size(), '#');
    at_limit.insert(0, line);
    WriteFile(Path("at-limit.properties"), at_limit);
    WriteFile(Path("too-long.properties"), at_limit + "\n");
    // Opening a FIFO for reading with no writer blocks, which is one reason each parse runs on its
    // own thread.
    ASSERT_EQ(mkfifo(Path("fifo.properties").c_str(), 0600), 0);
    struct Case {
        std::string name;
        ZPR_Result result;
    };
    const Case cases[] = {
        {Path("at-limit.properties"), ZPR_SUCCESS},
        {Path("too-long.properties"), ZPR_ERROR_OUT_OF_RANGE},
        {"/dev/zero", ZPR_ERROR_NOT_SUPPORTED},
        {Path("fifo.properties"), ZPR_ERROR_NOT_SUPPORTED},
        {dir_, ZPR_ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        ZPR_LogConfig_Clear();
        // Running the parse through std::async turns a read that hangs on the FIFO or /dev/zero
        // into a reported failure rather than a stuck test run.
        auto parsed = std::async(std::launch::async, [&] { return ZPR_LogConfig_ParseFile(c.name.c_str()); });
        if (parsed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << " still being read after 10 s";
            // A writer lets a waiting open of the FIFO go on; the reader then sees its end.
            close(open(Path("fifo.properties").c_str(), O_WRONLY | O_NONBLOCK));
        }
        // get() waits for the thread, which can only return once the FIFO open is released above.
        // Every failing case leaves the store empty, so x is absent; a directory is refused like a
        // device.
        EXPECT_EQ(parsed.get(), c.result) << c.name;
        EXPECT_EQ(Value("x"), c.result == ZPR_SUCCESS ? "1" : "<absent>") << c.name;
    }
}

}  // namespace
