/*
 * Tests TCP client, server and accepted sockets. It covers the addresses each end reports, which
 * kinds may connect, blocking mode after a connect, refused and timed-out connects, Accept
 * listening by itself, separate codes for listen and accept failures, and which interfaces each
 * kind answers. Most tests start from a connected TcpPair; the others build a server bound by
 * BindToEphemeralPort and connect clients to it.
 */
#include "ZprTcpSocket.h"

#include "NetworkTestSupport.h"
#include "ZprStreamHelpers.h"

namespace {

// Binding to loopback port 0 lets the system pick a free port, which is then read back from the
// socket's info.
ZPR_UInt32 BindToEphemeralPort(ZPR_ServerSocket* server) {
    const ZPR_SocketAddress any_port = Loopback(0);
    EXPECT_EQ(ZPR_Socket_Bind(ZPR_GetInterface<ZPR_Socket>(server), &any_port), ZPR_SUCCESS);
    return InfoOf(server).local.port;
}

TEST(TcpSocket, ConnectionReportsBothEnds) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Open());
    const ZPR_SocketInfo client = InfoOf(pair.client.get());
    const ZPR_SocketInfo accepted = InfoOf(pair.accepted.get());
    // Both ends must agree: the client's remote and the accepted socket's local are the server's
    // port, and the accepted socket's remote is the client's local end.
    EXPECT_EQ(client.remote, Loopback(pair.port));
    EXPECT_EQ(client.local.address, kLoopback);
    EXPECT_NE(client.local.port, 0u);
    EXPECT_EQ(accepted.local, Loopback(pair.port));
    EXPECT_EQ(accepted.remote, client.local);
}

TEST(TcpSocket, OnlyTheClientConnects) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Open());
    const ZPR_SocketAddress target = Loopback(pair.port);
    // Neither an accepted socket nor a server socket may connect; both give plain FAILURE.
    EXPECT_EQ(ZPR_Socket_Connect(pair.accepted.get(), &target, 1000), ZPR_FAILURE);
    EXPECT_EQ(ZPR_Socket_Connect(pair.server.as<ZPR_Socket>(), &target, 1000), ZPR_FAILURE);
}

TEST(TcpSocket, ConnectLeavesTheSocketBlocking) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Open());
    ZPR_Ref<ZPR_InputStream> input;
    ASSERT_EQ(ZPR_Socket_GetInputStream(pair.client.get(), input.out()), ZPR_SUCCESS);
    ZPR_Ref<ZPR_OutputStream> output;
    ASSERT_EQ(ZPR_Socket_GetOutputStream(pair.accepted.get(), output.out()), ZPR_SUCCESS);
    // A non-blocking read would give up long before the bytes come.
    Watchdog late_writer(300ms, [&] { ZPR_OutputStream_WriteFully(output.get(), "late", 4); });
    char buffer[4];
    ZPR_Size count = 0;
    // The writer waits 300 ms, so this read returns 4 bytes only if the client socket stayed
    // blocking after Connect.
    EXPECT_EQ(input->Read(buffer, sizeof buffer, &count), ZPR_SUCCESS);
    EXPECT_EQ(count, 4u);
}

TEST(TcpSocket, ConnectWhereNothingListensIsRefused) {
    // A bound server that does not listen holds the port and refuses connections to it.
    Owned<ZPR_ServerSocket> holder;
    ASSERT_EQ(ZPR_TcpServerSocket_Create(holder.out()), ZPR_SUCCESS);
    const ZPR_UInt32 port = BindToEphemeralPort(holder.get());
    Owned<ZPR_Socket> client;
    ASSERT_EQ(ZPR_TcpClientSocket_Create(client.out()), ZPR_SUCCESS);
    const ZPR_SocketAddress target = Loopback(port);
    // The refusal has its own code, and after the failed connect the remote end still reads as the
    // any address with port 0.
    EXPECT_EQ(ZPR_Socket_Connect(client.get(), &target, 3000), ZPR_ERROR_CONNECTION_REFUSED);
    EXPECT_EQ(InfoOf(client.get()).remote, (ZPR_SocketAddress{kAnyAddress, 0}));
}

TEST(TcpSocket, ConnectGivesUpAfterTheTimeOut) {
    // A server that never accepts and whose backlog is full lets further handshakes hang.
    Owned<ZPR_ServerSocket> server;
    ASSERT_EQ(ZPR_TcpServerSocket_Create(server.out()), ZPR_SUCCESS);
    const ZPR_UInt32 port = BindToEphemeralPort(server.get());
    // A backlog of 1 with no Accept lets the queue fill after a few connects; platforms differ in
    // how many they take.
    ASSERT_EQ(ZPR_TcpServerSocket_Listen(server.get(), 1), ZPR_SUCCESS);
    const ZPR_SocketAddress target = Loopback(port);

    std::vector<std::unique_ptr<Owned<ZPR_Socket>>> fillers;
    bool hung = false;
    // Up to 8 fillers are tried; each one that connects is kept in fillers so its queue slot stays
    // taken, and the loop stops at the first one that times out.
    for (int i = 0; i < 8 && !hung; ++i) {
        auto client = std::make_unique<Owned<ZPR_Socket>>();
        ASSERT_EQ(ZPR_TcpClientSocket_Create(client->out()), ZPR_SUCCESS);
        // Long enough that only a dropped handshake, never a slow machine, runs out of time.
        const ZPR_Result result = ZPR_Socket_Connect(client->get(), &target, 500);
        if (result == ZPR_ERROR_TIMEOUT) hung = true;
        else ASSERT_EQ(result, ZPR_SUCCESS);
        fillers.push_back(std::move(client));
    }
    if (!hung) GTEST_SKIP() << "the platform completes every handshake; no connection hangs";

    // Both time-outs must end in TIMEOUT; the time waited must be at least the time-out less 20 ms
    // of slack (380 ms for 400) and less than the time-out plus 2 s.
    for (const ZPR_Int32 timeout : {0, 400}) {
        Owned<ZPR_Socket> client;
        ASSERT_EQ(ZPR_TcpClientSocket_Create(client.out()), ZPR_SUCCESS);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZPR_Socket_Connect(client.get(), &target, timeout), ZPR_ERROR_TIMEOUT) << timeout;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(timeout) - 20ms) << timeout;
        EXPECT_LT(waited, std::chrono::milliseconds(timeout) + 2s) << timeout;
    }
}

