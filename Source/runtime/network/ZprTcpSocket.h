#pragma once
// TCP client sockets (connect with a time-out, then bytes through the socket streams) and TCP
// server sockets (listen, and accept connections as plain sockets).

#include "ZprSocket.h"

class ZPR_ServerSocket : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_SERVER_SOCKET;
    // 0 or -10609.
    virtual ZPR_Result Listen(ZPR_Int32 backlog) = 0;
    // Waits for a connection and hands it out as a new plain socket owned by the caller;
    // 0, -10610 or -10000.
    virtual ZPR_Result Accept(ZPR_Socket** socket) = 0;

protected:
    ~ZPR_ServerSocket() = default;
};

// An unconnected IPv4 stream socket; ended through ZPR_Disposable. Its Connect waits at most the
// time-out (ms, -1 no limit) and leaves the descriptor blocking: 0, -10603 refused, -10604 failed,
// -10607 timed out, another mapped error or -1.
ZPR_Result ZPR_TcpClientSocket_Create(ZPR_Socket** out);
// An IPv4 stream socket with address reuse on, not yet listening (its Connect gives -1).
ZPR_Result ZPR_TcpServerSocket_Create(ZPR_ServerSocket** out);

ZPR_Result ZPR_TcpClientSocket_Connect(ZPR_Socket* socket, const ZPR_SocketAddress* address, ZPR_Int32 timeout);
// A failed listen leaves the server counted as not listening (backlog 0).
ZPR_Result ZPR_TcpServerSocket_Listen(ZPR_ServerSocket* socket, ZPR_Int32 backlog);
// The first Accept of a server that is not listening listens with a backlog of 20.
ZPR_Result ZPR_TcpServerSocket_Accept(ZPR_ServerSocket* socket, ZPR_Socket** accepted);
