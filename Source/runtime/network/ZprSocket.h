#pragma once
// The shared socket descriptor holder, the byte streams of a connected socket, the ZPR_Socket
// interface every socket object offers and the plain socket that an accepted connection becomes.
// Streams taken from a socket keep working after the socket object is destroyed: the descriptor
// closes with the last reference to its holder.

#include <new>

#include "ZprIpAddress.h"
#include "ZprObject.h"
#include "ZprPlatformSocket.h"

struct ZPR_SocketFd {
    ZPR_Int32 reference_count;
    ZPR_PlatformSocket descriptor;
};

// Count 1; -10000 out of memory.
ZPR_Result ZPR_SocketFd_Create(ZPR_SocketFd** out, ZPR_PlatformSocket descriptor);
void ZPR_SocketFd_AddRef(ZPR_SocketFd* holder);
// Null is ignored; the last release destroys the holder.
void ZPR_SocketFd_Release(ZPR_SocketFd* holder);
// Closes the descriptor and frees the holder.
void ZPR_SocketFd_Destroy(ZPR_SocketFd* holder);

// A new socket stream (count 1, one new holder reference) with input, output and ref-counted
// faces, handed out as the face asked for; -10000 out of memory with out set to null.
ZPR_Result ZPR_SocketStream_CreateInputStream(ZPR_SocketFd* holder, ZPR_InputStream** out);
ZPR_Result ZPR_SocketStream_CreateOutputStream(ZPR_SocketFd* holder, ZPR_OutputStream** out);

struct ZPR_SocketInfo {
    ZPR_SocketAddress local;
    ZPR_SocketAddress remote;
};

class ZPR_Socket : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_SOCKET;
    // 0 or -10608.
    virtual ZPR_Result Bind(const ZPR_SocketAddress* address) = 0;
    // Time-out in ms, -1 for no limit; results depend on the socket kind.
    virtual ZPR_Result Connect(const ZPR_SocketAddress* address, ZPR_Int32 timeout) = 0;
    // 0, -10004 without a descriptor holder, or -10000.
    virtual ZPR_Result GetInputStream(ZPR_InputStream** stream) = 0;
    virtual ZPR_Result GetOutputStream(ZPR_OutputStream** stream) = 0;
    virtual ZPR_Result GetInfo(ZPR_SocketInfo* info) = 0;

protected:
    ~ZPR_Socket() = default;
};

ZPR_Result ZPR_Socket_Bind(ZPR_Socket* socket, const ZPR_SocketAddress* address);
ZPR_Result ZPR_Socket_Connect(ZPR_Socket* socket, const ZPR_SocketAddress* address, ZPR_Int32 timeout);
ZPR_Result ZPR_Socket_GetInputStream(ZPR_Socket* socket, ZPR_InputStream** stream);
ZPR_Result ZPR_Socket_GetOutputStream(ZPR_Socket* socket, ZPR_OutputStream** stream);
ZPR_Result ZPR_Socket_GetInfo(ZPR_Socket* socket, ZPR_SocketInfo* info);
// Non-blocking unless the flag is exactly 1; 0, or -1 when the platform refuses.
ZPR_Result ZPR_Socket_SetBlocking(ZPR_Socket* socket, ZPR_Int32 flag);
// Wraps a descriptor (an accepted connection) in a plain socket whose Connect gives -1; the
// descriptor is closed when this fails. -10000 out of memory.
ZPR_Result ZPR_Socket_CreateFromDescriptor(ZPR_PlatformSocket descriptor, ZPR_Socket** out);
// Ends any socket object through its ZPR_Disposable face, reached from any of its faces; null is
// ignored.
ZPR_Result ZPR_Socket_Destroy(ZPR_Interface* socket);

// The fields every socket object begins with.
struct ZPR_SocketBase {
    ZPR_SocketFd* socket_fd = nullptr;
    ZPR_SocketInfo info{};
};

// Makes the descriptor holder (count 1) and refreshes the info; -10000 when the holder cannot be
// made (the descriptor is then closed).
ZPR_Result ZPR_Socket_Construct(ZPR_SocketBase* socket, ZPR_PlatformSocket descriptor);
// Releases the holder reference.
void ZPR_Socket_Destruct(ZPR_SocketBase* socket);
// Reads the local and the peer name back into info; a failing query leaves its half unchanged.
// -10004 without a holder, otherwise 0.
ZPR_Result ZPR_Socket_RefreshInfo(ZPR_SocketBase* socket);
ZPR_Result ZPR_SocketBase_Bind(ZPR_SocketBase* socket, const ZPR_SocketAddress* address);
ZPR_Result ZPR_SocketBase_GetInputStream(ZPR_SocketBase* socket, ZPR_InputStream** stream);
ZPR_Result ZPR_SocketBase_GetOutputStream(ZPR_SocketBase* socket, ZPR_OutputStream** stream);

// Every socket kind: the ZPR_Socket and ZPR_Disposable faces (plus its own), the shared fields and
// the shared operations. Connect is unsupported unless the kind overrides it.
template <class... OtherFaces>
class ZPR_SocketObject : public ZPR_Object<ZPR_Socket, ZPR_Disposable, OtherFaces...>, public ZPR_SocketBase {
public:
    ZPR_SocketObject() = default;
    ZPR_SocketObject(const ZPR_SocketObject&) = delete;
    ZPR_SocketObject& operator=(const ZPR_SocketObject&) = delete;
    ~ZPR_SocketObject() override { ZPR_Socket_Destruct(this); }

    ZPR_Result Bind(const ZPR_SocketAddress* address) override { return ZPR_SocketBase_Bind(this, address); }
    ZPR_Result Connect(const ZPR_SocketAddress*, ZPR_Int32) override { return ZPR_FAILURE; }
    ZPR_Result GetInputStream(ZPR_InputStream** stream) override {
        return ZPR_SocketBase_GetInputStream(this, stream);
    }
    ZPR_Result GetOutputStream(ZPR_OutputStream** stream) override {
        return ZPR_SocketBase_GetOutputStream(this, stream);
    }
    ZPR_Result GetInfo(ZPR_SocketInfo* out) override {
        *out = info;
        return ZPR_SUCCESS;
    }
    ZPR_Result Destroy() override {
        delete this;
        return ZPR_SUCCESS;
    }
};

// The steps every socket constructor shares after the start of the socket layer: allocate the
// object, open a descriptor of the type, hold it. On failure nothing is left and *out is null.
template <class Object>
ZPR_Result ZPR_SocketObject_Create(ZPR_PlatformSocketType type, Object** out) {
    *out = nullptr;
    auto* socket = new (std::nothrow) Object;
    if (socket == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    const ZPR_PlatformSocket descriptor = ZPR_PlatformSocket_Open(type);
    if (descriptor == ZPR_PLATFORM_SOCKET_INVALID) {
        delete socket;
        return ZPR_FAILURE;
    }
    const ZPR_Result result = ZPR_Socket_Construct(socket, descriptor);
    if (result != ZPR_SUCCESS) {
        delete socket;
        return result;
    }
    *out = socket;
    return ZPR_SUCCESS;
}
