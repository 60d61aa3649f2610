/*
 * Implements TCP client and server sockets on the shared socket object: a client connects with a
 * bounded wait, and a server listens and accepts connections as new plain sockets. Each create
 * function starts the socket layer, builds a stream socket and stores whatever pointer creation
 * left, whatever the result. The remaining free functions forward to the virtual methods. A
 * server's backlog_ records whether it listens, so Accept can first listen with the default
 * backlog when Listen was never called or failed.
 */
#include "ZprTcpSocket.h"

#include <netinet/in.h>

#include <cerrno>
#include <new>

namespace {

// Backlog of an Accept on a server that was not told to listen.
constexpr ZPR_Int32 kDefaultBacklog = 20;

// A stream socket whose one override is Connect; everything else comes from ZPR_SocketObject.
class TcpClientSocket final : public ZPR_SocketObject<> {
public:
    // Starts the connection without blocking, then waits for it at most the time-out. Whatever
    // happens, the descriptor is blocking again afterwards.
    ZPR_Result Connect(const ZPR_SocketAddress* address, ZPR_Int32 timeout) override {
        const ZPR_PlatformSocket descriptor = socket_fd->descriptor;
        if (ZPR_PlatformSocket_SetNonBlocking(descriptor, true) != 0) return ZPR_FAILURE;
        sockaddr_in record{};
        ZPR_SocketAddress_ToSockaddr(&record, address);
        const bool connected = ZPR_PlatformSocket_Connect(descriptor, &record) == 0;
        // The error is read before SetNonBlocking runs, since that call can replace the platform's
        // last error.
        const ZPR_Result started = connected ? ZPR_SUCCESS : ZPR_MapWinsockError(ZPR_PlatformSocket_LastError());
        // Blocking is restored before any return past this point, so both the immediate and the
        // waited outcome leave the descriptor blocking; a failure to restore is ignored.
        ZPR_PlatformSocket_SetNonBlocking(descriptor, false);
        if (connected) {
            ZPR_Socket_RefreshInfo(this);
            return ZPR_SUCCESS;
        }
        // Only a connect still in progress (would-block) goes on to the wait; any other mapped
        // error, such as an immediate refusal, returns at once.
        if (started != ZPR_ERROR_WOULD_BLOCK) return started;

        // Negative means the wait failed, 0 that the time-out passed, positive that the descriptor
        // became ready.
        const int ready = ZPR_PlatformSocket_Wait(descriptor, timeout);
        if (ready < 0) return ZPR_MapWinsockError(ZPR_PlatformSocket_LastError());
        if (ready == 0) return ZPR_ERROR_TIMEOUT;
        int pending = 0;
        // Readiness alone does not mean success: the socket's pending error tells how the connect
        // ended, and 0 means connected.
        if (ZPR_PlatformSocket_GetPendingError(descriptor, &pending) != 0) return ZPR_ERROR_CONNECTION_FAILED;
        switch (pending) {
            case 0:
                ZPR_Socket_RefreshInfo(this);
                return ZPR_SUCCESS;
            case ECONNREFUSED:
                return ZPR_ERROR_CONNECTION_REFUSED;
            case ETIMEDOUT:
                return ZPR_ERROR_TIMEOUT;
            default:
                return ZPR_ERROR_CONNECTION_FAILED;
        }
    }
};

class TcpServerSocket final : public ZPR_SocketObject<ZPR_ServerSocket> {
public:
    ZPR_Result Listen(ZPR_Int32 backlog) override {
        if (ZPR_PlatformSocket_Listen(socket_fd->descriptor, backlog) != 0) {
            // Reset to 0, so the next Accept tries again to listen with kDefaultBacklog.
            backlog_ = 0;
            return ZPR_ERROR_LISTEN_FAILED;
        }
        backlog_ = backlog;
        return ZPR_SUCCESS;
    }

    ZPR_Result Accept(ZPR_Socket** socket) override {
        *socket = nullptr;
        // A failed listen is not reported here: the accept that follows fails instead.
        if (backlog_ == 0 && ZPR_PlatformSocket_Listen(socket_fd->descriptor, kDefaultBacklog) == 0)
            backlog_ = kDefaultBacklog;
        sockaddr_in peer{};
        const ZPR_PlatformSocket accepted = ZPR_PlatformSocket_Accept(socket_fd->descriptor, &peer, nullptr);
        if (accepted == ZPR_PLATFORM_SOCKET_INVALID) return ZPR_ERROR_ACCEPT_FAILED;
        // The accepted descriptor is wrapped as a new plain socket, returned through *socket.
        return ZPR_Socket_CreateFromDescriptor(accepted, socket);
    }

private:
    ZPR_Int32 backlog_ = 0;  // the backlog in force; 0 while not listening
};

}  // namespace

ZPR_Result ZPR_TcpClientSocket_Create(ZPR_Socket** out) {
    ZPR_CHECK(ZPR_Sockets_Initialize());
    TcpClientSocket* socket = nullptr;
    const ZPR_Result result = ZPR_SocketObject_Create(ZPR_PlatformSocketType::kStream, &socket);
    *out = socket;
    return result;
}

ZPR_Result ZPR_TcpServerSocket_Create(ZPR_ServerSocket** out) {
    ZPR_CHECK(ZPR_Sockets_Initialize());
    TcpServerSocket* socket = nullptr;
    const ZPR_Result result = ZPR_SocketObject_Create(ZPR_PlatformSocketType::kStream, &socket);
    // Address reuse is switched on before any bind can happen; its result is ignored.
    if (socket != nullptr) ZPR_PlatformSocket_SetReuseAddress(socket->socket_fd->descriptor, true);
    *out = socket;
    return result;
}

ZPR_Result ZPR_TcpClientSocket_Connect(ZPR_Socket* socket, const ZPR_SocketAddress* address, ZPR_Int32 timeout) {
    return socket->Connect(address, timeout);
}

ZPR_Result ZPR_TcpServerSocket_Listen(ZPR_ServerSocket* socket, ZPR_Int32 backlog) {
    return socket->Listen(backlog);
}

ZPR_Result ZPR_TcpServerSocket_Accept(ZPR_ServerSocket* socket, ZPR_Socket** accepted) {
    return socket->Accept(accepted);
}