TEST(TcpSocket, AcceptListensFirstWhenNotToldTo) {
    Owned<ZPR_ServerSocket> server;
    ASSERT_EQ(ZPR_TcpServerSocket_Create(server.out()), ZPR_SUCCESS);
    const ZPR_UInt32 port = BindToEphemeralPort(server.get());

    // The client keeps trying until the server's Accept has made it listen.
    std::atomic<bool> connected{false};
    // The client retries every 20 ms for up to 3 s, because it may try before Accept has made the
    // server listen; connected is atomic because both threads read it.
    std::thread client_thread([port, &connected] {
        const ZPR_SocketAddress target = Loopback(port);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!connected && std::chrono::steady_clock::now() < deadline) {
            Owned<ZPR_Socket> client;
            if (ZPR_TcpClientSocket_Create(client.out()) != ZPR_SUCCESS) break;
            if (ZPR_Socket_Connect(client.get(), &target, 1000) == ZPR_SUCCESS) {
                connected = true;
                ZPR_Ref<ZPR_OutputStream> output;
                if (ZPR_Socket_GetOutputStream(client.get(), output.out()) == ZPR_SUCCESS)
                    ZPR_OutputStream_WriteFully(output.get(), "hi", 2);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
    });
    Owned<ZPR_Socket> accepted;
    // Accept is called without any Listen before it and blocks until the client thread connects.
    const ZPR_Result result = ZPR_TcpServerSocket_Accept(server.get(), accepted.out());
    // The join comes first so the thread is done with connected before the test reads it.
    client_thread.join();
    ASSERT_EQ(result, ZPR_SUCCESS);
    ASSERT_TRUE(connected);
    ZPR_Ref<ZPR_InputStream> input;
    ASSERT_EQ(ZPR_Socket_GetInputStream(accepted.get(), input.out()), ZPR_SUCCESS);
    char buffer[2];
    ASSERT_EQ(ZPR_InputStream_ReadFully(input.get(), buffer, 2), ZPR_SUCCESS);
    EXPECT_EQ(std::string(buffer, 2), "hi");
}

TEST(TcpSocket, ListenAndAcceptFailuresHaveTheirOwnCodes) {
    // Two servers bound to one port: only the first may listen on it.
    Owned<ZPR_ServerSocket> first;
    Owned<ZPR_ServerSocket> second;
    ASSERT_EQ(ZPR_TcpServerSocket_Create(first.out()), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_TcpServerSocket_Create(second.out()), ZPR_SUCCESS);
    const ZPR_UInt32 port = BindToEphemeralPort(first.get());
    const ZPR_SocketAddress same = Loopback(port);
    // Some platforms refuse a second bind to the port; then the two-listener case cannot be set up
    // and the test is skipped.
    if (ZPR_Socket_Bind(second.as<ZPR_Socket>(), &same) != ZPR_SUCCESS)
        GTEST_SKIP() << "the platform refuses a second bind of a port before anyone listens";
    ASSERT_EQ(ZPR_TcpServerSocket_Listen(first.get(), 5), ZPR_SUCCESS);
    // The second listen on the shared port fails with LISTEN_FAILED, not plain FAILURE.
    EXPECT_EQ(ZPR_TcpServerSocket_Listen(second.get(), 5), ZPR_ERROR_LISTEN_FAILED);
    // Accept tries to listen again, fails quietly, and the accept itself then fails.
    ZPR_Socket* accepted = nullptr;
    EXPECT_EQ(ZPR_TcpServerSocket_Accept(second.get(), &accepted), ZPR_ERROR_ACCEPT_FAILED);
    // A failed accept leaves the out pointer null.
    EXPECT_EQ(accepted, nullptr);
}

TEST(TcpSocket, AnswersTheSameFacesFromEachFace) {
    TcpPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Open());
    struct Kind {
        const char* name;
        ZPR_Interface* object;
        bool is_server;
    };
    // is_server marks the one kind that must also answer ZPR_ServerSocket; for the others the
    // server face is null.
    const Kind kinds[] = {{"client", pair.client.get(), false},
                          {"server", pair.server.get(), true},
                          {"accepted", pair.accepted.get(), false}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto* socket = ZPR_GetInterface<ZPR_Socket>(kind.object);
        auto* disposable = ZPR_GetInterface<ZPR_Disposable>(kind.object);
        auto* server = ZPR_GetInterface<ZPR_ServerSocket>(kind.object);
        EXPECT_EQ(server != nullptr, kind.is_server);
        std::vector<ZPR_Interface*> faces{socket, disposable};
        if (server != nullptr) faces.push_back(server);
        // The server entry expects null for the client and accepted kinds, since server is null
        // for them.
        ExpectLookup(faces, {{{1, 1}, socket},
                             {{7, 1}, socket},
                             {{3, 1}, disposable},
                             {{9, 1}, server},
                             {{2, 1}, nullptr},
                             {{8, 1}, nullptr},
                             {{15, 1}, nullptr}});
    }
}

}  // namespace
