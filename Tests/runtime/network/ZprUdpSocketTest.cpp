#include "ZprUdpSocket.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include "NetworkTestSupport.h"
#include "OwnNetworkNamespace.h"

namespace {

// A receiver bound to an ephemeral port and a sender bound to another, both on loopback.
class UdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ZPR_UdpSocket_Create(receiver_.out()), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_UdpSocket_Create(sender_.out()), ZPR_SUCCESS);
        const ZPR_SocketAddress any_port = Loopback(0);
        ASSERT_EQ(ZPR_Socket_Bind(receiver_.as<ZPR_Socket>(), &any_port), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_Socket_Bind(sender_.as<ZPR_Socket>(), &any_port), ZPR_SUCCESS);
        port_ = InfoOf(receiver_.get()).local.port;
        ASSERT_NE(port_, 0u);
    }

    void Send(std::string_view text) {
        Buffer data = MakeBuffer(text);
        const ZPR_SocketAddress to = Loopback(port_);
        ASSERT_EQ(ZPR_DatagramSocket_Send(sender_.get(), data.get(), &to), ZPR_SUCCESS);
    }

    // Receives one datagram within the bound; fails the test when none came.
    ZPR_Result Receive(ZPR_DataBuffer* buffer, ZPR_SocketAddress* sender) {
        ZPR_Result result = ZPR_FAILURE;
        EXPECT_TRUE(ReceiveWithin(receiver_.get(), port_, buffer, sender, &result)) << "no datagram came";
        return result;
    }

    Owned<ZPR_DatagramSocket> receiver_;
    Owned<ZPR_DatagramSocket> sender_;
    ZPR_UInt32 port_ = 0;
};

TEST_F(UdpTest, DatagramArrivesWithItsSender) {
    Send("first datagram");
    Buffer buffer = MakeBuffer(1500);
    ZPR_SocketAddress sender{};
    ASSERT_EQ(Receive(buffer.get(), &sender), ZPR_SUCCESS);
    EXPECT_EQ(Text(buffer.get()), "first datagram");
    EXPECT_EQ(sender, InfoOf(sender_.get()).local);

    Send("second");
    ASSERT_EQ(Receive(buffer.get(), nullptr), ZPR_SUCCESS);
    EXPECT_EQ(Text(buffer.get()), "second");
}

TEST_F(UdpTest, ReceiveReplacesWhatTheBufferHeld) {
    Buffer buffer = MakeBuffer("older and longer contents");
    const ZPR_Size capacity = ZPR_DataBuffer_GetBufferSize(buffer.get());
    Send("new");
    ASSERT_EQ(Receive(buffer.get(), nullptr), ZPR_SUCCESS);
    EXPECT_EQ(Text(buffer.get()), "new");
    EXPECT_EQ(ZPR_DataBuffer_GetBufferSize(buffer.get()), capacity);  // never grown

    Send("");
    ASSERT_EQ(Receive(buffer.get(), nullptr), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buffer.get()), 0u);
}

TEST_F(UdpTest, DatagramLongerThanTheBufferIsRefusedNotCut) {
    Send("0123456789");
    Send("fits");
    Buffer buffer = MakeBuffer("old");
    ASSERT_LT(ZPR_DataBuffer_GetBufferSize(buffer.get()), 10u);
    ZPR_SocketAddress sender{kAnyAddress, 7};
    EXPECT_NE(Receive(buffer.get(), &sender), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buffer.get()), 0u);
    // The refused datagram is gone; the next one comes whole.
    ASSERT_EQ(Receive(buffer.get(), &sender), ZPR_SUCCESS);
    EXPECT_EQ(Text(buffer.get()), "fits");
}

