#pragma once
// POSIX socket calls behind the network layer (IPv4 only). Calls that fail return -1 (or a null
// count) and leave the reason in ZPR_PlatformSocket_LastError(); the network layer maps it.

#include "ZprResults.h"

struct sockaddr_in;

using ZPR_PlatformSocket = int;
inline constexpr ZPR_PlatformSocket ZPR_PLATFORM_SOCKET_INVALID = -1;

enum class ZPR_PlatformSocketType { kStream, kDatagram };

// The error of the last failing call on this thread (an errno value).
int ZPR_PlatformSocket_LastError();
// Nothing to start on POSIX; always 0.
int ZPR_PlatformSocket_Startup();

// IPv4 socket, close-on-exec; ZPR_PLATFORM_SOCKET_INVALID on failure.
ZPR_PlatformSocket ZPR_PlatformSocket_Open(ZPR_PlatformSocketType type);
void ZPR_PlatformSocket_Close(ZPR_PlatformSocket s);

int ZPR_PlatformSocket_Bind(ZPR_PlatformSocket s, const sockaddr_in* address);
int ZPR_PlatformSocket_Connect(ZPR_PlatformSocket s, const sockaddr_in* address);
int ZPR_PlatformSocket_Listen(ZPR_PlatformSocket s, ZPR_Int32 backlog);
// Blocks for a connection (retried on interruption); the peer's record and its length come back.
ZPR_PlatformSocket ZPR_PlatformSocket_Accept(ZPR_PlatformSocket s, sockaddr_in* peer, ZPR_UInt32* peer_size);
int ZPR_PlatformSocket_GetLocalName(ZPR_PlatformSocket s, sockaddr_in* address);
int ZPR_PlatformSocket_GetPeerName(ZPR_PlatformSocket s, sockaddr_in* address);

// Byte counts, or -1. Sends never raise a broken-pipe signal.
long ZPR_PlatformSocket_Send(ZPR_PlatformSocket s, const void* data, ZPR_Size size);
long ZPR_PlatformSocket_SendTo(ZPR_PlatformSocket s, const void* data, ZPR_Size size, const sockaddr_in* to);
long ZPR_PlatformSocket_Receive(ZPR_PlatformSocket s, void* buffer, ZPR_Size size);
// Receives one datagram; the full length of the datagram is returned even when it was longer than
// the buffer (the rest is lost), so callers can tell truncation. With `from` null no source is read.
long ZPR_PlatformSocket_ReceiveDatagram(ZPR_PlatformSocket s, void* buffer, ZPR_Size size, sockaddr_in* from,
                                        ZPR_UInt32* from_size);
// One datagram of a batch: the memory it is received into or sent from, and what a receive fills
// in (the datagram's full length, larger than `size` when its tail was lost, and its source).
struct ZPR_PlatformDatagram {
    void* data;
    ZPR_Size size;
    ZPR_Size length;
    sockaddr_in* from;  // may be null
    ZPR_UInt32 from_size;
};
// Receives up to `count` datagrams in one call: waits for the first unless `wait` is false, then
// takes those already queued. The number received (0 only without waiting, when none is queued,
// when the receive time-out passed, or when a stop signal, see ZPR_Platform_CatchStop, interrupted
// the wait), or -1.
long ZPR_PlatformSocket_ReceiveDatagrams(ZPR_PlatformSocket s, ZPR_PlatformDatagram* datagrams, ZPR_Size count,
                                         bool wait);
// Sends up to 64 of the datagrams in order in one call: the number sent (fewer when one after the
// first failed; sending the rest gives that failure), or -1 when the first one failed.
long ZPR_PlatformSocket_SendDatagrams(ZPR_PlatformSocket s, const ZPR_PlatformDatagram* datagrams, ZPR_Size count,
                                      const sockaddr_in* to);
// Whether a datagram socket with the broadcast option can send to `to`: after a send refused with
// EACCES it tells a broadcast address, refused for good to a socket without the option, from a
// route that prohibits the destination for as long as it stands.
bool ZPR_PlatformSocket_BroadcasterReaches(const sockaddr_in* to);
// Waits until a datagram or byte can be read, at most timeout_ms; 1 ready, 0 timed out, -1 failed.
int ZPR_PlatformSocket_WaitReadable(ZPR_PlatformSocket s, ZPR_Int32 timeout_ms);
// Bytes readable without waiting.
int ZPR_PlatformSocket_GetReadable(ZPR_PlatformSocket s, ZPR_UInt32* count);
int ZPR_PlatformSocket_SetNonBlocking(ZPR_PlatformSocket s, bool non_blocking);

int ZPR_PlatformSocket_SetReuseAddress(ZPR_PlatformSocket s, bool on);
int ZPR_PlatformSocket_SetBroadcast(ZPR_PlatformSocket s, bool on);
// Asks for a receive buffer of this many bytes; the system may grant less.
int ZPR_PlatformSocket_SetReceiveBufferSize(ZPR_PlatformSocket s, int bytes);
// A waiting receive gives up after this many milliseconds (0: never).
int ZPR_PlatformSocket_SetReceiveTimeout(ZPR_PlatformSocket s, ZPR_Int32 timeout_ms);
// Addresses as four bytes, most significant first.
int ZPR_PlatformSocket_SetMembership(ZPR_PlatformSocket s, bool join, const ZPR_UInt8 group[4],
                                     const ZPR_UInt8 interface_address[4]);
int ZPR_PlatformSocket_SetMulticastTimeToLive(ZPR_PlatformSocket s, ZPR_UInt8 time_to_live);
int ZPR_PlatformSocket_SetMulticastInterface(ZPR_PlatformSocket s, const ZPR_UInt8 interface_address[4]);
// The pending error of the socket (0 when none) into *error.
int ZPR_PlatformSocket_GetPendingError(ZPR_PlatformSocket s, int* error);

// Waits until the descriptor is readable, writable or in error, at most timeout_ms (negative: no
// limit; interrupted waits resume with the time left). 1 ready, 0 timed out, -1 failed.
int ZPR_PlatformSocket_Wait(ZPR_PlatformSocket s, ZPR_Int32 timeout_ms);

// Looks the host up (no service, no hints) and gives the first answer that is IPv4 with a 16-byte
// address record and protocol 0 or TCP, most significant byte first. 0 found, -1 otherwise.
int ZPR_PlatformSocket_ResolveIpv4(const char* host, ZPR_UInt8 address[4]);
