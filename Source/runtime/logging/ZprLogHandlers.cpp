/*
 * Turns a logger's records into output through handler classes. Each handler is an instance
 * pointer paired with a static table of Log and Destroy functions. ZPR_LogHandler_Create picks the
 * class by name, and each class reads its options from the log configuration under the logger name
 * plus the class part. The console and file handlers render one text line with
 * ZPR_LogHandler_FormatLine into a memory stream and pass it on in one call. The TCP and UDP
 * handlers send the header-and-body text of ZPR_LogRecord_FormatMessage with a per-handler
 * sequence number, and every Log function returns success even when nothing was written.
 */
#include "ZprLogHandlers.h"

#include <cstring>
#include <new>

#include "ZprByteOrder.h"
#include "ZprDataBuffer.h"
#include "ZprFile.h"
#include "ZprLogScoped.h"
#include "ZprMemoryStream.h"
#include "ZprSocket.h"
#include "ZprStreamHelpers.h"
#include "ZprTcpSocket.h"

namespace {

// One constant table per class, shared by all handlers of that class; per-handler state lives in
// the instance that each Create allocates, and the null class has none.
constexpr ZPR_LogHandlerInterface kNullInterface{ZPR_NullHandler_Log, ZPR_NullHandler_Destroy};
constexpr ZPR_LogHandlerInterface kConsoleInterface{ZPR_ConsoleHandler_Log, ZPR_ConsoleHandler_Destroy};
constexpr ZPR_LogHandlerInterface kFileInterface{ZPR_FileHandler_Log, ZPR_FileHandler_Destroy};
constexpr ZPR_LogHandlerInterface kTcpInterface{ZPR_TcpHandler_Log, ZPR_TcpHandler_Destroy};
constexpr ZPR_LogHandlerInterface kUdpInterface{ZPR_UdpHandler_Log, ZPR_UdpHandler_Destroy};

// The escape byte that opens the ANSI colour sequences in the console line.
constexpr char kEscape = 0x1B;

// Lets absent record fields print as nothing instead of handing null to the string writers.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// A handler option: the key is the logger name, the class part and the option.
const char* Option(const char* logger_name, const char* class_part, const char* option) {
    // For logger "net" and class part ".ConsoleHandler" the prefix is "net.ConsoleHandler", which
    // is then looked up with an option such as ".colors". Failing to build the prefix returns
    // null, so callers fall back to their default exactly as for an absent option.
    ZPR_ScopedString prefix;
    if (ZPR_String_Assign(prefix.get(), logger_name) != ZPR_SUCCESS ||
        ZPR_String_Append(prefix.get(), class_part) != ZPR_SUCCESS) {
        return nullptr;
    }
    return ZPR_LogConfig_GetValue(prefix.text(), option);
}

// Integer options: leading white space, an optional sign, digits up to the first other character.
bool ParseLenient(const char* text, ZPR_Int32* value) {
    return text != nullptr && ZPR_ParseInteger32(text, value, 1) == ZPR_SUCCESS;
}

// A missing or unparsable option yields the fallback. A parsed value keeps only its low 16 bits,
// so 70000 becomes 4464 and -1 becomes 65535.
ZPR_UInt16 PortOption(const char* logger_name, const char* class_part, ZPR_UInt16 fallback) {
    ZPR_Int32 port = 0;
    if (!ParseLenient(Option(logger_name, class_part, ".port"), &port)) return fallback;
    return static_cast<ZPR_UInt16>(static_cast<ZPR_UInt32>(port) & 0xFFFF);
}

ZPR_Result WriteDecimal(ZPR_OutputStream* stream, ZPR_Int64 value) {
    // 24 bytes hold any 64-bit value: at most 19 digits, a sign and the terminating NUL.
    char digits[24];
    ZPR_CHECK(ZPR_IntegerToString(value, digits, sizeof digits));
    return ZPR_OutputStream_WriteString(stream, digits);
}

ZPR_Result AppendDecimal(ZPR_String* out, ZPR_Int64 value) {
    char digits[24];
    ZPR_CHECK(ZPR_IntegerToString(value, digits, sizeof digits));
    return ZPR_String_Append(out, digits);
}

ZPR_Result WriteLevelName(ZPR_OutputStream* stream, ZPR_LogLevel level) {
    const char* name = ZPR_LogLevel_GetName(level);
    // A level with no registered name is written as its number, so an unnamed level 35 appears as
    // "35".
    if (name[0] == '\0') return WriteDecimal(stream, level);
    return ZPR_OutputStream_WriteString(stream, name);
}

struct FileDeleter {
    // The file is destroyed only through its ZPR_Disposable interface; when the lookup yields
    // none, nothing is done.
    void operator()(ZPR_File* file) const {
        if (ZPR_Disposable* disposable = ZPR_GetInterface<ZPR_Disposable>(file)) disposable->Destroy();
    }
};
using ScopedFile = std::unique_ptr<ZPR_File, FileDeleter>;

struct SocketDeleter {
    // Lets one holder type release both TCP and UDP sockets through ZPR_Socket_Destroy.
    void operator()(ZPR_Interface* socket) const { ZPR_Socket_Destroy(socket); }
};
using ScopedSocket = std::unique_ptr<ZPR_Interface, SocketDeleter>;

struct MemoryStreamDeleter {
    void operator()(ZPR_MemoryStream* stream) const { ZPR_MemoryStream_Destroy(stream); }
};
using ScopedMemoryStream = std::unique_ptr<ZPR_MemoryStream, MemoryStreamDeleter>;

// Formats one line into memory, so a handler passes it on in one piece; with `terminate` the line
// ends with a NUL byte for the console's text calls. Null when the line could not be formed.
const ZPR_DataBuffer* FormatLineInMemory(ScopedMemoryStream* memory, const ZPR_LogRecord* record, int use_colors,
                                         ZPR_UInt32 filter, bool terminate) {
    ZPR_MemoryStream* created = nullptr;
    // The stream is handed to the caller's holder right after creation. The returned buffer
    // therefore stays valid until that holder is reset or leaves scope, and every early return
    // still frees the stream.
    if (ZPR_MemoryStream_Create(4096, &created) != ZPR_SUCCESS) return nullptr;
    memory->reset(created);
    ZPR_Ref<ZPR_OutputStream> stream;
    // This output stream reference is released when the function returns; the written bytes stay
    // in the memory stream's buffer.
    if (ZPR_MemoryStream_GetOutputStream(created, stream.out()) != ZPR_SUCCESS) return nullptr;
    const char nul = '\0';
    if (ZPR_LogHandler_FormatLine(stream.get(), record, use_colors, filter) != ZPR_SUCCESS ||
        (terminate && ZPR_OutputStream_WriteFully(stream.get(), &nul, 1) != ZPR_SUCCESS)) {
        return nullptr;
    }
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_MemoryStream_GetBuffer(created, &buffer);
    return buffer;
}

}  // namespace

