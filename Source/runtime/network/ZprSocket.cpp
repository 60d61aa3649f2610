/*
 * Provides connected-socket streams and the shared socket operations over one reference-counted
 * descriptor holder. ZPR_Socket_Construct makes the holder with a count of 1 owned by the socket,
 * and each stream created from it takes one more reference. ZPR_Socket_Destruct or a stream's
 * destructor gives one back, and the last release closes the descriptor.
 * ZPR_Socket_CreateFromDescriptor wraps an accepted descriptor in the plain socket kind, and the
 * C-style ZPR_Socket_* functions forward to the interface's virtual methods.
 */
#include "ZprSocket.h"

#include <netinet/in.h>

#include <cerrno>
#include <new>

namespace {

// Immediate retries of a receive that would block or was interrupted, after the first attempt.
constexpr int kReceiveRetries = 5000;

// One stream class for both faces: a socket stream has no position and no size, so Seek and Tell
// mean the same on either face.
class SocketStream final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_OutputStream, ZPR_RefCounted> {
public:
    // Each stream holds its own reference, so it keeps the descriptor open after the socket object
    // is gone.
    explicit SocketStream(ZPR_SocketFd* holder) : holder_(holder) { ZPR_SocketFd_AddRef(holder_); }
    ~SocketStream() override { ZPR_SocketFd_Release(holder_); }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    ZPR_Result Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) override {
        if (bytes_read != nullptr) *bytes_read = 0;
        // Asking for nothing is answered like a closed connection, without waiting for data.
        if (bytes_to_read == 0) return ZPR_ERROR_END_OF_STREAM;
        // Makes up to 5001 receive calls in a row with no wait between them. Only would-block and
        // interrupted calls go round again, and running out of attempts gives -1.
        for (int attempt = 0; attempt <= kReceiveRetries; ++attempt) {
            const long received = ZPR_PlatformSocket_Receive(holder_->descriptor, buffer, bytes_to_read);
            if (received > 0) {
                if (bytes_read != nullptr) *bytes_read = static_cast<ZPR_Size>(received);
                return ZPR_SUCCESS;
            }
            // Zero from the platform receive is the peer's orderly close.
            if (received == 0) return ZPR_ERROR_END_OF_STREAM;
            const int error = ZPR_PlatformSocket_LastError();
            if (error != EWOULDBLOCK && error != EAGAIN && error != EINTR) return ZPR_MapWinsockError(error);
        }
        return ZPR_FAILURE;
    }

    ZPR_Result Write(const void* buffer, ZPR_Size bytes_to_write, ZPR_Size* bytes_written) override {
        if (bytes_written != nullptr) *bytes_written = 0;
        // One send call: fewer bytes than asked may go out, and the caller learns how many from
        // bytes_written.
        const long sent = ZPR_PlatformSocket_Send(holder_->descriptor, buffer, bytes_to_write);
        // A negative send gives -1 whatever the platform error was, unlike Read, which maps it.
        if (sent < 0) return ZPR_FAILURE;
        if (sent == 0) return ZPR_ERROR_NOTHING_SENT;
        if (bytes_written != nullptr) *bytes_written = static_cast<ZPR_Size>(sent);
        return ZPR_SUCCESS;
    }

    // No position exists: Seek always fails, while Tell and GetSize report 0 with success.
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }

    ZPR_Result Tell(ZPR_UInt64* position) override {
        if (position != nullptr) *position = 0;
        return ZPR_SUCCESS;
    }

    ZPR_Result GetSize(ZPR_UInt64* size) override {
        if (size != nullptr) *size = 0;
        return ZPR_SUCCESS;
    }

    ZPR_Result GetAvailable(ZPR_UInt64* available) override {
        if (available == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
        ZPR_UInt32 count = 0;
        // On failure the count is still set, to 0, so callers never read a stale value.
        if (ZPR_PlatformSocket_GetReadable(holder_->descriptor, &count) != 0) {
            *available = 0;
            return ZPR_FAILURE;
        }
        *available = count;
        return ZPR_SUCCESS;
    }

    ZPR_Result Flush() override { return ZPR_SUCCESS; }

private:
    ZPR_SocketFd* holder_;
};

// A new stream on the shared descriptor, handed out through the face the caller asks for.
template <class Face>
ZPR_Result CreateSocketStream(ZPR_SocketFd* holder, Face** out) {
    // When allocation fails the constructor never runs, so no holder reference is taken; the null
    // pointer converts to a null face.
    auto* stream = new (std::nothrow) SocketStream(holder);
    *out = stream;
    return stream == nullptr ? ZPR_ERROR_OUT_OF_MEMORY : ZPR_SUCCESS;
}

// The socket an accepted connection becomes: nothing beyond what every socket shares.
class BasicSocket final : public ZPR_SocketObject<> {};

}  // namespace

ZPR_Result ZPR_SocketFd_Create(ZPR_SocketFd** out, ZPR_PlatformSocket descriptor) {
    *out = new (std::nothrow) ZPR_SocketFd{1, descriptor};
    return *out == nullptr ? ZPR_ERROR_OUT_OF_MEMORY : ZPR_SUCCESS;
}

void ZPR_SocketFd_AddRef(ZPR_SocketFd* holder) { ++holder->reference_count; }

void ZPR_SocketFd_Release(ZPR_SocketFd* holder) {
    if (holder == nullptr) return;
    // A count at or below zero closes the descriptor and frees the holder; the pointer must not be
    // used afterwards.
    if (--holder->reference_count <= 0) ZPR_SocketFd_Destroy(holder);
}

