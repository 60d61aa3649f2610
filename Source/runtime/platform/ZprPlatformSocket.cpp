/*
 * Wraps the POSIX IPv4 socket calls for the network layer. Each wrapper makes one system call and,
 * on failure, returns -1 (or ZPR_PLATFORM_SOCKET_INVALID) after copying errno into a thread-local
 * slot that ZPR_PlatformSocket_LastError reads back. Accept and the batch send retry calls cut
 * short by a signal. The batch receive retries only while ZPR_Platform_StopSignal reports no stop,
 * so a caught stop ends its wait with 0. Both batch calls fill a fixed 64-entry header block on
 * the stack for each call, and sends pass MSG_NOSIGNAL so a gone peer gives an error rather than
 * SIGPIPE.
 */
#include "ZprPlatformSocket.h"

#include "ZprPlatformSignals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The error of the last failing call; kept apart from errno so that later library calls (which
// may touch errno) do not lose it before the caller asks.
thread_local int last_error = 0;

// Records errno and returns -1 for the int-returning wrappers; it must run straight after the
// failing call, before anything else can change errno.
int Fail() {
    last_error = errno;
    return -1;
}

// The same as Fail, for the wrappers that return a byte count as long.
long FailCount() {
    last_error = errno;
    return -1;
}

// The four bytes are copied as given: most significant first is network order, so {192,168,0,1}
// needs no htonl.
in_addr ToInAddr(const ZPR_UInt8 bytes[4]) {
    in_addr address{};
    std::memcpy(&address.s_addr, bytes, 4);  // the bytes are already in network order
    return address;
}

}  // namespace

// Holds the latest failure on this thread; a successful call does not clear it.
int ZPR_PlatformSocket_LastError() { return last_error; }

int ZPR_PlatformSocket_Startup() { return 0; }

ZPR_PlatformSocket ZPR_PlatformSocket_Open(ZPR_PlatformSocketType type) {
    const int kind = type == ZPR_PlatformSocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
    // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
    const int s = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (s < 0) {
        Fail();
        return ZPR_PLATFORM_SOCKET_INVALID;
    }
    return s;
}

// Negative values, ZPR_PLATFORM_SOCKET_INVALID included, are skipped, so closing a socket that
// never opened does nothing.
void ZPR_PlatformSocket_Close(ZPR_PlatformSocket s) {
    if (s >= 0) ::close(s);
}

int ZPR_PlatformSocket_Bind(ZPR_PlatformSocket s, const sockaddr_in* address) {
    if (::bind(s, reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) != 0) return Fail();
    return 0;
}

int ZPR_PlatformSocket_Connect(ZPR_PlatformSocket s, const sockaddr_in* address) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) != 0) return Fail();
    return 0;
}

int ZPR_PlatformSocket_Listen(ZPR_PlatformSocket s, ZPR_Int32 backlog) {
    if (::listen(s, backlog) != 0) return Fail();
    return 0;
}

ZPR_PlatformSocket ZPR_PlatformSocket_Accept(ZPR_PlatformSocket s, sockaddr_in* peer, ZPR_UInt32* peer_size) {
    for (;;) {
        // The size is reset on every try because accept4 overwrites it; `peer` must have room for
        // a full sockaddr_in.
        socklen_t size = sizeof(sockaddr_in);
        const int accepted = ::accept4(s, reinterpret_cast<sockaddr*>(peer), &size, SOCK_CLOEXEC);
        if (accepted >= 0) {
            if (peer_size != nullptr) *peer_size = size;
            return accepted;
        }
        // Only EINTR is retried; any other error is recorded and ends the loop.
        if (errno != EINTR) {
            Fail();
            return ZPR_PLATFORM_SOCKET_INVALID;
        }
    }
}

int ZPR_PlatformSocket_GetLocalName(ZPR_PlatformSocket s, sockaddr_in* address) {
    socklen_t size = sizeof(sockaddr_in);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(address), &size) != 0) return Fail();
    // A successful call whose record is not a full IPv4 one also gives -1, but last_error is not
    // updated in that case.
    return size == sizeof(sockaddr_in) && address->sin_family == AF_INET ? 0 : -1;
}

int ZPR_PlatformSocket_GetPeerName(ZPR_PlatformSocket s, sockaddr_in* address) {
    socklen_t size = sizeof(sockaddr_in);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(address), &size) != 0) return Fail();
    return size == sizeof(sockaddr_in) && address->sin_family == AF_INET ? 0 : -1;
}

long ZPR_PlatformSocket_Send(ZPR_PlatformSocket s, const void* data, ZPR_Size size) {
    // Not retried on EINTR: the caller then gets -1 with EINTR in LastError.
    const ssize_t sent = ::send(s, data, size, MSG_NOSIGNAL);
    return sent < 0 ? FailCount() : static_cast<long>(sent);
}

long ZPR_PlatformSocket_SendTo(ZPR_PlatformSocket s, const void* data, ZPR_Size size, const sockaddr_in* to) {
    const ssize_t sent =
        ::sendto(s, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in));
    return sent < 0 ? FailCount() : static_cast<long>(sent);
}