// Class names are compared exactly and case-sensitively, so "consolehandler" or " ConsoleHandler"
// counts as unknown. The null class ignores the logger name, and `handler` is written only by the
// chosen Create function.
ZPR_Result ZPR_LogHandler_Create(const char* logger_name, ZPR_LogHandler* handler, const char* class_name) {
    if (handler == nullptr || class_name == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (std::strcmp(class_name, "NullHandler") == 0) return ZPR_NullHandler_Create(handler);
    if (std::strcmp(class_name, "FileHandler") == 0) return ZPR_FileHandler_Create(logger_name, handler);
    if (std::strcmp(class_name, "ConsoleHandler") == 0) return ZPR_ConsoleHandler_Create(logger_name, handler);
    if (std::strcmp(class_name, "TcpHandler") == 0) return ZPR_TcpHandler_Create(logger_name, handler);
    if (std::strcmp(class_name, "UdpHandler") == 0) return ZPR_UdpHandler_Create(logger_name, handler);
    return ZPR_ERROR_UNKNOWN_LOG_HANDLER;
}

ZPR_Result ZPR_LogHandler_FormatLine(ZPR_OutputStream* stream, const ZPR_LogRecord* record, int use_colors,
                                     ZPR_UInt32 filter) {
    // Optional parts are dropped by filter bits, which combine. Filter 3 leaves out source and
    // time stamp and gives "[net] [func] INFO: text" followed by CR LF.
    if (stream == nullptr || record == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (!(filter & ZPR_LOG_FILTER_NO_SOURCE)) {
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, OrEmpty(record->source_file)));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, "("));
        ZPR_CHECK(WriteDecimal(stream, record->source_line));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, "): "));
    }
    ZPR_CHECK(ZPR_OutputStream_WriteString(stream, "["));
    ZPR_CHECK(ZPR_OutputStream_WriteString(stream, OrEmpty(record->logger_name)));
    ZPR_CHECK(ZPR_OutputStream_WriteString(stream, "] "));
    if (!(filter & ZPR_LOG_FILTER_NO_TIMESTAMP)) {
        ZPR_CHECK(WriteDecimal(stream, record->time_stamp.seconds));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, ":"));
        // Milliseconds are the nanoseconds divided by 1000000 and truncated, so 250999999 ns gives
        // 250.
        ZPR_CHECK(WriteDecimal(stream, record->time_stamp.nanoseconds / 1000000));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, " "));
    }
    if (!(filter & ZPR_LOG_FILTER_NO_FUNCTION)) {
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, "["));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, OrEmpty(record->source_function)));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, "] "));
    }
    // Colour is used only when the caller asks for it and the level has an ANSI colour. Otherwise
    // the level name is written with no escape codes around it.
    const char* color = use_colors ? ZPR_LogLevel_GetAnsiColor(record->level) : nullptr;
    if (color != nullptr) {
        // ESC "[" color ";1m" selects the bold colour, and the reset sequence ESC "[0m" after the
        // level name keeps the message in the terminal's normal colour.
        const char start[] = {kEscape, '[', '\0'};
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, start));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, color));
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, ";1m"));
    }
    ZPR_CHECK(WriteLevelName(stream, record->level));
    if (color != nullptr) {
        const char reset[] = {kEscape, '[', '0', 'm', '\0'};
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, reset));
    }
    ZPR_CHECK(ZPR_OutputStream_WriteString(stream, ": "));
    ZPR_CHECK(ZPR_OutputStream_WriteString(stream, OrEmpty(record->message)));
    // Every line ends with CR LF, whatever filter bits are set.
    return ZPR_OutputStream_WriteString(stream, "\r\n");
}