TEST_F(UdpTest, BufferWithoutCapacityIsRefusedBeforeReceiving) {
    Buffer empty = MakeBuffer(ZPR_Size{0});
    EXPECT_EQ(ZPR_DatagramSocket_Receive(receiver_.get(), empty.get(), nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(empty.get()), 0u);
}

TEST_F(UdpTest, SendNeedsADestinationOrAConnectedPeer) {
    Buffer data = MakeBuffer("to nobody");
    EXPECT_EQ(ZPR_DatagramSocket_Send(sender_.get(), data.get(), nullptr), ZPR_FAILURE);

    const ZPR_SocketAddress peer = Loopback(port_);
    ASSERT_EQ(ZPR_Socket_Connect(sender_.as<ZPR_Socket>(), &peer, 0), ZPR_SUCCESS);
    EXPECT_EQ(InfoOf(sender_.get()).remote, peer);
    Buffer connected = MakeBuffer("to the peer");
    ASSERT_EQ(ZPR_DatagramSocket_Send(sender_.get(), connected.get(), nullptr), ZPR_SUCCESS);
    Buffer buffer = MakeBuffer(100);
    ASSERT_EQ(Receive(buffer.get(), nullptr), ZPR_SUCCESS);
    EXPECT_EQ(Text(buffer.get()), "to the peer");
}

// A receive time-out ends a wait with nothing, so that the caller can look at what happened
// meanwhile; a datagram that comes is taken as before.
TEST_F(UdpTest, WaitingReceiveGivesUpAfterItsTimeOut) {
    ASSERT_EQ(ZPR_UdpSocket_SetReceiveTimeout(receiver_.get(), 50), ZPR_SUCCESS);
    Buffer buffer = MakeBuffer(100);
    const std::array<ZPR_DataBuffer*, 1> buffers = {buffer.get()};
    ZPR_Size received = 7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZPR_UdpSocket_ReceiveMany(receiver_.get(), buffers, {}, true, &received), ZPR_SUCCESS);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    Send("in time");
    ASSERT_EQ(ZPR_UdpSocket_ReceiveMany(receiver_.get(), buffers, {}, true, &received), ZPR_SUCCESS);
    ASSERT_EQ(received, 1u);
    EXPECT_EQ(Text(buffer.get()), "in time");
}

// Batches: what is queued comes in one call with its senders, in order; an empty queue gives
// nothing without waiting; a batch sent in one call arrives whole and in order.
TEST_F(UdpTest, BatchesKeepOrderAndSenders) {
    std::array<Buffer, 4> owned = {MakeBuffer(100), MakeBuffer(100), MakeBuffer(100), MakeBuffer(100)};
    std::array<ZPR_DataBuffer*, 4> buffers{};
    for (std::size_t i = 0; i < owned.size(); ++i) buffers[i] = owned[i].get();
    std::array<ZPR_SocketAddress, 4> senders{};
    ZPR_Size received = 7;
    EXPECT_EQ(ZPR_UdpSocket_ReceiveMany(receiver_.get(), buffers, senders, false, &received), ZPR_SUCCESS);
    EXPECT_EQ(received, 0u);

    std::array<Buffer, 3> texts = {MakeBuffer("one"), MakeBuffer("two"), MakeBuffer("three")};
    const std::array<const ZPR_DataBuffer*, 3> batch = {texts[0].get(), texts[1].get(), texts[2].get()};
    const ZPR_SocketAddress to = Loopback(port_);
    ZPR_Size sent = 0;
    ASSERT_EQ(ZPR_UdpSocket_SendMany(sender_.get(), batch, &to, &sent), ZPR_SUCCESS);
    EXPECT_EQ(sent, 3u);
    // Wait for the first with the one-datagram receive's bound, then take the rest.
    ZPR_SocketAddress first_sender{};
    ASSERT_EQ(Receive(buffers[0], &first_sender), ZPR_SUCCESS);
    EXPECT_EQ(Text(buffers[0]), "one");
    ASSERT_EQ(ZPR_UdpSocket_WaitReadable(receiver_.get(), 5000), 1);
    ASSERT_EQ(ZPR_UdpSocket_ReceiveMany(receiver_.get(), buffers, senders, true, &received), ZPR_SUCCESS);
    ASSERT_GE(received, 1u);
    EXPECT_EQ(Text(buffers[0]), "two");
    EXPECT_EQ(senders[0], InfoOf(sender_.get()).local);
    if (received == 1) {
        ASSERT_EQ(ZPR_UdpSocket_ReceiveMany(receiver_.get(), std::span(buffers).subspan(1), {}, true, &received),
                  ZPR_SUCCESS);
        ASSERT_EQ(received, 1u);
    }
    EXPECT_EQ(Text(buffers[1]), "three");
    EXPECT_EQ(ZPR_UdpSocket_WaitReadable(receiver_.get(), 0), 0);
}

TEST_F(UdpTest, BoundSocketReportsItsLocalEndOnly) {
    const ZPR_SocketInfo info = InfoOf(receiver_.get());
    EXPECT_EQ(info.local.address, kLoopback);
    EXPECT_EQ(info.local.port, port_);
    EXPECT_EQ(info.remote, (ZPR_SocketAddress{kAnyAddress, 0}));
}