long ZPR_PlatformSocket_Receive(ZPR_PlatformSocket s, void* buffer, ZPR_Size size) {
    const ssize_t received = ::recv(s, buffer, size, 0);
    return received < 0 ? FailCount() : static_cast<long>(received);
}

long ZPR_PlatformSocket_ReceiveDatagram(ZPR_PlatformSocket s, void* buffer, ZPR_Size size, sockaddr_in* from,
                                        ZPR_UInt32* from_size) {
    socklen_t address_size = sizeof(sockaddr_in);
    // With MSG_TRUNC a datagram socket returns the datagram's real length, e.g. 1500 for a
    // 1500-byte datagram read into 512 bytes. The address length is passed only when a source is
    // wanted.
    const ssize_t received = ::recvfrom(s, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(from),
                                        from != nullptr ? &address_size : nullptr);
    if (received < 0) return FailCount();
    // from_size is 0 whenever no source record was asked for.
    if (from_size != nullptr) *from_size = from != nullptr ? address_size : 0;
    return static_cast<long>(received);
}

namespace {

// The batch size of one system call; longer batches take several.
constexpr ZPR_Size kMaxBatch = 64;

// The message headers of one batch call; only the entries of the batch are filled in, each with
// its datagram's bytes and the address `name(i)` gives (or none).
struct MessageBatch {
    // vectors[i] is the single iovec of messages[i]; both live in the batch, so the pointers stay
    // valid for the whole system call.
    std::array<mmsghdr, kMaxBatch> messages;
    std::array<iovec, kMaxBatch> vectors;

    template <class Name>
    void Fill(const ZPR_PlatformDatagram* datagrams, ZPR_Size count, Name name) {
        // count must not exceed kMaxBatch. Each header is zeroed first so no flags or control
        // fields are left over; msg_namelen is 0 when name(i) gives null.
        for (ZPR_Size i = 0; i < count; ++i) {
            vectors[i] = {datagrams[i].data, datagrams[i].size};
            messages[i] = {};
            msghdr& header = messages[i].msg_hdr;
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_name = name(i);
            header.msg_namelen = header.msg_name != nullptr ? sizeof(sockaddr_in) : 0;
        }
    }
};

}  // namespace

long ZPR_PlatformSocket_ReceiveDatagrams(ZPR_PlatformSocket s, ZPR_PlatformDatagram* datagrams, ZPR_Size count,
                                         bool wait) {
    // A larger request is cut to one batch, e.g. 100 becomes 64, so callers loop until they have
    // all they want.
    if (count > kMaxBatch) count = kMaxBatch;
    MessageBatch batch;
    // Each entry receives its source into its own `from` record, or reads none when that is null.
    batch.Fill(datagrams, count, [datagrams](ZPR_Size i) { return datagrams[i].from; });
    auto& messages = batch.messages;
    int received;
    do {
        // MSG_WAITFORONE blocks only until the first datagram and then takes what is already
        // queued; MSG_DONTWAIT never blocks. The null time-out leaves only SO_RCVTIMEO as a limit.
        received = ::recvmmsg(s, messages.data(), count, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR && ZPR_Platform_StopSignal() == 0);
    if (received < 0) {
        // EAGAIN or EWOULDBLOCK means nothing was queued without waiting, or the receive time-out
        // passed; both count as 0 received, not as a failure.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return FailCount();
    }
    for (int i = 0; i < received; ++i) {
        ZPR_PlatformDatagram& datagram = datagrams[i];
        datagram.length = messages[i].msg_len;
        // The kernel reports a cut datagram by its flag, not by a length past the buffer.
        if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) datagram.length = datagram.size + 1;
        // The kernel updates msg_namelen with the real length of the source record.
        datagram.from_size = datagram.from != nullptr ? messages[i].msg_hdr.msg_namelen : 0;
    }
    return received;
}

