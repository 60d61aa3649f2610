#pragma once
// UDP sockets: datagrams travel in data buffers (a send takes the buffer's data, a receive fills
// the buffer up to its capacity), with multicast group membership and options.

#include <span>

#include "ZprDataBuffer.h"
#include "ZprSocket.h"

class ZPR_DatagramSocket : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_DATAGRAM_SOCKET;
    // The buffer's whole data as one datagram, to the destination, or to the connected peer when
    // it is null; 0, or the failure by ZPR_MapSendError, where EACCES gives -10007 for a route that
    // prohibits the destination and -1 for a broadcast address without the broadcast option.
    virtual ZPR_Result Send(const ZPR_DataBuffer* data, const ZPR_SocketAddress* destination) = 0;
    // Waits for one datagram; see ZPR_DatagramSocket_Receive.
    virtual ZPR_Result Receive(ZPR_DataBuffer* data, ZPR_SocketAddress* sender) = 0;

protected:
    ~ZPR_DatagramSocket() = default;
};

class ZPR_MulticastSocket : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_MULTICAST_SOCKET;
    // A null interface lets the platform choose.
    virtual ZPR_Result JoinGroup(const ZPR_IpAddress* group, const ZPR_IpAddress* interface_address) = 0;
    virtual ZPR_Result LeaveGroup(const ZPR_IpAddress* group, const ZPR_IpAddress* interface_address) = 0;
    virtual ZPR_Result SetTimeToLive(ZPR_UInt8 time_to_live) = 0;
    virtual ZPR_Result SetInterfaceAddress(const ZPR_IpAddress* interface_address) = 0;

protected:
    ~ZPR_MulticastSocket() = default;
};

// An unbound IPv4 datagram socket; ended through ZPR_Disposable. Its port is its own once bound.
// -1 when the socket layer cannot start or no socket can be made, -10000 out of memory.
ZPR_Result ZPR_UdpSocket_Create(ZPR_DatagramSocket** out);
// Turns address reuse on, so that other sockets of this host may bind the same port: for a
// receiver that joins a multicast group, whose other local receivers share the port. Call it
// before Bind; a unicast receiver leaves it off, so that nobody else can take its datagrams.
ZPR_Result ZPR_UdpSocket_ShareAddress(ZPR_DatagramSocket* socket);
// Asks for a receive queue of this many bytes (the system may grant less), so that a receiver
// that is kept from the processor for a moment does not lose datagrams; 0 or the mapped error.
ZPR_Result ZPR_UdpSocket_SetReceiveBufferSize(ZPR_DatagramSocket* socket, ZPR_UInt32 bytes);
// A waiting ZPR_UdpSocket_ReceiveMany returns with nothing after at most this many milliseconds
// (0: it waits as long as it takes), so that its caller looks at a stop noted by a signal that came
// just before the wait began; 0 or the mapped error.
ZPR_Result ZPR_UdpSocket_SetReceiveTimeout(ZPR_DatagramSocket* socket, ZPR_UInt32 timeout_ms);

// Receives up to one datagram per buffer in one call, waiting for the first unless `wait` is false,
// then taking those already queued; *received tells how many (0 only without waiting, when the
// receive time-out passed, or when a stop signal interrupted the wait: see ZPR_Platform_CatchStop).
// Each buffer
// is filled as ZPR_DatagramSocket_Receive fills it, and senders[i] (when senders is not empty)
// takes datagram i's source. A datagram longer than its buffer, or any failure, gives a failure
// result and *received 0.
ZPR_Result ZPR_UdpSocket_ReceiveMany(ZPR_DatagramSocket* socket, std::span<ZPR_DataBuffer* const> buffers,
                                     std::span<ZPR_SocketAddress> senders, bool wait, ZPR_Size* received);
// Sends each buffer's data as one datagram to the destination, in order, with as few calls as the
// system allows. 0 when all went out; otherwise the failure of datagram *sent (those before it went
// out, the ones after it were not tried), as ZPR_DatagramSocket_Send gives it.
ZPR_Result ZPR_UdpSocket_SendMany(ZPR_DatagramSocket* socket, std::span<const ZPR_DataBuffer* const> datagrams,
                                  const ZPR_SocketAddress* destination, ZPR_Size* sent);
// Waits until a datagram is queued, at most timeout_ms (negative: no limit); 1 one is, 0 none came,
// or the mapped error.
ZPR_Result ZPR_UdpSocket_WaitReadable(ZPR_DatagramSocket* socket, ZPR_Int32 timeout_ms);

ZPR_Result ZPR_DatagramSocket_Send(ZPR_DatagramSocket* socket, const ZPR_DataBuffer* data,
                                   const ZPR_SocketAddress* destination);
// Receives at most the buffer's capacity (0 capacity: -10003, nothing changes); the data size
// becomes the datagram's length. A datagram longer than the capacity, or any failure, leaves data
// size 0 and gives a failure result. The sender (when asked for) takes the source address.
ZPR_Result ZPR_DatagramSocket_Receive(ZPR_DatagramSocket* socket, ZPR_DataBuffer* data, ZPR_SocketAddress* sender);
ZPR_Result ZPR_MulticastSocket_JoinGroup(ZPR_MulticastSocket* socket, const ZPR_IpAddress* group,
                                         const ZPR_IpAddress* interface_address);
ZPR_Result ZPR_MulticastSocket_LeaveGroup(ZPR_MulticastSocket* socket, const ZPR_IpAddress* group,
                                          const ZPR_IpAddress* interface_address);
ZPR_Result ZPR_MulticastSocket_SetTimeToLive(ZPR_MulticastSocket* socket, ZPR_UInt8 time_to_live);
ZPR_Result ZPR_MulticastSocket_SetInterfaceAddress(ZPR_MulticastSocket* socket,
                                                   const ZPR_IpAddress* interface_address);
