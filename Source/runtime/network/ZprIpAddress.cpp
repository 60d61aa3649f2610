/*
 * Keeps IPv4 addresses as four bytes in network order and converts them to and from integers,
 * dotted-quad text and sockaddr_in records. Resolve starts the socket layer through
 * ZPR_Sockets_Initialize, whose flag makes the start happen once. It then tries the text as a
 * dotted quad before asking the platform resolver. The two error maps turn errno values into
 * result codes; the send map checks its own cases before falling back to the general one.
 */
#include "ZprIpAddress.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "ZprByteOrder.h"
#include "ZprPlatformSocket.h"
#include "ZprSocket.h"

bool ZPR_Sockets_Started = false;

ZPR_IpAddress* ZPR_IpAddress_Reset(ZPR_IpAddress* address) {
    address->bytes = {};
    return address;
}

void ZPR_IpAddress_Copy(ZPR_IpAddress* destination, const ZPR_IpAddress* source) { *destination = *source; }

// Stored most significant byte first: 0x0A000001 becomes 10.0.0.1.
void ZPR_IpAddress_SetFromInteger(ZPR_IpAddress* address, ZPR_UInt32 value) {
    ZPR_BytesFromInt32Be(address->bytes.data(), value);
}

ZPR_UInt32 ZPR_IpAddress_AsInteger(const ZPR_IpAddress* address) { return ZPR_BytesToInt32Be(address->bytes.data()); }

