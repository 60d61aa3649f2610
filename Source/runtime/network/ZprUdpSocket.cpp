/*
 * Implements IPv4 UDP sockets on the shared socket object: single-datagram send and receive and
 * multicast options as virtual methods, plus free functions for socket options and batched
 * transfer. Platform failures are mapped from the platform's last error, and sends go through
 * SendFailure so that EACCES is split between access denied and the send mapping. A receive never
 * hands out a cut datagram: a length beyond the buffer gives a failure. The batch functions fill
 * arrays of up to 64 platform records pointing into the callers' buffers, and copy results back
 * only after the platform call succeeded.
 */
#include "ZprUdpSocket.h"

#include <netinet/in.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <new>

namespace {

// Interface bytes given to the membership call when the caller passes no interface.
constexpr ZPR_UInt8 kAnyAddress[4] = {0, 0, 0, 0};

// Must run right after the failing call, before another call can replace the platform error.
ZPR_Result MappedLastError() { return ZPR_MapWinsockError(ZPR_PlatformSocket_LastError()); }

// The failure of the last send. EACCES is a route that prohibits the destination (it passes with
// the route) unless the destination is a broadcast address this socket may not send to, which
// stays refused.
ZPR_Result SendFailure(const sockaddr_in* to) {
    const int error = ZPR_PlatformSocket_LastError();
    // A null destination, a send to the connected peer, never takes the access-denied branch, so
    // its EACCES goes through ZPR_MapSendError.
    if (error == EACCES && to != nullptr && !ZPR_PlatformSocket_BroadcasterReaches(to)) return ZPR_ERROR_ACCESS_DENIED;
    return ZPR_MapSendError(error);
}

// One object serves both the datagram and the multicast interface over the same descriptor.
class UdpSocket final : public ZPR_SocketObject<ZPR_DatagramSocket, ZPR_MulticastSocket> {
public:
    // The time-out is not used: a datagram socket's connect only sets the default peer.
    ZPR_Result Connect(const ZPR_SocketAddress* address, ZPR_Int32) override {
        sockaddr_in record{};
        ZPR_SocketAddress_ToSockaddr(&record, address);
        // A failing connect gives the generic failure, not the mapped platform error.
        if (ZPR_PlatformSocket_Connect(Descriptor(), &record) != 0) return ZPR_FAILURE;
        // Broadcast is turned on only after a successful connect; its result is ignored.
        ZPR_PlatformSocket_SetBroadcast(Descriptor(), true);
        ZPR_Socket_RefreshInfo(this);
        return ZPR_SUCCESS;
    }

    ZPR_Result Send(const ZPR_DataBuffer* data, const ZPR_SocketAddress* destination) override {
        const ZPR_UInt8* bytes = ZPR_DataBuffer_GetData(data);
        const ZPR_Size size = ZPR_DataBuffer_GetDataSize(data);
        long sent = 0;
        sockaddr_in record{};
        if (destination != nullptr) {
            ZPR_SocketAddress_ToSockaddr(&record, destination);
            sent = ZPR_PlatformSocket_SendTo(Descriptor(), bytes, size, &record);
        } else {
            sent = ZPR_PlatformSocket_Send(Descriptor(), bytes, size);
        }
        // Success depends only on the count not being negative; the record is passed to
        // SendFailure only when it was filled.
        return sent < 0 ? SendFailure(destination != nullptr ? &record : nullptr) : ZPR_SUCCESS;
    }

    ZPR_Result Receive(ZPR_DataBuffer* data, ZPR_SocketAddress* sender) override {
        const ZPR_Size capacity = ZPR_DataBuffer_GetBufferSize(data);
        // Returns before any receive, leaving the data size untouched.
        if (capacity == 0) return ZPR_ERROR_INVALID_PARAMETERS;
        ZPR_UInt8* bytes = ZPR_DataBuffer_GetWritableData(data);
        sockaddr_in record{};
        ZPR_UInt32 record_size = 0;
        // With no sender wanted, no address record is passed; record_size then tells the length of
        // the address the platform wrote.
        const long received = ZPR_PlatformSocket_ReceiveDatagram(Descriptor(), bytes, capacity,
                                                                 sender != nullptr ? &record : nullptr, &record_size);
        if (received < 0) {
            // Clears the data size so bytes from an earlier datagram are not read as this one.
            ZPR_DataBuffer_SetDataSize(data, 0);
            return MappedLastError();
        }
        // A datagram longer than the buffer has lost its tail: refused rather than handed on cut.
        if (static_cast<unsigned long>(received) > capacity) {
            ZPR_DataBuffer_SetDataSize(data, 0);
            return ZPR_FAILURE;
        }
        // Only a full IPv4 record is copied; otherwise the sender keeps its earlier contents.
        if (sender != nullptr && record_size == sizeof(sockaddr_in)) ZPR_SocketAddress_FromSockaddr(sender, &record);
        ZPR_DataBuffer_SetDataSize(data, static_cast<ZPR_Size>(received));
        return ZPR_SUCCESS;
    }

