#include "ZprIpAddress.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "NetworkTestSupport.h"

namespace {

constexpr ZPR_IpAddress kMarker{{9, 9, 9, 9}};

struct AcceptedQuad {
    const char* text;
    ZPR_IpAddress expected;
};

// Parts are read as decimal even with leading zeros, so "010" is 10 and "0255" is 255.
TEST(IpAddressParse, AcceptsFourDecimalPartsMostSignificantFirst) {
    const AcceptedQuad cases[] = {
        {"192.168.1.10", {{192, 168, 1, 10}}},
        {"0.0.0.0", {{0, 0, 0, 0}}},
        {"255.255.255.255", {{255, 255, 255, 255}}},
        {"001.02.3.4", {{1, 2, 3, 4}}},  // leading zeros are decimal, never octal
        {"010.0.0.0255", {{10, 0, 0, 255}}},
    };
    for (const AcceptedQuad& c : cases) {
        ZPR_IpAddress address = kMarker;
        EXPECT_EQ(ZPR_IpAddress_ParseDottedQuad(&address, c.text), ZPR_SUCCESS) << c.text;
        EXPECT_EQ(address, c.expected) << c.text;
    }
}

// Wrong part counts, empty parts, spaces anywhere, a hex prefix, a sign, trailing letters, parts
// above 255 and names are all refused. In each case the address is reset to 0.0.0.0.
TEST(IpAddressParse, RefusesAnythingElseAndLeavesTheAnyAddress) {
    const char* const cases[] = {
        "1.2.3.256", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "1..2.3", ".1.2.3", " 1.2.3.4", "1.2.3.4 ",
        "1.2. 3.4",  "",      "0x1.2.3.4", "1.2.3.-4", "1.2.3.4a", "256.1.1.1", "99999999999.1.1.1", "localhost",
    };
    for (const char* text : cases) {
        ZPR_IpAddress address = kMarker;
        EXPECT_EQ(ZPR_IpAddress_ParseDottedQuad(&address, text), ZPR_ERROR_INVALID_SYNTAX) << '"' << text << '"';
        EXPECT_EQ(address, kAnyAddress) << '"' << text << '"';
    }
}

TEST(IpAddressParse, NullTextLeavesTheAddressUntouched) {
    ZPR_IpAddress address = kMarker;
    EXPECT_EQ(ZPR_IpAddress_ParseDottedQuad(&address, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(address, kMarker);
}

TEST(IpAddress, IntegerFormIsMostSignificantByteFirst) {
    ZPR_IpAddress address{};
    // 0xC0A8010A splits into C0 A8 01 0A, which is 192 168 1 10, most significant byte first.
    ZPR_IpAddress_SetFromInteger(&address, 0xC0A8010Au);
    EXPECT_EQ(address, (ZPR_IpAddress{{192, 168, 1, 10}}));
    EXPECT_EQ(ZPR_IpAddress_AsInteger(&address), 0xC0A8010Au);
    ZPR_IpAddress copy{};
    ZPR_IpAddress_Copy(&copy, &address);
    EXPECT_EQ(copy, address);
    // Reset returns the address it was given.
    EXPECT_EQ(ZPR_IpAddress_Reset(&copy), &copy);
    EXPECT_EQ(copy, kAnyAddress);
}

TEST(SocketAddress, SetWithoutAddressBytesGivesTheAnyAddress) {
    ZPR_SocketAddress address{kMarker, 99};
    EXPECT_EQ(ZPR_SocketAddress_Set(&address, nullptr, 1234), &address);
    EXPECT_EQ(address, (ZPR_SocketAddress{kAnyAddress, 1234}));
    const ZPR_UInt8 bytes[4] = {10, 1, 2, 3};
    ZPR_SocketAddress_Set(&address, bytes, 80);
    EXPECT_EQ(address, (ZPR_SocketAddress{{{10, 1, 2, 3}}, 80}));
    EXPECT_EQ(ZPR_SocketAddress_Reset(&address), &address);
    EXPECT_EQ(address, (ZPR_SocketAddress{kAnyAddress, 0}));
}

// Port 0x1ABCD does not fit in 16 bits, so only 0xABCD is written, as bytes AB then CD. Filling
// the record with 0xEE first shows that sin_zero is explicitly cleared.
TEST(SocketAddress, PlatformRecordHoldsNetworkOrderAndOnlyTheLowSixteenPortBits) {
    const ZPR_SocketAddress address{{{192, 0, 2, 33}}, 0x1ABCDu};
    sockaddr_in record;
    std::memset(&record, 0xEE, sizeof record);
    ZPR_SocketAddress_ToSockaddr(&record, &address);
    EXPECT_EQ(record.sin_family, AF_INET);
    const auto* port = reinterpret_cast<const ZPR_UInt8*>(&record.sin_port);
    EXPECT_EQ(port[0], 0xAB);
    EXPECT_EQ(port[1], 0xCD);
    const auto* ip = reinterpret_cast<const ZPR_UInt8*>(&record.sin_addr.s_addr);
    EXPECT_EQ(std::memcmp(ip, address.address.bytes.data(), 4), 0);
    const ZPR_UInt8 zero[sizeof record.sin_zero] = {};
    EXPECT_EQ(std::memcmp(record.sin_zero, zero, sizeof zero), 0);

    ZPR_SocketAddress back{};
    ZPR_SocketAddress_FromSockaddr(&back, &record);
    // Reading the record back gives the same address and the truncated port 0xABCD.
    EXPECT_EQ(back, (ZPR_SocketAddress{address.address, 0xABCDu}));
}

// Every listed errno maps to its own result. Zero and unlisted values such as EINTR, EPIPE and
// EMSGSIZE give ZPR_FAILURE.
TEST(Sockets, PlatformErrorsMapByTheSocketTable) {
    const struct {
        int error;
        ZPR_Result expected;
    } cases[] = {
        {EWOULDBLOCK, ZPR_ERROR_WOULD_BLOCK},
        {EAGAIN, ZPR_ERROR_WOULD_BLOCK},
        {EINPROGRESS, ZPR_ERROR_WOULD_BLOCK},
        {EADDRINUSE, ZPR_ERROR_ADDRESS_IN_USE},
        {ENETDOWN, ZPR_ERROR_NETWORK_DOWN},
        {ENETUNREACH, ZPR_ERROR_NETWORK_UNREACHABLE},
        {ENETRESET, ZPR_ERROR_CONNECTION_RESET},
        {ECONNRESET, ZPR_ERROR_CONNECTION_RESET},
        {ECONNABORTED, ZPR_ERROR_CONNECTION_ABORTED},
        {ETIMEDOUT, ZPR_ERROR_TIMEOUT},
        {ECONNREFUSED, ZPR_ERROR_CONNECTION_REFUSED},
        {0, ZPR_FAILURE},
        {EINTR, ZPR_FAILURE},
        {EPIPE, ZPR_FAILURE},
        {EMSGSIZE, ZPR_FAILURE},
    };
    for (const auto& c : cases) EXPECT_EQ(ZPR_MapWinsockError(c.error), c.expected) << "errno " << c.error;
    EXPECT_EQ(ZPR_Sockets_HostUnknownStub(), ZPR_ERROR_HOST_UNKNOWN);
    // A send tells besides these a host out of reach and a full queue, which pass with the network.
    for (const auto& c : cases) EXPECT_EQ(ZPR_MapSendError(c.error), c.expected) << "errno " << c.error;
    EXPECT_EQ(ZPR_MapSendError(EHOSTUNREACH), ZPR_ERROR_HOST_UNREACHABLE);
    EXPECT_EQ(ZPR_MapSendError(ENOBUFS), ZPR_ERROR_NO_BUFFER_SPACE);
    // A blackhole route and a packet filter refuse a send for as long as they stand.
    EXPECT_EQ(ZPR_MapSendError(EINVAL), ZPR_ERROR_DISCARDED_BY_ROUTE);
    EXPECT_EQ(ZPR_MapSendError(EPERM), ZPR_ERROR_ACCESS_DENIED);
    EXPECT_EQ(ZPR_MapWinsockError(EHOSTUNREACH), ZPR_FAILURE);
    EXPECT_EQ(ZPR_MapWinsockError(EINVAL), ZPR_FAILURE);
    // Either a prohibit route or a broadcast address without the option: the socket tells them apart.
    EXPECT_EQ(ZPR_MapSendError(EACCES), ZPR_FAILURE);
}

TEST(Sockets, InitializeStartsOnceAndStaysStarted) {
    // A second Initialize also succeeds, and the started flag stays set.
    EXPECT_EQ(ZPR_Sockets_Initialize(), ZPR_SUCCESS);
    EXPECT_TRUE(ZPR_Sockets_Started);
    EXPECT_EQ(ZPR_Sockets_Initialize(), ZPR_SUCCESS);
    EXPECT_TRUE(ZPR_Sockets_Started);
}

// A null or empty name fails as an unknown host without touching the address, unlike a parse
// error, which resets it.
TEST(IpAddressResolve, MissingNamesAreUnknownHosts) {
    ZPR_IpAddress address = kMarker;
    EXPECT_EQ(ZPR_IpAddress_Resolve(&address, nullptr, 0), ZPR_ERROR_HOST_UNKNOWN);
    EXPECT_EQ(ZPR_IpAddress_Resolve(&address, "", 0), ZPR_ERROR_HOST_UNKNOWN);
    EXPECT_EQ(address, kMarker);
}

TEST(IpAddressResolve, DottedQuadIsTakenAsItStands) {
    ZPR_IpAddress address{};
    // A dotted quad is taken directly as the address.
    ASSERT_EQ(ZPR_IpAddress_Resolve(&address, "203.0.113.7", 0), ZPR_SUCCESS);
    EXPECT_EQ(address, (ZPR_IpAddress{{203, 0, 113, 7}}));
}

TEST(IpAddressResolve, LocalhostGivesALoopbackAddress) {
    ZPR_IpAddress address{};
    ASSERT_EQ(ZPR_IpAddress_Resolve(&address, "localhost", 0), ZPR_SUCCESS);
    // Only the first byte is checked, since localhost may resolve to any 127.x.y.z address.
    EXPECT_EQ(address.bytes[0], 127);
}

TEST(IpAddressResolve, NameThatNeverResolvesIsAnUnknownHost) {
    // A label longer than 63 characters cannot be put into a query, so the resolver refuses the
    // name without asking a name server: the test sends nothing anywhere.
    const std::string name = std::string(64, 'a') + ".example";
    ZPR_IpAddress address = kMarker;
    EXPECT_EQ(ZPR_IpAddress_Resolve(&address, name.c_str(), 0), ZPR_ERROR_HOST_UNKNOWN);
    // The failed lookup leaves the marker in place.
    EXPECT_EQ(address, kMarker);
}

TEST(ConnectToHost, ResolvesTheNameThenConnects) {
    // Only the server owner of the pair is used. The test itself is the client, connecting by
    // name.
    TcpPair listening;
    ASSERT_EQ(ZPR_TcpServerSocket_Create(listening.server.out()), ZPR_SUCCESS);
    const ZPR_SocketAddress any_port = Loopback(0);
    ASSERT_EQ(ZPR_Socket_Bind(listening.server.as<ZPR_Socket>(), &any_port), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_TcpServerSocket_Listen(listening.server.get(), 5), ZPR_SUCCESS);
    // Binding to port 0 lets the system pick a port, which is read back from the socket info.
    const ZPR_UInt32 port = InfoOf(listening.server.get()).local.port;

    Owned<ZPR_Socket> client;
    ASSERT_EQ(ZPR_TcpClientSocket_Create(client.out()), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_Socket_ConnectToHost(client.get(), "localhost", port, 3000), ZPR_SUCCESS);
    EXPECT_EQ(InfoOf(client.get()).remote.port, port);
}

TEST(ConnectToHost, ResolutionFailureIsReturnedWithoutConnecting) {
    Owned<ZPR_Socket> client;
    ASSERT_EQ(ZPR_TcpClientSocket_Create(client.out()), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_Socket_ConnectToHost(client.get(), "", 80, 1000), ZPR_ERROR_HOST_UNKNOWN);
    EXPECT_EQ(InfoOf(client.get()).remote, (ZPR_SocketAddress{kAnyAddress, 0}));
}

}  // namespace