ZPR_Result ZPR_LogRecord_FormatMessage(ZPR_String* out, const ZPR_LogRecord* record, ZPR_UInt32 sequence_number) {
    if (out == nullptr || record == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_String_Destruct(out);
    // 2048 bytes are reserved up front, so most records need no growth while their header lines
    // are appended.
    ZPR_CHECK(ZPR_String_Reserve(out, 2048));
    const char* message = OrEmpty(record->message);
    ZPR_CHECK(ZPR_String_Append(out, "Logger: "));
    ZPR_CHECK(ZPR_String_Append(out, OrEmpty(record->logger_name)));
    ZPR_CHECK(ZPR_String_Append(out, "\r\nLevel: "));
    const char* level_name = ZPR_LogLevel_GetName(record->level);
    if (level_name[0] == '\0') {
        ZPR_CHECK(AppendDecimal(out, record->level));
    } else {
        ZPR_CHECK(ZPR_String_Append(out, level_name));
    }
    ZPR_CHECK(ZPR_String_Append(out, "\r\nSource-File: "));
    ZPR_CHECK(ZPR_String_Append(out, OrEmpty(record->source_file)));
    ZPR_CHECK(ZPR_String_Append(out, "\r\nSource-Function: "));
    ZPR_CHECK(ZPR_String_Append(out, OrEmpty(record->source_function)));
    ZPR_CHECK(ZPR_String_Append(out, "\r\nSource-Line: "));
    ZPR_CHECK(AppendDecimal(out, record->source_line));
    ZPR_CHECK(ZPR_String_Append(out, "\r\nTimeStamp: "));
    ZPR_CHECK(AppendDecimal(out, record->time_stamp.seconds));
    ZPR_CHECK(ZPR_String_Append(out, ":"));
    ZPR_CHECK(AppendDecimal(out, record->time_stamp.nanoseconds / 1000000));
    ZPR_CHECK(ZPR_String_Append(out, "\r\nSequence-Number: "));
    // The caller's counter is written as given; the TCP and UDP handlers advance theirs after each
    // call.
    ZPR_CHECK(AppendDecimal(out, sequence_number));
    ZPR_CHECK(ZPR_String_Append(out, "\r\nContent-Length: "));
    // Content-Length counts the message bytes by strlen, with no terminator, so "hello" gives
    // "Content-Length: 5".
    ZPR_CHECK(AppendDecimal(out, static_cast<ZPR_Int64>(std::strlen(message))));
    ZPR_CHECK(ZPR_String_Append(out, "\r\n\r\n"));
    return ZPR_String_Append(out, message);
}

// Null handler.

ZPR_Result ZPR_NullHandler_Create(ZPR_LogHandler* handler) {
    if (handler == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Instance stays null because the null class keeps no state; its Log drops every record.
    handler->instance = nullptr;
    handler->iface = &kNullInterface;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_NullHandler_Log(ZPR_LogHandler*, const ZPR_LogRecord*) { return ZPR_SUCCESS; }
ZPR_Result ZPR_NullHandler_Destroy(ZPR_LogHandler*) { return ZPR_SUCCESS; }

// Console handler.

ZPR_Result ZPR_ConsoleHandler_Create(const char* logger_name, ZPR_LogHandler* handler) {
    if (handler == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Defaults before the options are read: output to the debugger and standard output, no
    // colours, and no filter, which means a full line.
    auto* console = new (std::nothrow) ZPR_ConsoleHandler{ZPR_LOG_CONSOLE_OUTPUT_DEBUGGER, 0, 0};
    if (console == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    // Colours are on only for a value the configuration counts as true; a missing option leaves
    // them off.
    console->use_colors = ZPR_LogConfig_IsTrue(Option(logger_name, ".ConsoleHandler", ".colors"));
    if (const char* outputs = Option(logger_name, ".ConsoleHandler", ".outputs")) {
        ZPR_Int32 value = 0;
        // An outputs option that is present but unparsable sets 0, so the handler prints nothing,
        // while an absent option keeps the debugger default. The filter option below behaves the
        // same way, where 0 means a full line.
        console->outputs = ParseLenient(outputs, &value) ? static_cast<ZPR_UInt32>(value) : 0;
    }
    if (const char* filter = Option(logger_name, ".ConsoleHandler", ".filter")) {
        ZPR_Int32 value = 0;
        console->filter = ParseLenient(filter, &value) ? static_cast<ZPR_UInt32>(value) : 0;
    }
    handler->instance = console;
    handler->iface = &kConsoleInterface;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_ConsoleHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record) {
    const auto* console = static_cast<const ZPR_ConsoleHandler*>(self->instance);
    ScopedMemoryStream memory;
    // The line is built NUL-terminated so its data reads as a C string. It belongs to `memory` and
    // is freed on return, and a line that cannot be formed is dropped without an error.
    const ZPR_DataBuffer* line = FormatLineInMemory(&memory, record, console->use_colors, console->filter, true);
    if (line == nullptr) return ZPR_SUCCESS;
    const char* text = reinterpret_cast<const char*>(ZPR_DataBuffer_GetData(line));
    // Each output bit is tested separately, so with outputs 3 both print calls run for the same
    // line.
    if (console->outputs & ZPR_LOG_CONSOLE_OUTPUT_STDOUT) ZPR_PrintToConsole(text);
    if (console->outputs & ZPR_LOG_CONSOLE_OUTPUT_DEBUGGER) ZPR_PrintToDebuggerAndConsole(text);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_ConsoleHandler_Destroy(ZPR_LogHandler* self) {
    // Deleting null does nothing, and the instance is cleared afterwards, so a second Destroy on
    // the same handler is harmless.
    delete static_cast<ZPR_ConsoleHandler*>(self->instance);
    self->instance = nullptr;
    return ZPR_SUCCESS;
}

// File handler.

ZPR_Result ZPR_FileHandler_Create(const char* logger_name, ZPR_LogHandler* handler) {
    if (handler == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_ScopedString name;
    // The file name is the ".filename" option if set. Otherwise a null or empty logger name uses
    // the root file name, and any other name gets ".log" appended, so "net.http" writes
    // "net.http.log".
    if (const char* configured = Option(logger_name, ".FileHandler", ".filename")) {
        ZPR_CHECK(ZPR_String_Assign(name.get(), configured));
    } else if (logger_name == nullptr || logger_name[0] == '\0') {
        ZPR_CHECK(ZPR_String_Assign(name.get(), ZPR_LOG_ROOT_FILE_NAME));
    } else {
        ZPR_CHECK(ZPR_String_Assign(name.get(), logger_name));
        ZPR_CHECK(ZPR_String_Append(name.get(), ".log"));
    }
    // Without the option, or with a false word, records go to the end of the file. Any other
    // value starts the file afresh; it is truncated so no tail of an earlier log stays behind.
    const char* append = Option(logger_name, ".FileHandler", ".append");
    const ZPR_UInt32 mode = (append == nullptr || ZPR_LogConfig_IsFalse(append))
                                ? ZPR_FILE_OPEN_MODE_WRITE | ZPR_FILE_OPEN_MODE_CREATE | ZPR_FILE_OPEN_MODE_APPEND
                                : ZPR_FILE_OPEN_MODE_WRITE | ZPR_FILE_OPEN_MODE_CREATE | ZPR_FILE_OPEN_MODE_TRUNCATE;

    // No file is touched here; the mode is kept for the open that the first record triggers.
    auto* instance = new (std::nothrow) ZPR_FileHandler{nullptr, {}, mode, false};
    if (instance == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    // If the name cannot be copied, the instance is freed and `handler` is left unwritten.
    if (ZPR_String_Assign(&instance->name, name.text()) != ZPR_SUCCESS) {
        delete instance;
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    handler->instance = instance;
    handler->iface = &kFileInterface;
    return ZPR_SUCCESS;
}

namespace {

ZPR_Result OpenLogFile(ZPR_FileHandler* handler) {
    ZPR_Ref<ZPR_OutputStream> stream;
    {
        // The stream keeps the file open once the file object has gone.
        ZPR_File* created = nullptr;
        // Any failing step returns its error from inside the block before `stream` is taken, so
        // handler->stream stays null.
        ZPR_CHECK(ZPR_File_Create(ZPR_String_GetText(&handler->name), &created));
        const ScopedFile file(created);
        ZPR_CHECK(ZPR_File_Open(file.get(), handler->mode));
        ZPR_CHECK(ZPR_File_GetOutputStream(file.get(), stream.out()));
    }
    // Detach passes the stream's reference to the handler, which releases it in Destroy.
    handler->stream = stream.Detach();
    return ZPR_SUCCESS;
}

}  // namespace

ZPR_Result ZPR_FileHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record) {
    auto* file = static_cast<ZPR_FileHandler*>(self->instance);
    if (file->stream == nullptr) {
        // After one failed open every later record is dropped; only a newly created handler tries
        // to open the file again.
        if (file->open_failed) return ZPR_SUCCESS;
        if (OpenLogFile(file) != ZPR_SUCCESS) {
            file->open_failed = true;
            return ZPR_SUCCESS;
        }
    }
    // One write per line: the file sees whole lines, not each piece of one.
    ScopedMemoryStream memory;
    // The file always gets the full line with no colours and no filter. The write result is
    // ignored, so a failed write loses that line only.
    if (const ZPR_DataBuffer* line = FormatLineInMemory(&memory, record, 0, 0, false)) {
        ZPR_OutputStream_WriteFully(file->stream, ZPR_DataBuffer_GetData(line), ZPR_DataBuffer_GetDataSize(line));
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_FileHandler_Destroy(ZPR_LogHandler* self) {
    auto* file = static_cast<ZPR_FileHandler*>(self->instance);
    if (file != nullptr) {
        if (file->stream != nullptr) ZPR_Release(file->stream);
        ZPR_String_Destruct(&file->name);
        delete file;
    }
    // The instance is cleared, so a second Destroy does nothing.
    self->instance = nullptr;
    return ZPR_SUCCESS;
}

// TCP handler.

ZPR_Result ZPR_TcpHandler_Create(const char* logger_name, ZPR_LogHandler* handler) {
    if (handler == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Starts with the default port and no stream; the connection is made by the first record, not
    // here.
    auto* tcp = new (std::nothrow) ZPR_TcpHandler{nullptr, ZPR_LOG_TCP_HANDLER_DEFAULT_PORT, nullptr, 0};
    if (tcp == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    const char* host = Option(logger_name, ".TcpHandler", ".hostname");
    // Only the host text is stored; it is passed to ZPR_Socket_ConnectToHost at each connect.
    if (ZPR_String_Assign(&tcp->host, host != nullptr ? host : ZPR_LOG_DEFAULT_HOST) != ZPR_SUCCESS) {
        delete tcp;
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    tcp->port = PortOption(logger_name, ".TcpHandler", ZPR_LOG_TCP_HANDLER_DEFAULT_PORT);
    handler->instance = tcp;
    handler->iface = &kTcpInterface;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_TcpHandler_Connect(ZPR_TcpHandler* handler) {
    if (handler == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_Ref<ZPR_OutputStream> stream;
    {
        // The stream keeps the connection once the socket object has gone.
        ZPR_Socket* created = nullptr;
        // The socket object is destroyed when the block ends, whether or not the steps succeed. On
        // failure handler->stream keeps its earlier value.
        ZPR_CHECK(ZPR_TcpClientSocket_Create(&created));
        const ScopedSocket socket(created);
        ZPR_CHECK(ZPR_Socket_ConnectToHost(created, ZPR_String_GetText(&handler->host), handler->port,
                                           ZPR_LOG_TCP_HANDLER_CONNECT_TIMEOUT));
        ZPR_CHECK(ZPR_Socket_GetOutputStream(created, stream.out()));
    }
    // The older stream is released only once a new one exists, so the handler never holds two.
    if (handler->stream != nullptr) ZPR_Release(handler->stream);
    handler->stream = stream.Detach();
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_TcpHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record) {
    auto* tcp = static_cast<ZPR_TcpHandler*>(self->instance);
    // A failed connect drops this record and leaves the stream null, so the next record tries
    // again. The sequence number is not advanced in that case.
    if (tcp->stream == nullptr && ZPR_TcpHandler_Connect(tcp) != ZPR_SUCCESS) return ZPR_SUCCESS;
    ZPR_ScopedString text;
    const ZPR_Result formatted = ZPR_LogRecord_FormatMessage(text.get(), record, tcp->sequence_number);
    // Advanced even when formatting failed, so that record leaves a gap in the numbering. The
    // unsigned counter wraps to 0 after 4294967295.
    ++tcp->sequence_number;
    if (formatted == ZPR_SUCCESS &&
        ZPR_OutputStream_WriteFully(tcp->stream, text.text(), text.length()) != ZPR_SUCCESS) {
        // The next record connects anew.
        ZPR_Release(tcp->stream);
        tcp->stream = nullptr;
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_TcpHandler_Destroy(ZPR_LogHandler* self) {
    auto* tcp = static_cast<ZPR_TcpHandler*>(self->instance);
    if (tcp != nullptr) {
        ZPR_String_Destruct(&tcp->host);
        // Releasing the stream here is the handler's last reference to the connection.
        if (tcp->stream != nullptr) ZPR_Release(tcp->stream);
        delete tcp;
    }
    self->instance = nullptr;
    return ZPR_SUCCESS;
}

// UDP handler.

ZPR_Result ZPR_UdpHandler_Create(const char* logger_name, ZPR_LogHandler* handler) {
    if (handler == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_DatagramSocket* created = nullptr;
    // The socket comes first, and its holder destroys it on every early return, including a failed
    // resolve or allocation.
    ZPR_CHECK(ZPR_UdpSocket_Create(&created));
    ScopedSocket socket(created);
    const char* host = Option(logger_name, ".UdpHandler", ".hostname");
    ZPR_IpAddress address{};
    // The host is resolved once, here, with port 0; the configured port is set into the target
    // below. Later address changes of the host are not followed.
    ZPR_CHECK(ZPR_IpAddress_Resolve(&address, host != nullptr ? host : ZPR_LOG_DEFAULT_HOST, 0));
    auto* udp = new (std::nothrow) ZPR_UdpHandler{created, {}, 0};
    if (udp == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    // Ownership of the socket passes to the instance only after its allocation succeeded.
    socket.release();
    ZPR_SocketAddress_Set(&udp->target, address.bytes.data(),
                          PortOption(logger_name, ".UdpHandler", ZPR_LOG_UDP_HANDLER_DEFAULT_PORT));
    handler->instance = udp;
    handler->iface = &kUdpInterface;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_UdpHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record) {
    auto* udp = static_cast<ZPR_UdpHandler*>(self->instance);
    ZPR_ScopedString text;
    const ZPR_Result formatted = ZPR_LogRecord_FormatMessage(text.get(), record, udp->sequence_number);
    // As with TCP, the number is advanced even when formatting fails.
    ++udp->sequence_number;
    if (formatted != ZPR_SUCCESS) return ZPR_SUCCESS;
    ZPR_DataBuffer* created = nullptr;
    if (ZPR_DataBuffer_Create(0, &created) != ZPR_SUCCESS) return ZPR_SUCCESS;
    const ZPR_ScopedDataBuffer datagram(created);
    // The text with its terminating NUL byte.
    if (ZPR_DataBuffer_SetData(datagram.get(), reinterpret_cast<const ZPR_UInt8*>(text.text()), text.length() + 1) ==
        ZPR_SUCCESS) {
        // The send result is ignored; the datagram buffer is freed when its holder leaves scope.
        ZPR_DatagramSocket_Send(udp->socket, datagram.get(), &udp->target);
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_UdpHandler_Destroy(ZPR_LogHandler* self) {
    auto* udp = static_cast<ZPR_UdpHandler*>(self->instance);
    if (udp != nullptr) {
        // The socket is destroyed before the instance that holds its pointer is deleted.
        ZPR_Socket_Destroy(udp->socket);
        delete udp;
    }
    self->instance = nullptr;
    return ZPR_SUCCESS;
}