    ZPR_Result JoinGroup(const ZPR_IpAddress* group, const ZPR_IpAddress* interface_address) override {
        return Membership(true, group, interface_address);
    }

    ZPR_Result LeaveGroup(const ZPR_IpAddress* group, const ZPR_IpAddress* interface_address) override {
        return Membership(false, group, interface_address);
    }

    ZPR_Result SetTimeToLive(ZPR_UInt8 time_to_live) override {
        if (ZPR_PlatformSocket_SetMulticastTimeToLive(Descriptor(), time_to_live) != 0) return MappedLastError();
        return ZPR_SUCCESS;
    }

    ZPR_Result SetInterfaceAddress(const ZPR_IpAddress* interface_address) override {
        if (ZPR_PlatformSocket_SetMulticastInterface(Descriptor(), interface_address->bytes.data()) != 0)
            return MappedLastError();
        return ZPR_SUCCESS;
    }

    // The free functions below cast their interface pointer to UdpSocket to reach this, so they
    // need sockets made by ZPR_UdpSocket_Create.
    ZPR_PlatformSocket Descriptor() const { return socket_fd->descriptor; }

private:
    ZPR_Result Membership(bool join, const ZPR_IpAddress* group, const ZPR_IpAddress* interface_address) {
        // A null interface falls back to kAnyAddress.
        const ZPR_UInt8* local = interface_address != nullptr ? interface_address->bytes.data() : kAnyAddress;
        if (ZPR_PlatformSocket_SetMembership(Descriptor(), join, group->bytes.data(), local) != 0)
            return MappedLastError();
        return ZPR_SUCCESS;
    }
};

}  // namespace