// A port is shared only between sockets that both asked for it (multicast receivers); a
// unicast receiver's port cannot be taken from it.
TEST(UdpPort, SharedOnlyWhenBothSocketsAskForIt) {
    struct Case {
        bool first_shares;
        bool second_shares;
        ZPR_Result second_bind;
    } const cases[] = {
        {false, false, ZPR_ERROR_BIND_FAILED},
        {true, false, ZPR_ERROR_BIND_FAILED},
        {false, true, ZPR_ERROR_BIND_FAILED},
        {true, true, ZPR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first_shares << c.second_shares);
        Owned<ZPR_DatagramSocket> first;
        Owned<ZPR_DatagramSocket> second;
        ASSERT_EQ(ZPR_UdpSocket_Create(first.out()), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_UdpSocket_Create(second.out()), ZPR_SUCCESS);
        if (c.first_shares) {
            ASSERT_EQ(ZPR_UdpSocket_ShareAddress(first.get()), ZPR_SUCCESS);
        }
        if (c.second_shares) {
            ASSERT_EQ(ZPR_UdpSocket_ShareAddress(second.get()), ZPR_SUCCESS);
        }
        const ZPR_SocketAddress any_port = Loopback(0);
        ASSERT_EQ(ZPR_Socket_Bind(first.as<ZPR_Socket>(), &any_port), ZPR_SUCCESS);
        const ZPR_SocketAddress same = Loopback(InfoOf(first.get()).local.port);
        EXPECT_EQ(ZPR_Socket_Bind(second.as<ZPR_Socket>(), &same), c.second_bind);
        if (c.second_bind == ZPR_SUCCESS) {
            EXPECT_EQ(InfoOf(second.get()).local, same);
        }
    }
}

// A receive queue that the system grants in full holds a burst far beyond its default size.
TEST_F(UdpTest, LargerReceiveQueueHoldsABurst) {
    constexpr ZPR_UInt32 kQueue = 1 << 20;
    long granted_at_most = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> granted_at_most;
    if (granted_at_most < static_cast<long>(kQueue)) GTEST_SKIP() << "the system grants less than 1 MiB";
    ASSERT_EQ(ZPR_UdpSocket_SetReceiveBufferSize(receiver_.get(), kQueue), ZPR_SUCCESS);
    constexpr int kBurst = 300;  // 300 datagrams of 1316 bytes: some 700 KB of queue
    Buffer datagram = MakeBuffer(std::string(1316, 'd'));
    const ZPR_SocketAddress to = Loopback(port_);
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(ZPR_DatagramSocket_Send(sender_.get(), datagram.get(), &to), ZPR_SUCCESS);
    Send("end");
    Buffer buffer = MakeBuffer(2000);
    int received = 0;
    for (;;) {
        ZPR_Result result = ZPR_FAILURE;
        if (!ReceiveWithin(receiver_.get(), port_, buffer.get(), nullptr, &result) || result != ZPR_SUCCESS) break;
        if (Text(buffer.get()) == "end") break;
        ++received;
    }
    EXPECT_EQ(received, kBurst);
}

TEST_F(UdpTest, AnswersTheSameFacesFromEachFace) {
    ZPR_DatagramSocket* datagram = receiver_.get();
    auto* socket = ZPR_GetInterface<ZPR_Socket>(datagram);
    auto* disposable = ZPR_GetInterface<ZPR_Disposable>(datagram);
    auto* multicast = ZPR_GetInterface<ZPR_MulticastSocket>(datagram);
    ExpectLookup({socket, disposable, datagram, multicast}, {{{1, 1}, socket},
                                                             {{7, 1}, socket},
                                                             {{3, 1}, disposable},
                                                             {{8, 1}, datagram},
                                                             {{15, 1}, multicast},
                                                             {{2, 1}, nullptr},
                                                             {{9, 1}, nullptr},
                                                             {{8, 2}, nullptr}});
}

// 192.0.2.0/24 may be a network of this machine: the test runs where only loopback exists.
TEST(UdpMulticast, MulticastOptionErrorsComeFromThePlatform) {
    QEL_TEST_IN_OWN_NETWORK_NAMESPACE();
    Owned<ZPR_DatagramSocket> socket;
    ASSERT_EQ(ZPR_UdpSocket_Create(socket.out()), ZPR_SUCCESS);
    auto* multicast = socket.as<ZPR_MulticastSocket>();
    const ZPR_IpAddress unicast_group{{10, 0, 0, 1}};
    const ZPR_IpAddress never_joined{{239, 255, 42, 1}};
    EXPECT_EQ(ZPR_MulticastSocket_JoinGroup(multicast, &unicast_group, nullptr), ZPR_FAILURE);
    EXPECT_EQ(ZPR_MulticastSocket_LeaveGroup(multicast, &never_joined, &kLoopback), ZPR_FAILURE);
    const ZPR_IpAddress foreign{{192, 0, 2, 1}};
    EXPECT_EQ(ZPR_MulticastSocket_SetInterfaceAddress(multicast, &foreign), ZPR_FAILURE);
    EXPECT_EQ(ZPR_MulticastSocket_SetTimeToLive(multicast, 0), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_MulticastSocket_SetTimeToLive(multicast, 255), ZPR_SUCCESS);
}