void ZPR_SocketFd_Destroy(ZPR_SocketFd* holder) {
    ZPR_PlatformSocket_Close(holder->descriptor);
    delete holder;
}

ZPR_Result ZPR_SocketStream_CreateInputStream(ZPR_SocketFd* holder, ZPR_InputStream** out) {
    return CreateSocketStream(holder, out);
}

ZPR_Result ZPR_SocketStream_CreateOutputStream(ZPR_SocketFd* holder, ZPR_OutputStream** out) {
    return CreateSocketStream(holder, out);
}

ZPR_Result ZPR_Socket_Bind(ZPR_Socket* socket, const ZPR_SocketAddress* address) { return socket->Bind(address); }

ZPR_Result ZPR_Socket_Connect(ZPR_Socket* socket, const ZPR_SocketAddress* address, ZPR_Int32 timeout) {
    return socket->Connect(address, timeout);
}

ZPR_Result ZPR_Socket_GetInputStream(ZPR_Socket* socket, ZPR_InputStream** stream) {
    return socket->GetInputStream(stream);
}

ZPR_Result ZPR_Socket_GetOutputStream(ZPR_Socket* socket, ZPR_OutputStream** stream) {
    return socket->GetOutputStream(stream);
}

ZPR_Result ZPR_Socket_GetInfo(ZPR_Socket* socket, ZPR_SocketInfo* info) { return socket->GetInfo(info); }

ZPR_Result ZPR_Socket_SetBlocking(ZPR_Socket* socket, ZPR_Int32 flag) {
    // ZPR_Socket and ZPR_SocketBase are separate bases, so the cross-cast finds the fields only
    // for objects that derive from both, as ZPR_SocketObject kinds do.
    auto* base = dynamic_cast<ZPR_SocketBase*>(socket);
    if (base == nullptr || base->socket_fd == nullptr) return ZPR_ERROR_INVALID_STATE;
    if (ZPR_PlatformSocket_SetNonBlocking(base->socket_fd->descriptor, flag != 1) != 0) return ZPR_FAILURE;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Socket_CreateFromDescriptor(ZPR_PlatformSocket descriptor, ZPR_Socket** out) {
    *out = nullptr;
    auto* socket = new (std::nothrow) BasicSocket;
    if (socket == nullptr) {
        ZPR_PlatformSocket_Close(descriptor);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    // Construct closes the descriptor itself when it fails and leaves socket_fd null, so deleting
    // the object releases nothing.
    const ZPR_Result result = ZPR_Socket_Construct(socket, descriptor);
    if (result != ZPR_SUCCESS) {
        delete socket;
        return result;
    }
    *out = socket;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_Socket_Destroy(ZPR_Interface* socket) {
    // A socket without the ZPR_Disposable face is left as it is and reported as success.
    ZPR_Disposable* disposable = ZPR_GetInterface<ZPR_Disposable>(socket);
    return disposable != nullptr ? disposable->Destroy() : ZPR_SUCCESS;
}

ZPR_Result ZPR_Socket_Construct(ZPR_SocketBase* socket, ZPR_PlatformSocket descriptor) {
    // The descriptor is closed here on failure, so callers must not close it again.
    if (ZPR_SocketFd_Create(&socket->socket_fd, descriptor) != ZPR_SUCCESS) {
        ZPR_PlatformSocket_Close(descriptor);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    // Its result is not needed: the holder exists at this point, so refreshing returns 0.
    ZPR_Socket_RefreshInfo(socket);
    return ZPR_SUCCESS;
}

void ZPR_Socket_Destruct(ZPR_SocketBase* socket) {
    ZPR_SocketFd_Release(socket->socket_fd);
    socket->socket_fd = nullptr;
}

ZPR_Result ZPR_Socket_RefreshInfo(ZPR_SocketBase* socket) {
    if (socket->socket_fd == nullptr) return ZPR_ERROR_INVALID_STATE;
    // Each query gets a zeroed record, and a failing peer query, as on an unconnected socket,
    // leaves info.remote as it was.
    sockaddr_in record{};
    if (ZPR_PlatformSocket_GetLocalName(socket->socket_fd->descriptor, &record) == 0)
        ZPR_SocketAddress_FromSockaddr(&socket->info.local, &record);
    record = {};
    if (ZPR_PlatformSocket_GetPeerName(socket->socket_fd->descriptor, &record) == 0)
        ZPR_SocketAddress_FromSockaddr(&socket->info.remote, &record);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SocketBase_Bind(ZPR_SocketBase* socket, const ZPR_SocketAddress* address) {
    sockaddr_in record{};
    ZPR_SocketAddress_ToSockaddr(&record, address);
    // Every platform bind failure becomes -10608. On success the refresh picks up what the
    // platform assigned, such as the port chosen when port 0 is bound.
    if (ZPR_PlatformSocket_Bind(socket->socket_fd->descriptor, &record) != 0) return ZPR_ERROR_BIND_FAILED;
    ZPR_Socket_RefreshInfo(socket);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SocketBase_GetInputStream(ZPR_SocketBase* socket, ZPR_InputStream** stream) {
    *stream = nullptr;
    // The out pointer is already null when the socket has no holder.
    if (socket->socket_fd == nullptr) return ZPR_ERROR_INVALID_STATE;
    return ZPR_SocketStream_CreateInputStream(socket->socket_fd, stream);
}

ZPR_Result ZPR_SocketBase_GetOutputStream(ZPR_SocketBase* socket, ZPR_OutputStream** stream) {
    *stream = nullptr;
    if (socket->socket_fd == nullptr) return ZPR_ERROR_INVALID_STATE;
    return ZPR_SocketStream_CreateOutputStream(socket->socket_fd, stream);
}
