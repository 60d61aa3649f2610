#pragma once
// Log handlers: where a logger's records go (nowhere, the console, a file, a TCP connection, UDP
// datagrams), the text line of the console and file handlers and the network record.

#include "ZprIpAddress.h"
#include "ZprLogConfig.h"
#include "ZprObject.h"
#include "ZprString.h"
#include "ZprUdpSocket.h"

struct ZPR_LogHandler;

// Log and Destroy receive the address of the {instance, table} pair.
struct ZPR_LogHandlerInterface {
    ZPR_Result (*Log)(ZPR_LogHandler* self, const ZPR_LogRecord* record);
    ZPR_Result (*Destroy)(ZPR_LogHandler* self);
};

struct ZPR_LogHandler {
    void* instance;
    const ZPR_LogHandlerInterface* iface;
};

inline constexpr ZPR_UInt32 ZPR_LOG_CONSOLE_OUTPUT_DEBUGGER = 1;  // debugger output and standard output
inline constexpr ZPR_UInt32 ZPR_LOG_CONSOLE_OUTPUT_STDOUT = 2;
inline constexpr ZPR_UInt32 ZPR_LOG_FILTER_NO_SOURCE = 1;  // source file and line
inline constexpr ZPR_UInt32 ZPR_LOG_FILTER_NO_TIMESTAMP = 2;
inline constexpr ZPR_UInt32 ZPR_LOG_FILTER_NO_FUNCTION = 4;

inline constexpr ZPR_UInt16 ZPR_LOG_TCP_HANDLER_DEFAULT_PORT = 7723;
inline constexpr ZPR_UInt16 ZPR_LOG_UDP_HANDLER_DEFAULT_PORT = 7724;
inline constexpr ZPR_Int32 ZPR_LOG_TCP_HANDLER_CONNECT_TIMEOUT = 5000;
inline constexpr const char* ZPR_LOG_DEFAULT_HOST = "localhost";
inline constexpr const char* ZPR_LOG_ROOT_FILE_NAME = "_brenox.log";

struct ZPR_ConsoleHandler {
    ZPR_UInt32 outputs;
    int use_colors;
    ZPR_UInt32 filter;
};

// The file is opened by the first record, so that a handler that never logs leaves its file as
// it was (neither created nor truncated).
struct ZPR_FileHandler {
    ZPR_OutputStream* stream;
    ZPR_String name;
    ZPR_UInt32 mode;
    bool open_failed;  // records are then dropped without trying again
};

struct ZPR_TcpHandler {
    ZPR_String host;
    ZPR_UInt16 port;
    ZPR_OutputStream* stream;
    ZPR_UInt32 sequence_number;
};

struct ZPR_UdpHandler {
    ZPR_DatagramSocket* socket;
    ZPR_SocketAddress target;
    ZPR_UInt32 sequence_number;
};

// Creates the handler class named exactly "NullHandler", "FileHandler", "ConsoleHandler",
// "TcpHandler" or "UdpHandler" for the logger; -10202 for any other name. The handler is filled
// only on success.
ZPR_Result ZPR_LogHandler_Create(const char* logger_name, ZPR_LogHandler* handler, const char* class_name);

ZPR_Result ZPR_NullHandler_Create(ZPR_LogHandler* handler);
ZPR_Result ZPR_ConsoleHandler_Create(const char* logger_name, ZPR_LogHandler* handler);
ZPR_Result ZPR_FileHandler_Create(const char* logger_name, ZPR_LogHandler* handler);
ZPR_Result ZPR_TcpHandler_Create(const char* logger_name, ZPR_LogHandler* handler);
ZPR_Result ZPR_UdpHandler_Create(const char* logger_name, ZPR_LogHandler* handler);

ZPR_Result ZPR_NullHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record);
ZPR_Result ZPR_NullHandler_Destroy(ZPR_LogHandler* self);
ZPR_Result ZPR_ConsoleHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record);
ZPR_Result ZPR_ConsoleHandler_Destroy(ZPR_LogHandler* self);
ZPR_Result ZPR_FileHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record);
ZPR_Result ZPR_FileHandler_Destroy(ZPR_LogHandler* self);
ZPR_Result ZPR_TcpHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record);
ZPR_Result ZPR_TcpHandler_Destroy(ZPR_LogHandler* self);
ZPR_Result ZPR_UdpHandler_Log(ZPR_LogHandler* self, const ZPR_LogRecord* record);
ZPR_Result ZPR_UdpHandler_Destroy(ZPR_LogHandler* self);

// One text line, piece by piece: [source(line): ][logger] [seconds:millis ][[function] ]LEVEL: message CR LF.
ZPR_Result ZPR_LogHandler_FormatLine(ZPR_OutputStream* stream, const ZPR_LogRecord* record, int use_colors,
                                     ZPR_UInt32 filter);
// The network record: header lines separated by CR LF, a blank line, then the message.
ZPR_Result ZPR_LogRecord_FormatMessage(ZPR_String* out, const ZPR_LogRecord* record, ZPR_UInt32 sequence_number);

ZPR_Result ZPR_TcpHandler_Connect(ZPR_TcpHandler* handler);