long ZPR_PlatformSocket_SendDatagrams(ZPR_PlatformSocket s, const ZPR_PlatformDatagram* datagrams, ZPR_Size count,
                                      const sockaddr_in* to) {
    // The batch limit also applies to sends; the return value tells how many of the datagrams went
    // out.
    if (count > kMaxBatch) count = kMaxBatch;
    MessageBatch batch;
    // Every datagram goes to the same `to`; the cast only fits msghdr's non-const msg_name field.
    batch.Fill(datagrams, count, [to](ZPR_Size) { return const_cast<sockaddr_in*>(to); });
    auto& messages = batch.messages;
    int sent;
    do {
        sent = ::sendmmsg(s, messages.data(), count, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? FailCount() : sent;
}

bool ZPR_PlatformSocket_BroadcasterReaches(const sockaddr_in* to) {
    // A throwaway socket, closed on every path once it is open.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const int on = 1;
    // A datagram socket's connect looks the route up and applies the broadcast rule, sending nothing.
    const bool reaches = ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
                         ::connect(s, reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in)) == 0;
    ::close(s);
    // Also false when the probe socket cannot be opened, and then no error is recorded.
    return reaches;
}

int ZPR_PlatformSocket_WaitReadable(ZPR_PlatformSocket s, ZPR_Int32 timeout_ms) {
    pollfd entry{s, POLLIN, 0};
    // Any negative time-out means no limit.
    const int ready = ::poll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
    // An interruption returns 0, like a time-out; ZPR_PlatformSocket_Wait resumes instead.
    if (ready < 0) return errno == EINTR ? 0 : Fail();
    // poll also counts error or hang-up events, so 1 can mean the next receive will report the
    // error.
    return ready > 0 ? 1 : 0;
}

int ZPR_PlatformSocket_GetReadable(ZPR_PlatformSocket s, ZPR_UInt32* count) {
    int readable = 0;
    if (::ioctl(s, FIONREAD, &readable) != 0) return Fail();
    *count = readable < 0 ? 0 : static_cast<ZPR_UInt32>(readable);
    return 0;
}

int ZPR_PlatformSocket_SetNonBlocking(ZPR_PlatformSocket s, bool non_blocking) {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return Fail();
    const int wanted = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // The flags are written only when they change.
    if (wanted != flags && ::fcntl(s, F_SETFL, wanted) != 0) return Fail();
    return 0;
}

namespace {

// Shared by the options that take a plain int value.
int SetIntOption(ZPR_PlatformSocket s, int level, int name, int value) {
    if (::setsockopt(s, level, name, &value, sizeof value) != 0) return Fail();
    return 0;
}

}  // namespace

int ZPR_PlatformSocket_SetReuseAddress(ZPR_PlatformSocket s, bool on) {
    return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

int ZPR_PlatformSocket_SetBroadcast(ZPR_PlatformSocket s, bool on) {
    return SetIntOption(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

int ZPR_PlatformSocket_SetReceiveBufferSize(ZPR_PlatformSocket s, int bytes) {
    return SetIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

int ZPR_PlatformSocket_SetReceiveTimeout(ZPR_PlatformSocket s, ZPR_Int32 timeout_ms) {
    // The time-out is split into seconds and microseconds, e.g. 2500 ms becomes 2 s and 500000 µs;
    // 0 gives a zero timeval, which means no limit.
    const timeval timeout{timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return Fail();
    return 0;
}

int ZPR_PlatformSocket_SetMembership(ZPR_PlatformSocket s, bool join, const ZPR_UInt8 group[4],
                                     const ZPR_UInt8 interface_address[4]) {
    ip_mreq request{};
    request.imr_multiaddr = ToInAddr(group);
    request.imr_interface = ToInAddr(interface_address);
    if (::setsockopt(s, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request) != 0)
        return Fail();
    return 0;
}

int ZPR_PlatformSocket_SetMulticastTimeToLive(ZPR_PlatformSocket s, ZPR_UInt8 time_to_live) {
    // The value goes to the system as a single byte.
    const unsigned char value = time_to_live;
    if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0) return Fail();
    return 0;
}

int ZPR_PlatformSocket_SetMulticastInterface(ZPR_PlatformSocket s, const ZPR_UInt8 interface_address[4]) {
    const in_addr address = ToInAddr(interface_address);
    if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0) return Fail();
    return 0;
}

int ZPR_PlatformSocket_GetPendingError(ZPR_PlatformSocket s, int* error) {
    int value = 0;
    socklen_t size = sizeof value;
    // Reading SO_ERROR also clears the pending error, so a second call gives 0.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &size) != 0) return Fail();
    *error = value;
    return 0;
}

int ZPR_PlatformSocket_Wait(ZPR_PlatformSocket s, ZPR_Int32 timeout_ms) {
    using Clock = std::chrono::steady_clock;
    // The deadline is computed once, so interrupted polls shorten their wait instead of starting
    // the full time again.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    pollfd entry{s, POLLIN | POLLOUT | POLLPRI, 0};
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            // Rounding up keeps poll from returning early: 1.5 ms left becomes a 2 ms wait, not 1
            // ms.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = ::poll(&entry, 1, wait);
        // POLLOUT is in the mask, so a socket with send room is ready at once; this suits waiting
        // for a connection to complete.
        if (ready > 0) return 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return Fail();
    }
}

int ZPR_PlatformSocket_ResolveIpv4(const char* host, ZPR_UInt8 address[4]) {
    addrinfo* answers = nullptr;
    // A failed lookup returns -1 without recording an error.
    if (::getaddrinfo(host, nullptr, nullptr, &answers) != 0) return -1;
    int result = -1;
    for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
        // With no hints, answers of every family and socket type come back; only IPv4 entries with
        // a full record are used.
        if (answer->ai_family != AF_INET || answer->ai_addrlen != sizeof(sockaddr_in)) continue;
        // The address repeats for each socket type, and this keeps the TCP or unspecified entry.
        if (answer->ai_protocol != 0 && answer->ai_protocol != IPPROTO_TCP) continue;
        sockaddr_in record{};
        // The record is copied into a local, so ai_addr's alignment does not matter.
        std::memcpy(&record, answer->ai_addr, sizeof record);
        // s_addr is in network order, so the bytes come out most significant first.
        std::memcpy(address, &record.sin_addr.s_addr, 4);
        result = 0;
        break;
    }
    ::freeaddrinfo(answers);
    return result;
}