ZPR_Result ZPR_IpAddress_ParseDottedQuad(ZPR_IpAddress* address, const char* text) {
    if (text == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_IpAddress_Reset(address);
    std::array<ZPR_UInt8, 4> parts{};
    std::size_t part = 0;
    ZPR_UInt32 value = 0;
    bool has_digit = false;
    for (const char* p = text;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<ZPR_UInt32>(c - '0');
            // Checked after each digit, so a long run such as 99999999999 fails at its third digit
            // and the value never overflows.
            if (value > 255) return ZPR_ERROR_INVALID_SYNTAX;
            has_digit = true;
            continue;
        }
        if (c != '.' && c != '\0') return ZPR_ERROR_INVALID_SYNTAX;
        // An empty part fails, as in "1..2.3", a leading dot or a trailing dot such as "1.2.3.".
        if (!has_digit) return ZPR_ERROR_INVALID_SYNTAX;
        parts[part++] = static_cast<ZPR_UInt8>(value);
        value = 0;
        has_digit = false;
        if (part == 4) {
            // The fourth part must be the last thing in the text.
            if (c != '\0') return ZPR_ERROR_INVALID_SYNTAX;
            break;
        }
        // Text that ends before four parts, such as "1.2.3", fails here.
        if (c == '\0') return ZPR_ERROR_INVALID_SYNTAX;
    }
    // The address is written only on success; a refusal leaves the zeroes from the reset.
    address->bytes = parts;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_IpAddress_Resolve(ZPR_IpAddress* address, const char* host, ZPR_Int32 /*timeout*/) {
    // The socket layer is started first on every call, even for a dotted quad.
    ZPR_CHECK(ZPR_Sockets_Initialize());
    if (host == nullptr || host[0] == '\0') return ZPR_ERROR_HOST_UNKNOWN;
    ZPR_IpAddress parsed{};
    if (ZPR_IpAddress_ParseDottedQuad(&parsed, host) == ZPR_SUCCESS) {
        *address = parsed;
        return ZPR_SUCCESS;
    }
    ZPR_UInt8 found[4] = {};
    if (ZPR_PlatformSocket_ResolveIpv4(host, found) != 0) return ZPR_ERROR_HOST_UNKNOWN;
    std::memcpy(address->bytes.data(), found, 4);
    return ZPR_SUCCESS;
}

ZPR_SocketAddress* ZPR_SocketAddress_Reset(ZPR_SocketAddress* address) {
    ZPR_IpAddress_Reset(&address->address);
    address->port = 0;
    return address;
}

ZPR_SocketAddress* ZPR_SocketAddress_Set(ZPR_SocketAddress* address, const ZPR_UInt8* ip_bytes, ZPR_UInt32 port) {
    if (ip_bytes != nullptr)
        std::memcpy(address->address.bytes.data(), ip_bytes, 4);
    else
        ZPR_IpAddress_Reset(&address->address);
    address->port = port;
    return address;
}

void ZPR_SocketAddress_ToSockaddr(sockaddr_in* out, const ZPR_SocketAddress* address) {
    // Zeroing also clears the record's padding bytes.
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // Both fields are in network order: most significant byte first in memory.
    ZPR_BytesFromInt16Be(reinterpret_cast<ZPR_UInt8*>(&out->sin_port), static_cast<ZPR_UInt16>(address->port));
    std::memcpy(&out->sin_addr.s_addr, address->address.bytes.data(), 4);
}

void ZPR_SocketAddress_FromSockaddr(ZPR_SocketAddress* out, const sockaddr_in* record) {
    // Read back most significant byte first, so a port stored as the bytes 0x1F 0x90 gives 8080.
    out->port = ZPR_BytesToInt16Be(reinterpret_cast<const ZPR_UInt8*>(&record->sin_port));
    std::memcpy(out->address.bytes.data(), &record->sin_addr.s_addr, 4);
}

ZPR_Result ZPR_Socket_ConnectToHost(ZPR_Socket* socket, const char* host, ZPR_UInt32 port, ZPR_Int32 timeout) {
    ZPR_SocketAddress remote{};
    ZPR_CHECK(ZPR_IpAddress_Resolve(&remote.address, host, timeout));
    remote.port = port;
    return socket->Connect(&remote, timeout);
}

ZPR_Result ZPR_Sockets_Initialize() {
    if (ZPR_Sockets_Started) return ZPR_SUCCESS;
    if (ZPR_PlatformSocket_Startup() != 0) return ZPR_FAILURE;
    ZPR_Sockets_Started = true;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MapWinsockError(int platform_error) {
    switch (platform_error) {
        // Where EAGAIN equals EWOULDBLOCK, a second case label would not compile, hence the guard.
        // EINPROGRESS, a non-blocking connect still under way, also counts as would-block.
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        case EINPROGRESS:
            return ZPR_ERROR_WOULD_BLOCK;
        case EADDRINUSE:
            return ZPR_ERROR_ADDRESS_IN_USE;
        case ENETDOWN:
            return ZPR_ERROR_NETWORK_DOWN;
        case ENETUNREACH:
            return ZPR_ERROR_NETWORK_UNREACHABLE;
        case ENETRESET:
        case ECONNRESET:
            return ZPR_ERROR_CONNECTION_RESET;
        case ECONNABORTED:
            return ZPR_ERROR_CONNECTION_ABORTED;
        case ETIMEDOUT:
            return ZPR_ERROR_TIMEOUT;
        case ECONNREFUSED:
            return ZPR_ERROR_CONNECTION_REFUSED;
        default:
            return ZPR_FAILURE;
    }
}

ZPR_Result ZPR_MapSendError(int platform_error) {
    // Send-specific codes come first; everything else goes through the general map, so an unknown
    // code still ends as -1.
    switch (platform_error) {
        case EHOSTUNREACH:
            return ZPR_ERROR_HOST_UNREACHABLE;
        case ENOBUFS:
            return ZPR_ERROR_NO_BUFFER_SPACE;
        case EINVAL:
            return ZPR_ERROR_DISCARDED_BY_ROUTE;
        case EPERM:
            return ZPR_ERROR_ACCESS_DENIED;
        default:
            return ZPR_MapWinsockError(platform_error);
    }
}

ZPR_Result ZPR_Sockets_HostUnknownStub() { return ZPR_ERROR_HOST_UNKNOWN; }