ZPR_Result ZPR_UdpSocket_Create(ZPR_DatagramSocket** out) {
    *out = nullptr;
    ZPR_CHECK(ZPR_Sockets_Initialize());
    UdpSocket* socket = nullptr;
    ZPR_CHECK(ZPR_SocketObject_Create(ZPR_PlatformSocketType::kDatagram, &socket));
    *out = socket;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_UdpSocket_ShareAddress(ZPR_DatagramSocket* socket) {
    if (ZPR_PlatformSocket_SetReuseAddress(static_cast<UdpSocket*>(socket)->Descriptor(), true) != 0) {
        return MappedLastError();
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_UdpSocket_SetReceiveBufferSize(ZPR_DatagramSocket* socket, ZPR_UInt32 bytes) {
    // The platform takes an int, so values above it are clamped: 0xFFFFFFFF becomes 0x7FFFFFFF,
    // while 65536 passes as is.
    const int size = bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(bytes);
    if (ZPR_PlatformSocket_SetReceiveBufferSize(static_cast<UdpSocket*>(socket)->Descriptor(), size) != 0) {
        return MappedLastError();
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_UdpSocket_SetReceiveTimeout(ZPR_DatagramSocket* socket, ZPR_UInt32 timeout_ms) {
    // Clamped the same way as the buffer size, to the largest ZPR_Int32.
    const ZPR_Int32 timeout = timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<ZPR_Int32>(timeout_ms);
    if (ZPR_PlatformSocket_SetReceiveTimeout(static_cast<UdpSocket*>(socket)->Descriptor(), timeout) != 0) {
        return MappedLastError();
    }
    return ZPR_SUCCESS;
}

namespace {

// Datagrams handed to the platform per call.
constexpr std::size_t kBatch = 64;

}  // namespace

ZPR_Result ZPR_UdpSocket_ReceiveMany(ZPR_DatagramSocket* socket, std::span<ZPR_DataBuffer* const> buffers,
                                     std::span<ZPR_SocketAddress> senders, bool wait, ZPR_Size* received) {
    *received = 0;
    // Only the first 64 buffers are used per call: with 100 buffers count is 64.
    const std::size_t count = std::min(buffers.size(), kBatch);
    // An empty senders span means no sources are wanted; a non-empty one must hold at least count
    // entries.
    if (count == 0 || (!senders.empty() && senders.size() < count)) return ZPR_ERROR_INVALID_PARAMETERS;
    std::array<ZPR_PlatformDatagram, kBatch> datagrams{};
    std::array<sockaddr_in, kBatch> sources{};
    for (std::size_t i = 0; i < count; ++i) {
        const ZPR_Size capacity = ZPR_DataBuffer_GetBufferSize(buffers[i]);
        // A zero-capacity buffer rejects the whole call before anything is received.
        if (capacity == 0) return ZPR_ERROR_INVALID_PARAMETERS;
        // Each record points at its buffer's writable bytes with the buffer's capacity, and at a
        // source slot only when senders are wanted.
        datagrams[i] = {ZPR_DataBuffer_GetWritableData(buffers[i]), capacity, 0,
                        senders.empty() ? nullptr : &sources[i], 0};
    }
    const long got = ZPR_PlatformSocket_ReceiveDatagrams(static_cast<UdpSocket*>(socket)->Descriptor(),
                                                         datagrams.data(), static_cast<ZPR_Size>(count), wait);
    if (got < 0) return MappedLastError();
    // Every received length is checked before any buffer is touched, so this failure leaves all
    // data sizes as they were and *received 0.
    for (long i = 0; i < got; ++i) {
        // A datagram longer than its buffer has lost its tail: refused rather than handed on cut.
        if (datagrams[i].length > datagrams[i].size) return ZPR_FAILURE;
    }
    for (long i = 0; i < got; ++i) {
        ZPR_DataBuffer_SetDataSize(buffers[i], datagrams[i].length);
        // As in Receive, only a full IPv4 source record is copied into senders[i].
        if (!senders.empty() && datagrams[i].from_size == sizeof(sockaddr_in)) {
            ZPR_SocketAddress_FromSockaddr(&senders[i], &sources[i]);
        }
    }
    *received = static_cast<ZPR_Size>(got);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_UdpSocket_SendMany(ZPR_DatagramSocket* socket, std::span<const ZPR_DataBuffer* const> datagrams,
                                  const ZPR_SocketAddress* destination, ZPR_Size* sent) {
    *sent = 0;
    sockaddr_in record{};
    // The destination record is built once and reused for every batch.
    if (destination != nullptr) ZPR_SocketAddress_ToSockaddr(&record, destination);
    const ZPR_PlatformSocket descriptor = static_cast<UdpSocket*>(socket)->Descriptor();
    std::array<ZPR_PlatformDatagram, kBatch> batch{};
    std::size_t done = 0;
    // An empty span skips the loop and succeeds with *sent 0.
    while (done < datagrams.size()) {
        // For example, 150 datagrams go as 64, 64 and 22 when each batch goes out whole.
        const std::size_t count = std::min(datagrams.size() - done, kBatch);
        for (std::size_t i = 0; i < count; ++i) {
            const ZPR_DataBuffer* data = datagrams[done + i];
            batch[i] = {const_cast<ZPR_UInt8*>(ZPR_DataBuffer_GetData(data)), ZPR_DataBuffer_GetDataSize(data), 0,
                        nullptr, 0};
        }
        // The platform may send fewer than count; done advances only by what went, so the unsent
        // rest is rebuilt as the start of the next batch.
        const long went = ZPR_PlatformSocket_SendDatagrams(descriptor, batch.data(), static_cast<ZPR_Size>(count),
                                                           destination != nullptr ? &record : nullptr);
        if (went < 0) {
            *sent = static_cast<ZPR_Size>(done);
            return SendFailure(destination != nullptr ? &record : nullptr);
        }
        done += static_cast<std::size_t>(went);
    }
    *sent = static_cast<ZPR_Size>(done);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_UdpSocket_WaitReadable(ZPR_DatagramSocket* socket, ZPR_Int32 timeout_ms) {
    const int ready = ZPR_PlatformSocket_WaitReadable(static_cast<UdpSocket*>(socket)->Descriptor(), timeout_ms);
    // A non-negative ready count is itself the result, so 1 or 0 pass straight through as a
    // ZPR_Result.
    return ready < 0 ? MappedLastError() : ready;
}

// These functions forward to the virtual methods of the socket interfaces.
ZPR_Result ZPR_DatagramSocket_Send(ZPR_DatagramSocket* socket, const ZPR_DataBuffer* data,
                                   const ZPR_SocketAddress* destination) {
    return socket->Send(data, destination);
}

ZPR_Result ZPR_DatagramSocket_Receive(ZPR_DatagramSocket* socket, ZPR_DataBuffer* data, ZPR_SocketAddress* sender) {
    return socket->Receive(data, sender);
}

ZPR_Result ZPR_MulticastSocket_JoinGroup(ZPR_MulticastSocket* socket, const ZPR_IpAddress* group,
                                         const ZPR_IpAddress* interface_address) {
    return socket->JoinGroup(group, interface_address);
}

ZPR_Result ZPR_MulticastSocket_LeaveGroup(ZPR_MulticastSocket* socket, const ZPR_IpAddress* group,
                                          const ZPR_IpAddress* interface_address) {
    return socket->LeaveGroup(group, interface_address);
}

ZPR_Result ZPR_MulticastSocket_SetTimeToLive(ZPR_MulticastSocket* socket, ZPR_UInt8 time_to_live) {
    return socket->SetTimeToLive(time_to_live);
}

ZPR_Result ZPR_MulticastSocket_SetInterfaceAddress(ZPR_MulticastSocket* socket,
                                                   const ZPR_IpAddress* interface_address) {
    return socket->SetInterfaceAddress(interface_address);
}
