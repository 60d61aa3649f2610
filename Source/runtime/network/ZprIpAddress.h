#pragma once
// IPv4 addresses and socket addresses, dotted-quad text, host name resolution, the one-time start
// of the socket layer and the table that turns platform socket errors into result codes.

#include <array>

#include "ZprResults.h"

struct sockaddr_in;
class ZPR_Socket;

// Four bytes, the most significant first (network order); 0.0.0.0 is the any address.
struct ZPR_IpAddress {
    std::array<ZPR_UInt8, 4> bytes;
    friend constexpr bool operator==(const ZPR_IpAddress&, const ZPR_IpAddress&) = default;
};

// Only the low 16 bits of the port (host order) reach the platform.
struct ZPR_SocketAddress {
    ZPR_IpAddress address;
    ZPR_UInt32 port;
    friend constexpr bool operator==(const ZPR_SocketAddress&, const ZPR_SocketAddress&) = default;
};

// Set once the socket layer has been started; never cleared.
extern bool ZPR_Sockets_Started;

ZPR_IpAddress* ZPR_IpAddress_Reset(ZPR_IpAddress* address);
void ZPR_IpAddress_Copy(ZPR_IpAddress* destination, const ZPR_IpAddress* source);
void ZPR_IpAddress_SetFromInteger(ZPR_IpAddress* address, ZPR_UInt32 value);
ZPR_UInt32 ZPR_IpAddress_AsInteger(const ZPR_IpAddress* address);
// Exactly four decimal parts of 0..255 separated by '.', leading zeros allowed. Null text gives
// -10003 (address untouched); any other refusal gives -10008 with the address at 0.0.0.0.
ZPR_Result ZPR_IpAddress_ParseDottedQuad(ZPR_IpAddress* address, const char* text);
// A dotted quad is taken as it stands; any other name is looked up (first IPv4 answer). Null or
// empty names and failed lookups give -10601. The time-out (ms) is accepted and not used.
ZPR_Result ZPR_IpAddress_Resolve(ZPR_IpAddress* address, const char* host, ZPR_Int32 timeout);

ZPR_SocketAddress* ZPR_SocketAddress_Reset(ZPR_SocketAddress* address);
// Null address bytes give 0.0.0.0.
ZPR_SocketAddress* ZPR_SocketAddress_Set(ZPR_SocketAddress* address, const ZPR_UInt8* ip_bytes, ZPR_UInt32 port);
void ZPR_SocketAddress_ToSockaddr(sockaddr_in* out, const ZPR_SocketAddress* address);
void ZPR_SocketAddress_FromSockaddr(ZPR_SocketAddress* out, const sockaddr_in* record);

// Resolves the host, then connects the socket to it with the time-out (ms, -1 no limit); a
// resolution failure is returned without connecting.
ZPR_Result ZPR_Socket_ConnectToHost(ZPR_Socket* socket, const char* host, ZPR_UInt32 port, ZPR_Int32 timeout);

// Starts the socket layer once; 0, or -1 when the start fails (the next caller tries again).
ZPR_Result ZPR_Sockets_Initialize();
// Platform socket error (errno value) to result code; values outside the table give -1.
ZPR_Result ZPR_MapWinsockError(int platform_error);
// The error of a failed datagram send: the codes of ZPR_MapWinsockError, and -10602 for a host
// that cannot be reached, -10611 for a full output queue, -10616 for a route that discards the
// destination (a blackhole route answers EINVAL) and -10007 for a packet filter that refuses it
// (EPERM), so that a sender can tell what the network's state explains from a fault of its own (-1).
ZPR_Result ZPR_MapSendError(int platform_error);
ZPR_Result ZPR_Sockets_HostUnknownStub();