// Multicast datagrams go to a group address, not to loopback: the test runs in a network
// namespace of its own.
TEST(UdpMulticast, GroupMemberReceivesUntilItLeaves) {
    QEL_TEST_IN_OWN_NETWORK_NAMESPACE();
    Owned<ZPR_DatagramSocket> member;
    ASSERT_EQ(ZPR_UdpSocket_Create(member.out()), ZPR_SUCCESS);
    const ZPR_SocketAddress any{kAnyAddress, 0};
    ASSERT_EQ(ZPR_Socket_Bind(member.as<ZPR_Socket>(), &any), ZPR_SUCCESS);
    const ZPR_UInt32 port = InfoOf(member.get()).local.port;
    // A group of this process alone: a member bound to the any address also receives what is sent
    // to groups that other processes of the machine joined.
    const ZPR_UInt32 pid = static_cast<ZPR_UInt32>(::getpid());
    const ZPR_IpAddress group{{239, 193, static_cast<ZPR_UInt8>(pid >> 8), static_cast<ZPR_UInt8>(pid)}};
    if (ZPR_MulticastSocket_JoinGroup(member.as<ZPR_MulticastSocket>(), &group, &kLoopback) != ZPR_SUCCESS)
        GTEST_SKIP() << "the loopback interface takes no multicast membership here";

    Owned<ZPR_DatagramSocket> sender;
    ASSERT_EQ(ZPR_UdpSocket_Create(sender.out()), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_MulticastSocket_SetInterfaceAddress(sender.as<ZPR_MulticastSocket>(), &kLoopback), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_MulticastSocket_SetTimeToLive(sender.as<ZPR_MulticastSocket>(), 1), ZPR_SUCCESS);
    const ZPR_SocketAddress to_group{group, port};
    Buffer data = MakeBuffer("to the group");
    ASSERT_EQ(ZPR_DatagramSocket_Send(sender.get(), data.get(), &to_group), ZPR_SUCCESS);

    Buffer buffer = MakeBuffer(100);
    ZPR_Result result = ZPR_FAILURE;
    if (!ReceiveWithin(member.get(), port, buffer.get(), nullptr, &result))
        GTEST_SKIP() << "multicast is not looped back on this machine";
    ASSERT_EQ(result, ZPR_SUCCESS);
    EXPECT_EQ(Text(buffer.get()), "to the group");

    ASSERT_EQ(ZPR_MulticastSocket_LeaveGroup(member.as<ZPR_MulticastSocket>(), &group, &kLoopback), ZPR_SUCCESS);
    Buffer after = MakeBuffer("after leaving");
    ASSERT_EQ(ZPR_DatagramSocket_Send(sender.get(), after.get(), &to_group), ZPR_SUCCESS);
    EXPECT_FALSE(ReceiveWithin(member.get(), port, buffer.get(), nullptr, &result, 300ms))
        << "received \"" << Text(buffer.get()) << "\" after leaving the group";
}

// What a route or the broadcast rule refuses, for one datagram and for a batch: a route that
// discards or prohibits the destination gives its own code, for as long as it stands; a broadcast
// address without the broadcast option is refused for good (-1), although the system gives both
// this and a prohibit route as EACCES. The routes are the test's own in a namespace of its own.
TEST(UdpSendFailures, RoutesThatRefuseAreToldFromTheSocketsOwnFaults) {
    QEL_TEST_IN_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(std::system("ip route add blackhole 10.8.1.1/32 && ip route add prohibit 10.8.1.2/32 && "
                          "ip route add default dev lo"),
              0);
    struct Case {
        const char* name;
        ZPR_IpAddress destination;
        ZPR_Result expected;
    };
    const Case cases[] = {
        {"blackhole route", {{10, 8, 1, 1}}, ZPR_ERROR_DISCARDED_BY_ROUTE},
        {"prohibit route", {{10, 8, 1, 2}}, ZPR_ERROR_ACCESS_DENIED},
        {"broadcast without the option", {{255, 255, 255, 255}}, ZPR_FAILURE},
        {"a route that leads somewhere", {{10, 8, 1, 3}}, ZPR_SUCCESS},
    };
    Owned<ZPR_DatagramSocket> sender;
    ASSERT_EQ(ZPR_UdpSocket_Create(sender.out()), ZPR_SUCCESS);
    Buffer data = MakeBuffer("refused?");
    const std::array<const ZPR_DataBuffer*, 2> batch = {data.get(), data.get()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ZPR_SocketAddress to{c.destination, 9};
        EXPECT_EQ(ZPR_DatagramSocket_Send(sender.get(), data.get(), &to), c.expected);
        ZPR_Size sent = 7;
        EXPECT_EQ(ZPR_UdpSocket_SendMany(sender.get(), batch, &to, &sent), c.expected);
        EXPECT_EQ(sent, c.expected == ZPR_SUCCESS ? 2u : 0u);
    }
}

}  // namespace
