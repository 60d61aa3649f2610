// The text line and the network record byte for byte, and each handler class: console outputs,
// file names and open modes, UDP datagrams and TCP connections on the loopback interface.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "LoggingTestSupport.h"
#include "ZprMemoryStream.h"

namespace {

using logging_test::LoggingTest;
using logging_test::ReadFile;
using logging_test::WriteFile;

// The fields are logger name, level, message, time stamp (seconds, nanoseconds), source file, line
// and function. Lines show the nanoseconds as milliseconds, so 250000000 prints as 250 and 5000000
// as 5.
ZPR_LogRecord SampleRecord(ZPR_LogLevel level = ZPR_LOG_LEVEL_WARNING, const char* message = "m") {
    return ZPR_LogRecord{"qel.hmac", level, message, {1532787930, 250000000}, "S", 120, "F"};
}

// Formats one record into a growable memory stream and copies its bytes out. The stream is
// released before the memory stream is destroyed. EXPECT is used instead of ASSERT because gtest's
// ASSERT macros return void and cannot appear in a function returning a string.
std::string FormatLine(const ZPR_LogRecord& record, int colors, ZPR_UInt32 filter) {
    ZPR_MemoryStream* memory = nullptr;
    EXPECT_EQ(ZPR_MemoryStream_Create(0, &memory), ZPR_SUCCESS);
    ZPR_OutputStream* stream = nullptr;
    ZPR_MemoryStream_GetOutputStream(memory, &stream);
    EXPECT_EQ(ZPR_LogHandler_FormatLine(stream, &record, colors, filter), ZPR_SUCCESS);
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_MemoryStream_GetBuffer(memory, &buffer);
    std::string text(reinterpret_cast<const char*>(ZPR_DataBuffer_GetData(buffer)), ZPR_DataBuffer_GetDataSize(buffer));
    ZPR_Release(stream);
    ZPR_MemoryStream_Destroy(memory);
    return text;
}

// filter is a bit set: 1 drops "S(120): ", 2 drops the time stamp and 4 drops "[F] ". So 7 leaves
// logger, level and message, and 6 keeps only the source. With colors on, a named level is wrapped
// in its GetAnsiColor code plus ";1". An unnamed level prints its number (250, 0, -3), and OFF
// prints uncoloured.
TEST(LogLine, PiecesByFilterColourAndLevel) {
    struct Case {
        const char* label;
        ZPR_LogRecord record;
        int colors;
        ZPR_UInt32 filter;
        std::string expected;
    };
    ZPR_LogRecord root = SampleRecord();
    root.logger_name = "";
    // Null source file and function print as empty, leaving "(120): " and "[]". A time of {7,
    // 5000000} prints as "7:5".
    ZPR_LogRecord bare = SampleRecord(ZPR_LOG_LEVEL_INFO);
    bare.source_file = nullptr;
    bare.source_function = nullptr;
    bare.time_stamp = {7, 5000000};
    const Case cases[] = {
        {"plain", SampleRecord(), 0, 0, "S(120): [qel.hmac] 1532787930:250 [F] WARNING: m\r\n"},
        {"colours", SampleRecord(), 1, 0, "S(120): [qel.hmac] 1532787930:250 [F] \x1b[33;1mWARNING\x1b[0m: m\r\n"},
        {"severe colour", SampleRecord(ZPR_LOG_LEVEL_SEVERE), 1, 7, "[qel.hmac] \x1b[31;1mSEVERE\x1b[0m: m\r\n"},
        {"no source", SampleRecord(), 0, 1, "[qel.hmac] 1532787930:250 [F] WARNING: m\r\n"},
        {"no time", SampleRecord(), 0, 2, "S(120): [qel.hmac] [F] WARNING: m\r\n"},
        {"no function", SampleRecord(), 0, 4, "S(120): [qel.hmac] 1532787930:250 WARNING: m\r\n"},
        {"filter 7", SampleRecord(), 0, 7, "[qel.hmac] WARNING: m\r\n"},
        {"unnamed level", SampleRecord(250), 1, 7, "[qel.hmac] 250: m\r\n"},
        {"ALL", SampleRecord(ZPR_LOG_LEVEL_ALL), 0, 7, "[qel.hmac] 0: m\r\n"},
        {"negative level", SampleRecord(-3), 0, 7, "[qel.hmac] -3: m\r\n"},
        {"OFF has no colour", SampleRecord(ZPR_LOG_LEVEL_OFF), 1, 7, "[qel.hmac] OFF: m\r\n"},
        {"root", root, 0, 6, "S(120): [] WARNING: m\r\n"},
        {"missing texts", bare, 0, 0, "(120): [qel.hmac] 7:5 [] INFO: m\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatLine(c.record, c.colors, c.filter), c.expected) << c.label;
}

// The network form is a series of "\r\n"-ended header lines, a blank line, then the message with
// no terminator. Content-Length counts the message bytes (3 for "abc"), and the third argument
// becomes Sequence-Number.
TEST(NetworkRecord, HeaderLinesThenTheMessage) {
    ZPR_String text = nullptr;
    const ZPR_LogRecord record = SampleRecord(ZPR_LOG_LEVEL_WARNING, "abc");
    ASSERT_EQ(ZPR_LogRecord_FormatMessage(&text, &record, 17), ZPR_SUCCESS);
    EXPECT_STREQ(ZPR_String_GetText(&text),
                 "Logger: qel.hmac\r\nLevel: WARNING\r\nSource-File: S\r\nSource-Function: F\r\nSource-Line: 120\r\n"
                 "TimeStamp: 1532787930:250\r\nSequence-Number: 17\r\nContent-Length: 3\r\n\r\nabc");

    // Empty or null texts become empty header values, and the largest 32-bit sequence number is
    // written in full. The expected text starting with "Logger:" shows that the reused string is
    // replaced, not appended to.
    ZPR_LogRecord bare{"", 250, "", {0, 0}, nullptr, 0, nullptr};
    ASSERT_EQ(ZPR_LogRecord_FormatMessage(&text, &bare, 4294967295u), ZPR_SUCCESS);
    EXPECT_STREQ(ZPR_String_GetText(&text),
                 "Logger: \r\nLevel: 250\r\nSource-File: \r\nSource-Function: \r\nSource-Line: 0\r\n"
                 "TimeStamp: 0:0\r\nSequence-Number: 4294967295\r\nContent-Length: 0\r\n\r\n");
    ZPR_String_Destruct(&text);
}

class LogHandlersTest : public LoggingTest {
protected:
    // Reorders the arguments so the calls below read as logger, class name, handler.
    static ZPR_Result Create(const char* logger, const char* class_name, ZPR_LogHandler* handler) {
        return ZPR_LogHandler_Create(logger, handler, class_name);
    }
};

TEST_F(LogHandlersTest, FactoryKnowsFiveExactClassNames) {
    ZPR_LogHandler handler{reinterpret_cast<void*>(1), nullptr};
    // Class names match exactly: lower case, a trailing space or an empty name gives
    // UNKNOWN_LOG_HANDLER and leaves iface null.
    for (const char* unknown : {"XmlHandler", "consolehandler", "ConsoleHandler ", ""}) {
        EXPECT_EQ(Create("a", unknown, &handler), ZPR_ERROR_UNKNOWN_LOG_HANDLER) << unknown;
        EXPECT_EQ(handler.iface, nullptr) << unknown;
    }
    ASSERT_EQ(Create("a", "NullHandler", &handler), ZPR_SUCCESS);
    // A NullHandler's Log is the exported ZPR_NullHandler_Log; it accepts a record and reports
    // success.
    EXPECT_EQ(handler.iface->Log, ZPR_NullHandler_Log);
    const ZPR_LogRecord record = SampleRecord();
    EXPECT_EQ(handler.iface->Log(&handler, &record), ZPR_SUCCESS);
    EXPECT_EQ(handler.iface->Destroy(&handler), ZPR_SUCCESS);
}

TEST_F(LogHandlersTest, ConsoleOutputsColoursAndFilter) {
    struct Case {
        const char* config;
        std::string expected;
    };
    const std::string line = "S(120): [qel.hmac] 1532787930:250 [F] WARNING: m\r\n";
    // outputs 0 and "none" write nothing, and 3 writes the line twice. A colors value that is
    // neither true nor false ("2") leaves colour off, and a filter that does not parse is ignored.
    // Keys need the logger name and the dot: "ConsoleHandler.filter" and "x.ConsoleHandlerfilter"
    // change nothing for logger "x".
    const Case cases[] = {
        {"", line},  // outputs 1: the debugger stand-in writes nothing, standard output once
        {"x.ConsoleHandler.outputs=2;x.ConsoleHandler.colors=on", "S(120): [qel.hmac] 1532787930:250 [F] "
                                                                  "\x1b[33;1mWARNING\x1b[0m: m\r\n"},
        {"x.ConsoleHandler.outputs=3", line + line},
        {"x.ConsoleHandler.outputs=0", ""},
        {"x.ConsoleHandler.outputs=none", ""},
        {"x.ConsoleHandler.outputs= 2junk;x.ConsoleHandler.colors=2", line},
        {"x.ConsoleHandler.filter=7;x.ConsoleHandler.colors=false", "[qel.hmac] WARNING: m\r\n"},
        {"x.ConsoleHandler.filter=bad", line},
        {"ConsoleHandler.filter=7;x.ConsoleHandlerfilter=7", line},
    };
    // Each case rebuilds the store and a fresh handler for logger "x", then captures standard
    // output around one Log call.
    for (const Case& c : cases) {
        ZPR_LogConfig_Clear();
        ZPR_LogConfig_ParseText(c.config, static_cast<ZPR_Size>(std::strlen(c.config)));
        ZPR_LogHandler handler{};
        ASSERT_EQ(Create("x", "ConsoleHandler", &handler), ZPR_SUCCESS) << c.config;
        const ZPR_LogRecord record = SampleRecord();
        testing::internal::CaptureStdout();
        handler.iface->Log(&handler, &record);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.config;
        handler.iface->Destroy(&handler);
    }
}

// Longer than the two lines each case writes.
constexpr const char* kLongEarlierLog =
    "an earlier log, longer than what the handler writes, whose tail must not stay behind the new lines\n"
    "an earlier log, longer than what the handler writes, whose tail must not stay behind the new lines\n";

// The file name defaults to the logger name plus ".log", or "_brenox.log" for the root logger "".
// "<logger>.FileHandler.filename" names another file. Root-logger keys begin with the dot.
// keeps_earlier marks the cases where the new lines follow the earlier content instead of
// replacing it.
TEST_F(LogHandlersTest, FileNamesAndOpenModes) {
    struct Case {
        const char* logger;
        const char* config;
        const char* file;
        const char* earlier;  // content before the handler opens the file
        std::string expected_prefix;  // what the file starts with afterwards
        bool keeps_earlier;
    };
    const std::string line = "S(120): [qel.hmac] 1532787930:250 [F] WARNING: m\r\n";
    const Case cases[] = {
        {"", "", "_brenox.log", "earlier\n", "earlier\n" + line, true},
        {"qel.hmac", "", "qel.hmac.log", nullptr, line, false},
        {"qel.hmac", "qel.hmac.FileHandler.append=no", "qel.hmac.log", "old\n", "old\n" + line, true},
        {"qel.hmac", "qel.hmac.FileHandler.filename=own.txt", "own.txt", nullptr, line, false},
        // Any other append value starts the file afresh, leaving nothing of a longer earlier file.
        {"", ".FileHandler.append=true", "_brenox.log", kLongEarlierLog, line, false},
        {"", ".FileHandler.append=whatever", "_brenox.log", "x\n", line, false},
    };
    for (const Case& c : cases) {
        ZPR_LogConfig_Clear();
        ZPR_LogConfig_ParseText(c.config, static_cast<ZPR_Size>(std::strlen(c.config)));
        const std::string path = Path(c.file);
        // Removing the file first keeps one case's output from reaching the next. A case with no
        // earlier content then starts without a file.
        std::remove(path.c_str());
        if (c.earlier != nullptr) WriteFile(path, c.earlier);
        ZPR_LogHandler handler{};
        ASSERT_EQ(Create(c.logger, "FileHandler", &handler), ZPR_SUCCESS) << c.config;
        const ZPR_LogRecord record = SampleRecord();
        handler.iface->Log(&handler, &record);
        handler.iface->Log(&handler, &record);
        handler.iface->Destroy(&handler);
        // The two Log calls add two lines, and the file must hold exactly these after any kept
        // text. A truncating open must leave no tail of kLongEarlierLog behind.
        const std::string expected = (c.keeps_earlier ? std::string(c.earlier) : std::string()) + line + line;
        EXPECT_EQ(ReadFile(path), expected) << c.logger << " / " << c.config;
        EXPECT_EQ(ReadFile(path).substr(0, c.expected_prefix.size()), c.expected_prefix) << c.config;
    }
}

// Creating and destroying handlers without logging must neither truncate "_brenox.log", under
// either append value, nor create "missing.log". The file is first touched by Log.
TEST_F(LogHandlersTest, FileIsOpenedByTheFirstRecord) {
    // A handler that never logs leaves its file as it was, whatever its open mode.
    for (const char* append : {"true", "no"}) {
        SCOPED_TRACE(append);
        ZPR_LogConfig_Clear();
        ZPR_LogConfig_SetValue(".FileHandler.append", append);
        WriteFile(Path("_brenox.log"), kLongEarlierLog);
        std::remove(Path("missing.log").c_str());
        ZPR_LogConfig_SetValue("m.FileHandler.filename", "missing.log");
        ZPR_LogHandler kept{};
        ZPR_LogHandler unborn{};
        ASSERT_EQ(Create("", "FileHandler", &kept), ZPR_SUCCESS);
        ASSERT_EQ(Create("m", "FileHandler", &unborn), ZPR_SUCCESS);
        kept.iface->Destroy(&kept);
        unborn.iface->Destroy(&unborn);
        EXPECT_EQ(ReadFile(Path("_brenox.log")), kLongEarlierLog);
        EXPECT_FALSE(std::filesystem::exists(Path("missing.log")));
    }
}

// When the file's directory does not exist, neither Create nor Log fails: both records are dropped
// with success and no file appears.
TEST_F(LogHandlersTest, FileThatCannotBeOpenedDropsTheRecords) {
    ZPR_LogConfig_SetValue("a.FileHandler.filename", Path("no/such/dir/a.log").c_str());
    ZPR_LogHandler handler{nullptr, nullptr};
    ASSERT_EQ(Create("a", "FileHandler", &handler), ZPR_SUCCESS);
    const ZPR_LogRecord record = SampleRecord();
    EXPECT_EQ(handler.iface->Log(&handler, &record), ZPR_SUCCESS);
    EXPECT_EQ(handler.iface->Log(&handler, &record), ZPR_SUCCESS);
    handler.iface->Destroy(&handler);
    EXPECT_FALSE(std::filesystem::exists(Path("no/such/dir/a.log")));
}

// A socket of the test's own on 127.0.0.1, with a port picked by the system.
class LoopbackSocket {
public:
    // Binding with sin_port left 0 by the value-initialised address lets the system pick a free
    // port. getsockname reads the port back in network byte order, hence ntohs. On any failure the
    // descriptor is closed and ok() is false.
    explicit LoopbackSocket(int type) : fd_(::socket(AF_INET, type, 0)) {
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            Close();
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { Close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int port() const { return port_; }
    // Setting fd_ to -1 makes a second Close, including the destructor's, do nothing.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Waits at most `ms` for the socket to become readable.
    static bool Readable(int fd, int ms) {
        // poll returns the count of ready descriptors, so 1 means readable. A timeout (0) or an
        // error (-1) gives false.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Gives "<nothing>" if no datagram arrives within 3 s. One recv takes exactly one datagram, cut to
// 4096 bytes if longer.
std::string ReceiveDatagram(int fd) {
    if (!LoopbackSocket::Readable(fd, 3000)) return "<nothing>";
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(n));
}

// Each record goes out as its own datagram: the network form plus one NUL byte. Sequence-Number
// counts from 0 for each handler.
TEST_F(LogHandlersTest, UdpRecordIsOneDatagramEndingInOneNul) {
    LoopbackSocket receiver(SOCK_DGRAM);
    if (!receiver.ok()) GTEST_SKIP() << "no UDP socket on the loopback interface";
    const std::string config = "qel.hmac.UdpHandler.hostname=127.0.0.1;qel.hmac.UdpHandler.port=" +
                               std::to_string(receiver.port());
    ZPR_LogConfig_ParseText(config.data(), static_cast<ZPR_Size>(config.size()));
    ZPR_LogHandler handler{};
    ASSERT_EQ(Create("qel.hmac", "UdpHandler", &handler), ZPR_SUCCESS);
    const ZPR_LogRecord record = SampleRecord(ZPR_LOG_LEVEL_WARNING, "abc");
    handler.iface->Log(&handler, &record);
    handler.iface->Log(&handler, &record);
    handler.iface->Destroy(&handler);

    const std::string header =
        "Logger: qel.hmac\r\nLevel: WARNING\r\nSource-File: S\r\nSource-Function: F\r\nSource-Line: 120\r\n"
        "TimeStamp: 1532787930:250\r\nSequence-Number: ";
    // UDP keeps datagram boundaries, so each ReceiveDatagram yields one record, and on loopback
    // they are expected in order.
    EXPECT_EQ(ReceiveDatagram(receiver.fd()), header + "0\r\nContent-Length: 3\r\n\r\nabc" + std::string(1, '\0'));
    EXPECT_EQ(ReceiveDatagram(receiver.fd()), header + "1\r\nContent-Length: 3\r\n\r\nabc" + std::string(1, '\0'));
}

TEST_F(LogHandlersTest, UdpHostThatDoesNotResolveLeavesNoHandler) {
    // An empty hostname cannot be resolved. Create fails with HOST_UNKNOWN and leaves iface null,
    // so there is no handler to destroy.
    ZPR_LogConfig_SetValue("a.UdpHandler.hostname", "");
    ZPR_LogHandler handler{nullptr, nullptr};
    EXPECT_EQ(Create("a", "UdpHandler", &handler), ZPR_ERROR_HOST_UNKNOWN);
    EXPECT_EQ(handler.iface, nullptr);
}

// Reads from an accepted connection until `count` records have arrived (each found by its
// Content-Length) or the wait runs out.
std::string ReadRecords(int fd, int count) {
    std::string data;
    int complete = 0;
    // Stops when `count` records are complete, when nothing arrives for 3 s, or when recv reports
    // a close or error (n <= 0).
    while (complete < count && LoopbackSocket::Readable(fd, 3000)) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // The whole buffer is rescanned from its start after each recv, so complete counts every
        // record received so far.
        complete = 0;
        std::size_t at = 0;
        for (;;) {
            const std::size_t length_at = data.find("Content-Length: ", at);
            const std::size_t body_at = data.find("\r\n\r\n", at);
            if (length_at == std::string::npos || body_at == std::string::npos) break;
            // stoul reads the digits after the 16-character "Content-Length: " and stops at "\r".
            // The record ends 4 bytes past the blank line's start plus that length; for "one" that
            // is body_at + 4 + 3. If the record is still incomplete, the scan waits for more data.
            const std::size_t end = body_at + 4 + std::stoul(data.substr(length_at + 16));
            if (end > data.size()) break;
            ++complete;
            at = end;
        }
    }
    return data;
}

// Both records are logged before the test calls accept. A connect to a listening socket can
// complete from its backlog, so the bytes wait in the socket until accept.
TEST_F(LogHandlersTest, TcpRecordsFollowEachOtherOnOneConnection) {
    LoopbackSocket listener(SOCK_STREAM);
    if (!listener.ok() || ::listen(listener.fd(), 4) != 0) GTEST_SKIP() << "no TCP listener on the loopback interface";
    const std::string config = "t.TcpHandler.hostname=127.0.0.1;t.TcpHandler.port=" + std::to_string(listener.port());
    ZPR_LogConfig_ParseText(config.data(), static_cast<ZPR_Size>(config.size()));
    ZPR_LogHandler handler{};
    ASSERT_EQ(Create("t", "TcpHandler", &handler), ZPR_SUCCESS);
    const ZPR_LogRecord first = SampleRecord(ZPR_LOG_LEVEL_WARNING, "one");
    const ZPR_LogRecord second = SampleRecord(ZPR_LOG_LEVEL_SEVERE, "two!");
    handler.iface->Log(&handler, &first);
    handler.iface->Log(&handler, &second);

    // A listening socket turns readable once a connection is waiting to be accepted.
    ASSERT_TRUE(LoopbackSocket::Readable(listener.fd(), 3000));
    const int connection = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const std::string data = ReadRecords(connection, 2);
    EXPECT_EQ(data,
              "Logger: qel.hmac\r\nLevel: WARNING\r\nSource-File: S\r\nSource-Function: F\r\nSource-Line: 120\r\n"
              "TimeStamp: 1532787930:250\r\nSequence-Number: 0\r\nContent-Length: 3\r\n\r\none"
              "Logger: qel.hmac\r\nLevel: SEVERE\r\nSource-File: S\r\nSource-Function: F\r\nSource-Line: 120\r\n"
              "TimeStamp: 1532787930:250\r\nSequence-Number: 1\r\nContent-Length: 4\r\n\r\ntwo!");
    // One connection serves both records.
    EXPECT_FALSE(LoopbackSocket::Readable(listener.fd(), 100));
    ::close(connection);
    handler.iface->Destroy(&handler);
}

TEST_F(LogHandlersTest, TcpRecordsWithoutAListenerAreDroppedAndTheNextConnectsAnew) {
    // A port that nobody listens on: take one from the system and give it back.
    LoopbackSocket probe(SOCK_STREAM);
    if (!probe.ok()) GTEST_SKIP() << "no TCP socket on the loopback interface";
    const int port = probe.port();
    // The port is given back before the handler uses it. On the loopback interface a connect to it
    // is then refused at once.
    probe.Close();

    const std::string config = "t.TcpHandler.hostname=127.0.0.1;t.TcpHandler.port=" + std::to_string(port);
    ZPR_LogConfig_ParseText(config.data(), static_cast<ZPR_Size>(config.size()));
    ZPR_LogHandler handler{};
    ASSERT_EQ(Create("t", "TcpHandler", &handler), ZPR_SUCCESS);
    const ZPR_LogRecord lost = SampleRecord(ZPR_LOG_LEVEL_WARNING, "lost");
    handler.iface->Log(&handler, &lost);  // refused at once on the loopback interface
    // The refused record is dropped without using up a sequence number, so the next record that
    // gets through is numbered 0.
    EXPECT_EQ(static_cast<ZPR_TcpHandler*>(handler.instance)->sequence_number, 0u);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int reuse = 1;
    // SO_REUSEADDR lets the bind succeed on the port just released. If another socket took the
    // port meanwhile, the test skips and destroys the handler first.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        handler.iface->Destroy(&handler);
        GTEST_SKIP() << "the probed port was taken in the meantime";
    }
    const ZPR_LogRecord kept = SampleRecord(ZPR_LOG_LEVEL_WARNING, "kept");
    // The failed attempt left no connection, so this record makes the handler connect again to the
    // now-listening port.
    handler.iface->Log(&handler, &kept);
    ASSERT_TRUE(LoopbackSocket::Readable(listener, 3000));
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const std::string data = ReadRecords(connection, 1);
    // "kept" must arrive as Sequence-Number 0 with Content-Length 4, and no bytes of "lost" may
    // follow later.
    EXPECT_NE(data.find("Sequence-Number: 0\r\nContent-Length: 4\r\n\r\nkept"), std::string::npos) << data;
    EXPECT_EQ(data.find("lost"), std::string::npos);
    ::close(connection);
    ::close(listener);
    handler.iface->Destroy(&handler);
}

TEST_F(LogHandlersTest, TcpDefaultsToTheLocalHostAndItsPort) {
    // Without a hostname key the host is "localhost". The port keeps only its low 16 bits: 70000 -
    // 65536 = 4464.
    ZPR_LogConfig_SetValue("t.TcpHandler.port", "70000");  // the low 16 bits: 4464
    ZPR_LogHandler handler{};
    ASSERT_EQ(Create("t", "TcpHandler", &handler), ZPR_SUCCESS);
    auto* tcp = static_cast<ZPR_TcpHandler*>(handler.instance);
    EXPECT_STREQ(ZPR_String_GetText(&tcp->host), "localhost");
    EXPECT_EQ(tcp->port, 4464);
    EXPECT_EQ(tcp->stream, nullptr);  // no connection before the first record
    handler.iface->Destroy(&handler);

    // After Clear there is no port key, so the handler uses ZPR_LOG_TCP_HANDLER_DEFAULT_PORT.
    ZPR_LogConfig_Clear();
    ASSERT_EQ(Create("t", "TcpHandler", &handler), ZPR_SUCCESS);
    EXPECT_EQ(static_cast<ZPR_TcpHandler*>(handler.instance)->port, ZPR_LOG_TCP_HANDLER_DEFAULT_PORT);
    handler.iface->Destroy(&handler);
}

}  // namespace
