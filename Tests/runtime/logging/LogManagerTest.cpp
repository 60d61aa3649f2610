// Loggers in their hierarchy: levels inherited at creation, configured parents, forwarding to the
// ancestors' handlers, message formatting limits and the manager's life.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoggingTestSupport.h"

namespace {

using logging_test::kPlainRootConsole;
using logging_test::LoggingTest;
using logging_test::Recorder;


// Each test starts from the LoggingTest base: manager stopped, configuration cleared,
// configuration variable unset and a fresh scratch directory as the working directory. This
// fixture only adds a helper that logs one record and captures standard output.
class LogManagerTest : public LoggingTest {
protected:
    // Logs one record through the named logger and returns what reached standard output.
    static std::string LogToStdout(const char* logger_name, ZPR_LogLevel level, const char* message) {
        // GetLogger creates and registers the logger on first request, starting the manager if
        // needed. Later FindLogger calls rely on that. EXPECT is used rather than ASSERT because
        // gtest's ASSERT macros need a function returning void.
        ZPR_Logger* logger = ZPR_LogManager_GetLogger(logger_name);
        EXPECT_NE(logger, nullptr);
        // Capture has to begin before the log call, since a console handler writes during
        // ZPR_Logger_Log itself.
        testing::internal::CaptureStdout();
        // The message goes through "%s", so a percent sign in it is never read as a format. The
        // place "F.cpp", 7, "Fn" is passed, but the console filter in kPlainRootConsole leaves it
        // out of the line.
        ZPR_Logger_Log(logger, level, "F.cpp", 7, "Fn", "%s", message);
        return testing::internal::GetCapturedStdout();
    }
};

// With the variable unset and no properties file in the scratch directory, even a FATAL record is
// dropped.
TEST_F(LogManagerTest, WithoutConfigurationNothingIsLogged) {
    const std::string output = LogToStdout("qel.hmac", ZPR_LOG_LEVEL_FATAL, "dropped");
    EXPECT_EQ(output, "");
    ZPR_Logger* logger = ZPR_LogManager_FindLogger("qel.hmac");
    ASSERT_NE(logger, nullptr);
    // The logger took OFF from its parent and marks it inherited with 1. Its parent is the root
    // because no key names "qel".
    EXPECT_EQ(logger->level, ZPR_LOG_LEVEL_OFF);
    EXPECT_EQ(logger->level_inherited, 1);
    EXPECT_EQ(logger->parent, ZPR_LogManager_GetRootLogger());
    // Only the preset root console handler is configured.
    ASSERT_NE(ZPR_LogManager_GetRootLogger()->handlers, nullptr);
    // The root has exactly one handler node.
    EXPECT_EQ(ZPR_LogManager_GetRootLogger()->handlers->next, nullptr);
}

// ".level=WARNING" sets only the root level. qel.hmac takes 500 from it at creation, so WARNING
// and SEVERE pass and INFO does not.
TEST_F(LogManagerTest, RecordsAtOrAboveTheInheritedLevelReachTheRootHandler) {
    // kPlainRootConsole already ends in ';', so the root level key can be appended directly.
    Configure(std::string(kPlainRootConsole) + ".level=WARNING");
    EXPECT_EQ(LogToStdout("qel.hmac", ZPR_LOG_LEVEL_WARNING, "w"), "[qel.hmac] WARNING: w\r\n");
    EXPECT_EQ(LogToStdout("qel.hmac", ZPR_LOG_LEVEL_SEVERE, "s"), "[qel.hmac] SEVERE: s\r\n");
    EXPECT_EQ(LogToStdout("qel.hmac", ZPR_LOG_LEVEL_INFO, "i"), "");
    // 499 is one below the inherited 500 and is dropped, so a record passes only when its level is
    // at least the logger's.
    EXPECT_EQ(LogToStdout("qel.hmac", 499, "just below"), "");
    EXPECT_EQ(ZPR_LogManager_FindLogger("qel.hmac")->level, 500);
}

// Only upper-case level names and plain decimal numbers with an optional '+' are accepted. For
// "-5", "fine" and "250x" the key is rejected, so "a" falls back to the root's WARNING (500) and
// is marked inherited.
TEST_F(LogManagerTest, LevelValues) {
    struct Case {
        const char* value;
        ZPR_LogLevel level;
        int inherited;
    };
    const Case cases[] = {{"FINE", 300, 0}, {"ALL", 0, 0},    {"250", 250, 0},      {"0", 0, 0},
                          {"-5", 500, 1},   {"fine", 500, 1}, {"250x", 500, 1},     {"+40", 40, 0},
                          {"OFF", 32767, 0}};
    for (const Case& c : cases) {
        // Each case needs a fresh manager. A running one would keep the "a" created in the
        // previous case with that case's level.
        ZPR_LogManager_Terminate();
        Configure(std::string("plist:.level=WARNING;a.level=") + c.value);
        ZPR_Logger* logger = ZPR_LogManager_GetLogger("a");
        ASSERT_NE(logger, nullptr);
        EXPECT_EQ(logger->level, c.level) << c.value;
        EXPECT_EQ(logger->level_inherited, c.inherited) << c.value;
    }
}

// Any key under a name (qel.level, or just x.forward) makes that name a configured logger and so a
// candidate parent.
TEST_F(LogManagerTest, AncestorsWithKeysOfTheirOwnBecomeParents) {
    Configure("plist:.level=SEVERE;qel.level=FINE;x.forward=on");
    ZPR_Logger* hmac = ZPR_LogManager_GetLogger("qel.hmac");
    ASSERT_NE(hmac, nullptr);
    ZPR_Logger* qel = ZPR_LogManager_FindLogger("qel");
    ASSERT_NE(qel, nullptr);
    EXPECT_EQ(hmac->parent, qel);
    EXPECT_EQ(qel->parent, ZPR_LogManager_GetRootLogger());
    // qel.hmac has no level key, so it takes qel's FINE rather than the root's SEVERE.
    EXPECT_EQ(hmac->level, ZPR_LOG_LEVEL_FINE);

    // Intermediate names without keys get no logger; the nearest configured ancestor is taken,
    // and an ancestor whose level is inherited passes on the level it took.
    ZPR_Logger* deep = ZPR_LogManager_GetLogger("x.y.z.w");
    // Looking up "x.y.z.w" skips "x.y.z" and "x.y", which have no keys, and settles on "x".
    ASSERT_NE(deep, nullptr);
    ZPR_Logger* x = ZPR_LogManager_FindLogger("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(deep->parent, x);
    EXPECT_EQ(ZPR_LogManager_FindLogger("x.y"), nullptr);
    EXPECT_EQ(ZPR_LogManager_FindLogger("x.y.z"), nullptr);
    // x has only a forward key, so its level was inherited from the root (SEVERE), and deep
    // inherits that same value through x.
    EXPECT_EQ(deep->level, ZPR_LOG_LEVEL_SEVERE);

    // An existing logger is the parent even without keys.
    ZPR_Logger* hmac_child = ZPR_LogManager_GetLogger("qel.hmac.inner");
    ASSERT_NE(hmac_child, nullptr);
    // qel.hmac now exists from the GetLogger above, so it becomes the parent of "qel.hmac.inner"
    // although it has no keys.
    EXPECT_EQ(hmac_child->parent, hmac);
    // A second GetLogger for an existing name returns the same object instead of creating a
    // duplicate.
    EXPECT_EQ(ZPR_LogManager_GetLogger("qel.hmac"), hmac);
}

TEST_F(LogManagerTest, TheEmptyNameIsASecondLoggerUnderTheRoot) {
    Configure("plist:.level=INFO");
    ZPR_Logger* empty = ZPR_LogManager_GetLogger("");
    ASSERT_NE(empty, nullptr);
    // The root is reached only through GetRootLogger. Asking for "" creates an ordinary logger
    // whose parent is the root.
    EXPECT_NE(empty, ZPR_LogManager_GetRootLogger());
    EXPECT_EQ(empty->parent, ZPR_LogManager_GetRootLogger());
    EXPECT_EQ(ZPR_LogManager_FindLogger(""), empty);
    EXPECT_EQ(ZPR_LogManager_GetLogger(""), empty);
}

// Each case restarts the manager with the root console, qel.hmac's console settings and the case's
// keys, then logs one INFO record. "on", "yes" and the absent key forward to the parent's
// handlers; "off", "0" and the unrecognised "maybe" stop forwarding.
TEST_F(LogManagerTest, ForwardingAndOwnHandlers) {
    struct Case {
        const char* config;
        const char* expected;
    };
    const std::string root = kPlainRootConsole;
    // These settings affect qel.hmac only in cases whose own "qel.hmac.handlers" key creates that
    // handler. Without it the logger has no handler of its own.
    const std::string own = "qel.hmac.ConsoleHandler.outputs=2;qel.hmac.ConsoleHandler.filter=7;";
    const Case cases[] = {
        {".level=INFO;qel.hmac.forward=off", ""},
        {".level=INFO;qel.hmac.forward=yes", "[qel.hmac] INFO: m\r\n"},
        {".level=INFO;qel.hmac.forward=maybe", ""},
        {".level=INFO;qel.hmac.handlers=ConsoleHandler", "[qel.hmac] INFO: m\r\n[qel.hmac] INFO: m\r\n"},
        {".level=INFO;qel.hmac.handlers=ConsoleHandler;qel.hmac.forward=0", "[qel.hmac] INFO: m\r\n"},
        // The walk stops after the first logger that does not forward.
        {".level=INFO;qel.handlers=ConsoleHandler;qel.forward=off;qel.ConsoleHandler.outputs=2;"
         "qel.ConsoleHandler.filter=3",
         "[qel.hmac] [Fn] INFO: m\r\n"},
    };
    for (const Case& c : cases) {
        ZPR_LogManager_Terminate();
        // Both root and own end in ';', so the three parts join into one plist value.
        Configure(root + own + c.config);
        EXPECT_EQ(LogToStdout("qel.hmac", ZPR_LOG_LEVEL_INFO, "m"), c.expected) << c.config;
    }
}

// The properties file in the current directory names a file handler that starts its file afresh:
// a program whose logging is off leaves that file as it was.
TEST_F(LogManagerTest, FileHandlerOfTheDefaultPropertiesTouchesItsFileOnlyWhenItLogs) {
    struct Case {
        const char* level;
        bool written;
    } const cases[] = {{"OFF", false}, {"SEVERE", false}, {"WARNING", true}};
    const std::string earlier = "an earlier log that nobody asked to replace\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ZPR_LogManager_Terminate();
        // No Configure call follows, so the variable stays unset from SetUp, and the configuration
        // comes from the properties file in the working directory, which is dir_.
        ZPR_LogConfig_Clear();
        logging_test::WriteFile(Path("brenox-logging.properties"),
                                std::string(".level=") + c.level +
                                    "\n.handlers=FileHandler\n.FileHandler.filename=app.log\n"
                                    ".FileHandler.append=true\n");
        logging_test::WriteFile(Path("app.log"), earlier);
        // This GetLogger starts the manager, which reads the properties file and creates the file
        // handler.
        ZPR_Logger_Log(ZPR_LogManager_GetLogger("qel.hmac"), ZPR_LOG_LEVEL_WARNING, "F.cpp", 7, "Fn", "%s", "w");
        // The manager, and with it the file handler, is ended before the file is read back.
        ZPR_LogManager_Terminate();
        const std::string text = logging_test::ReadFile(Path("app.log"));
        if (c.written) {
            EXPECT_NE(text.find("WARNING: w"), std::string::npos) << text;
            EXPECT_EQ(text.find(earlier), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, earlier);
        }
    }
}

TEST_F(LogManagerTest, TheLastHandlerListedRunsFirst) {
    // The handler list is split on commas and trimmed of spaces. The empty entry and the unknown
    // XmlHandler add nothing, and each created handler is put in front of the previous ones. So
    // Console, File, Null become the chain Null, File, Console.
    Configure("plist:.level=INFO;.handlers=ConsoleHandler, FileHandler ,XmlHandler,,NullHandler");
    // Requesting a logger starts the manager, which builds the root's handler chain.
    ZPR_LogManager_GetLogger("a");
    const ZPR_Logger* root = ZPR_LogManager_GetRootLogger();
    std::vector<ZPR_Result (*)(ZPR_LogHandler*, const ZPR_LogRecord*)> order;
    for (const ZPR_LogHandlerNode* node = root->handlers; node != nullptr; node = node->next) {
        order.push_back(node->handler.iface->Log);
    }
    // A handler's kind is identified by the Log function in its interface.
    const decltype(order) expected{ZPR_NullHandler_Log, ZPR_FileHandler_Log, ZPR_ConsoleHandler_Log};
    EXPECT_EQ(order, expected);

    std::vector<std::string> ran;
    Recorder first{{}, &ran, "first"};
    Recorder second{{}, &ran, "second"};
    ZPR_Logger* logger = ZPR_LogManager_GetLogger("b");
    const ZPR_LogHandler h1 = first.Handler();
    const ZPR_LogHandler h2 = second.Handler();
    // Each added handler also goes to the front of the chain, so h2 runs before h1. A null handler
    // is refused with INVALID_PARAMETERS.
    EXPECT_EQ(ZPR_Logger_AddHandler(logger, &h1), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_Logger_AddHandler(logger, &h2), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_Logger_AddHandler(logger, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    // b inherits INFO, so FINEST runs neither recorder, and ran ends up holding only the two
    // entries from "kept". Null file and function are accepted.
    ZPR_Logger_Log(logger, ZPR_LOG_LEVEL_FINEST, nullptr, 0, nullptr, "dropped");
    ZPR_Logger_Log(logger, ZPR_LOG_LEVEL_INFO, nullptr, 0, nullptr, "kept");
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
}

TEST_F(LogManagerTest, TheRecordCarriesTheStatementsPlaceAndTime) {
    // ALL is 0, so the unnamed level 250 passes. NullHandler on the root keeps the forwarded
    // record from printing anything.
    Configure("plist:.level=ALL;.handlers=NullHandler");
    ZPR_Logger* logger = ZPR_LogManager_GetLogger("qel.digest");
    Recorder recorder;
    const ZPR_LogHandler handler = recorder.Handler();
    ZPR_Logger_AddHandler(logger, &handler);
    ZPR_TimeStamp before{};
    ZPR_Time_GetNow(&before);
    // Formatting follows printf rules: %d gives -10003 and %llu gives 7.
    ZPR_Logger_Log(logger, 250, "Source.cpp", 42, "Function", "result=%d [%s] %llu", -10003, "(x)", 7ull);
    ZPR_TimeStamp after{};
    ZPR_Time_GetNow(&after);
    ASSERT_EQ(recorder.records.size(), 1u);
    const auto& record = recorder.records[0];
    EXPECT_EQ(record.logger, "qel.digest");
    EXPECT_EQ(record.level, 250);
    EXPECT_EQ(record.message, "result=-10003 [(x)] 7");
    EXPECT_EQ(record.file, "Source.cpp");
    EXPECT_EQ(record.line, 42u);
    EXPECT_EQ(record.function, "Function");
    EXPECT_GE(record.time_stamp.seconds, before.seconds);
    EXPECT_LE(record.time_stamp.seconds, after.seconds);
    // Time stamps carry whole milliseconds, so nanoseconds are always a multiple of 1000000.
    EXPECT_EQ(record.time_stamp.nanoseconds % 1000000, 0);
}

TEST_F(LogManagerTest, LongMessagesGrowTheBufferUpToItsLimit) {
    Configure("plist:.level=ALL;.handlers=NullHandler");
    ZPR_Logger* logger = ZPR_LogManager_GetLogger("long");
    Recorder recorder;
    const ZPR_LogHandler handler = recorder.Handler();
    ZPR_Logger_AddHandler(logger, &handler);
    struct Case {
        std::size_t length;
        std::size_t delivered;
    };
    // Lengths come in neighbouring pairs. Every length up to 61438 arrives whole, while 61439 and
    // 70000 are cut to their first 61438 characters.
    const Case cases[] = {{0, 0},         {510, 510},     {511, 511},     {9214, 9214},
                          {9215, 9215},   {61438, 61438}, {61439, 61438}, {70000, 61438}};
    for (const Case& c : cases) {
        recorder.records.clear();
        std::string message(c.length, 'x');
        // Ending the text with 'y' makes a cut message visibly differ from a whole one. A
        // 70000-character message arrives as 61438 x's with no y.
        if (c.length > 0) message.back() = 'y';
        ZPR_Logger_Log(logger, ZPR_LOG_LEVEL_INFO, nullptr, 0, nullptr, "%s", message.c_str());
        ASSERT_EQ(recorder.records.size(), 1u) << c.length;
        EXPECT_EQ(recorder.records[0].message, message.substr(0, c.delivered)) << c.length;
    }
}

TEST_F(LogManagerTest, TerminateEndsTheManagerAndTheNextRequestStartsAfresh) {
    // SetUp already stopped the manager, so ending it again reports INVALID_STATE.
    EXPECT_EQ(ZPR_LogManager_Terminate(), ZPR_ERROR_INVALID_STATE);
    Configure("plist:.level=WARNING");
    ZPR_LogManager_GetLogger("a");
    EXPECT_NE(ZPR_LogManager_GetRootLogger(), nullptr);
    EXPECT_EQ(ZPR_LogManager_SetContext(nullptr, nullptr), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_LogManager_Terminate(), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_LogManager_GetRootLogger(), nullptr);
    EXPECT_EQ(ZPR_LogManager_FindLogger("a"), nullptr);
    // Terminate also empties the configuration store, so the next start reads the variable anew.
    EXPECT_EQ(ZPR_LogConfig_GetValue(".level", nullptr), nullptr);

    Configure("plist:.level=FINE");
    ZPR_Logger* again = ZPR_LogManager_GetLogger("a");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->level, ZPR_LOG_LEVEL_FINE);
    // Init on a running manager succeeds and keeps the existing loggers.
    EXPECT_EQ(ZPR_LogManager_Init(), ZPR_SUCCESS);  // a second start changes nothing
    EXPECT_EQ(ZPR_LogManager_FindLogger("a"), again);
}

}  // namespace
