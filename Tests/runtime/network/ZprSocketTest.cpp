/*
 * Tests the streams a socket hands out over a connected loopback TCP pair, and the
 * reference-counted descriptor holder behind them. Each fixture test gets a fresh pair from SetUp,
 * takes input and output streams from either end, and checks transfer in both directions,
 * end-of-stream and failure codes, the lack of a position, switching blocking mode, and interface
 * lookup. The descriptor outlives the socket object while any stream still holds it, and closes
 * only with the last reference. The last tests check a socket that has no holder at all, and the
 * holder's counting on its own.
 */
#include "ZprSocket.h"

#include <fcntl.h>

#include <array>
#include <cstring>

#include "NetworkTestSupport.h"
#include "OwnNetworkNamespace.h"
#include "ZprStreamHelpers.h"

namespace {

class SocketStreamTest : public ::testing::Test {
protected:
    // ASSERT_NO_FATAL_FAILURE stops SetUp when Open fails fatally, so no test body runs on a pair
    // that is only partly open.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(pair_.Open()); }

    ZPR_Ref<ZPR_InputStream> InputOf(ZPR_Socket* socket) {
        ZPR_Ref<ZPR_InputStream> stream;
        // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
        // return void; on failure the test goes on with whatever the call left in the reference.
        EXPECT_EQ(ZPR_Socket_GetInputStream(socket, stream.out()), ZPR_SUCCESS);
        return stream;
    }
    ZPR_Ref<ZPR_OutputStream> OutputOf(ZPR_Socket* socket) {
        ZPR_Ref<ZPR_OutputStream> stream;
        EXPECT_EQ(ZPR_Socket_GetOutputStream(socket, stream.out()), ZPR_SUCCESS);
        return stream;
    }

    // Reads until `n` bytes have come or the stream ends.
    static std::string ReadBytes(ZPR_InputStream* stream, ZPR_Size n) {
        // The string is sized to n up front so that ReadFully can write straight into its storage.
        std::string bytes(n, '\0');
        EXPECT_EQ(ZPR_InputStream_ReadFully(stream, bytes.data(), n), ZPR_SUCCESS);
        return bytes;
    }

    TcpPair pair_;
};

TEST_F(SocketStreamTest, BytesTravelBothWays) {
    ZPR_Ref<ZPR_OutputStream> to_server = OutputOf(pair_.client.get());
    ZPR_Ref<ZPR_InputStream> at_server = InputOf(pair_.accepted.get());
    ZPR_Size written = 0;
    ASSERT_EQ(to_server->Write("hello server", 12, &written), ZPR_SUCCESS);
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(ReadBytes(at_server.get(), 12), "hello server");

    // The pattern is i * 7 cut to one byte, so i = 40 gives 280, stored as 24; a chunk that is
    // lost, repeated or shifted changes the bytes and the memcmp catches it.
    std::array<ZPR_UInt8, 70000> big{};
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<ZPR_UInt8>(i * 7);
    ZPR_Ref<ZPR_OutputStream> to_client = OutputOf(pair_.accepted.get());
    ZPR_Ref<ZPR_InputStream> at_client = InputOf(pair_.client.get());
    // 70000 bytes can fill the socket buffers, so the write can stall until the reader drains
    // them; writing and reading on one thread could block forever.
    std::thread writer([&] {
        EXPECT_EQ(ZPR_OutputStream_WriteFully(to_client.get(), big.data(), static_cast<ZPR_Size>(big.size())),
                  ZPR_SUCCESS);
    });
    const std::string received = ReadBytes(at_client.get(), static_cast<ZPR_Size>(big.size()));
    // The join comes before the memcmp so that the writer has finished with big and its own
    // expectation is recorded.
    writer.join();
    EXPECT_EQ(std::memcmp(received.data(), big.data(), big.size()), 0);
}

TEST_F(SocketStreamTest, StreamsKeepTheConnectionAfterTheSocketIsDestroyed) {
    ZPR_Ref<ZPR_OutputStream> output = OutputOf(pair_.client.get());
    ZPR_Ref<ZPR_InputStream> input = InputOf(pair_.client.get());
    // Only the client socket object goes here; both streams still refer to its descriptor, which
    // the writes below show to be open.
    pair_.client.Reset();

    ZPR_Ref<ZPR_InputStream> at_server = InputOf(pair_.accepted.get());
    ASSERT_EQ(ZPR_OutputStream_WriteFully(output.get(), "still open", 10), ZPR_SUCCESS);
    EXPECT_EQ(ReadBytes(at_server.get(), 10), "still open");

    // The descriptor closes with the last of the two streams, not before.
    output.Reset();
    // With output released, input is now the only reference to the client descriptor, so data can
    // still reach the client.
    ZPR_Ref<ZPR_OutputStream> to_client = OutputOf(pair_.accepted.get());
    ASSERT_EQ(ZPR_OutputStream_WriteFully(to_client.get(), "ping", 4), ZPR_SUCCESS);
    EXPECT_EQ(ReadBytes(input.get(), 4), "ping");
    // This drops the last reference: the descriptor closes and the server side sees the peer's
    // close as the end of the stream.
    input.Reset();

    char byte = 0;
    // count starts at 99 so the check proves that Read writes 0 on end-of-stream instead of
    // leaving the value as it was.
    ZPR_Size count = 99;
    EXPECT_EQ(at_server->Read(&byte, 1, &count), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(count, 0u);
}

TEST_F(SocketStreamTest, ReadAfterThePeerClosedIsTheEndOfTheStream) {
    ZPR_Ref<ZPR_InputStream> input = InputOf(pair_.accepted.get());
    char buffer[8];
    ZPR_Size count = 99;
    // A read that asks for nothing is answered as the end as well.
    EXPECT_EQ(input->Read(buffer, 0, &count), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(count, 0u);

    // Destroying the client socket, with no streams taken from it, closes its descriptor, so the
    // server's next read reports the end.
    pair_.client.Reset();
    count = 99;
    EXPECT_EQ(input->Read(buffer, sizeof buffer, &count), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(count, 0u);
}

TEST_F(SocketStreamTest, WriteOfNothingSendsNothing) {
    ZPR_Ref<ZPR_OutputStream> output = OutputOf(pair_.client.get());
    ZPR_Size written = 99;
    // A zero-length write has its own code, NOTHING_SENT, apart from FAILURE, and still reports 0
    // bytes written.
    EXPECT_EQ(output->Write("x", 0, &written), ZPR_ERROR_NOTHING_SENT);
    EXPECT_EQ(written, 0u);
}

TEST_F(SocketStreamTest, WriteToAClosedConnectionFailsWithoutEndingTheProcess) {
    ZPR_Ref<ZPR_OutputStream> output = OutputOf(pair_.client.get());
    // The server's end of the connection is destroyed, so the client now writes into a closed
    // peer.
    pair_.accepted.Reset();
    // The first send may still be accepted by the platform; the reset that answers it fails a later one.
    ZPR_Result result = ZPR_SUCCESS;
    // Up to 200 attempts with 5 ms pauses, about one second in all; if every write succeeds the
    // loop ends with SUCCESS and the expectation fails.
    for (int attempt = 0; attempt < 200 && result == ZPR_SUCCESS; ++attempt) {
        ZPR_Size written = 0;
        result = output->Write("data", 4, &written);
        if (result == ZPR_SUCCESS) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(result, ZPR_FAILURE);
}

TEST_F(SocketStreamTest, NonBlockingReadWithoutDataGivesUpAtOnce) {
    // 0 switches the accepted socket to non-blocking; nothing has been sent to it yet.
    ASSERT_EQ(ZPR_Socket_SetBlocking(pair_.accepted.get(), 0), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> input = InputOf(pair_.accepted.get());
    char buffer[4];
    ZPR_Size count = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(input->Read(buffer, sizeof buffer, &count), ZPR_FAILURE);
    // A read that waited for data would never return here, so a bound of 2 s is enough to prove
    // that it gave up at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(count, 0u);

    // Back to blocking: the read waits for the bytes sent a little later.
    ASSERT_EQ(ZPR_Socket_SetBlocking(pair_.accepted.get(), 1), ZPR_SUCCESS);
    ZPR_Ref<ZPR_OutputStream> output = OutputOf(pair_.client.get());
    Watchdog late_writer(200ms, [&] { ZPR_OutputStream_WriteFully(output.get(), "late", 4); });
    // The read starts before the four bytes are written, so it returns SUCCESS with 4 only if
    // blocking mode was restored.
    EXPECT_EQ(input->Read(buffer, sizeof buffer, &count), ZPR_SUCCESS);
    EXPECT_EQ(count, 4u);
}

TEST_F(SocketStreamTest, HasNoPositionAndCountsWaitingBytes) {
    ZPR_Ref<ZPR_InputStream> input = InputOf(pair_.accepted.get());
    ZPR_Ref<ZPR_OutputStream> output = OutputOf(pair_.accepted.get());
    // Socket streams have no position: Seek fails for 0 as for any other offset, while Tell and
    // GetSize succeed and report 0.
    EXPECT_EQ(input->Seek(0), ZPR_FAILURE);
    EXPECT_EQ(input->Seek(10), ZPR_FAILURE);
    EXPECT_EQ(output->Seek(0), ZPR_FAILURE);
    ZPR_UInt64 value = 77;
    EXPECT_EQ(input->Tell(&value), ZPR_SUCCESS);
    EXPECT_EQ(value, 0u);
    value = 77;
    EXPECT_EQ(output->Tell(&value), ZPR_SUCCESS);
    EXPECT_EQ(value, 0u);
    value = 77;
    EXPECT_EQ(input->GetSize(&value), ZPR_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(output->Flush(), ZPR_SUCCESS);

    EXPECT_EQ(input->GetAvailable(&value), ZPR_SUCCESS);
    EXPECT_EQ(value, 0u);
    ZPR_Ref<ZPR_OutputStream> to_server = OutputOf(pair_.client.get());
    ASSERT_EQ(ZPR_OutputStream_WriteFully(to_server.get(), "12345", 5), ZPR_SUCCESS);
    // The five bytes may not yet be waiting at the server when WriteFully returns, so GetAvailable
    // is polled for up to 3 s.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
        ASSERT_EQ(input->GetAvailable(&value), ZPR_SUCCESS);
    } while (value < 5 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(value, 5u);
}

TEST_F(SocketStreamTest, EveryStreamHasItsThreeFaces) {
    ZPR_Ref<ZPR_InputStream> input = InputOf(pair_.client.get());
    ZPR_Ref<ZPR_OutputStream> output = OutputOf(pair_.client.get());
    // Both handed-out objects, the input and the output stream, must answer all three interfaces,
    // so either one can be turned into the other.
    for (ZPR_Interface* handed_out : {static_cast<ZPR_Interface*>(input.get()), static_cast<ZPR_Interface*>(output.get())}) {
        auto* in = ZPR_GetInterface<ZPR_InputStream>(handed_out);
        auto* out = ZPR_GetInterface<ZPR_OutputStream>(handed_out);
        auto* counted = ZPR_GetInterface<ZPR_RefCounted>(handed_out);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(counted, nullptr);
        // Each key is paired with the face it must yield, or with nullptr where the stream must
        // answer nothing.
        ExpectLookup({in, out, counted}, {{{1, 1}, in},
                                          {{2, 1}, counted},
                                          {{3, 1}, nullptr},
                                          {{5, 1}, in},
                                          {{6, 1}, out},
                                          {{7, 1}, nullptr},
                                          {{5, 2}, nullptr}});
    }
    // An added reference keeps the stream after the first holder lets go.
    ZPR_RefCounted* counted = ZPR_GetInterface<ZPR_RefCounted>(output.get());
    ASSERT_EQ(counted->AddRef(), ZPR_SUCCESS);
    // AddRef raised the count to 2, and Detach takes the pointer out of output without releasing;
    // Release then leaves 1, so kept stays valid until ZPR_Release drops the last reference.
    ZPR_OutputStream* kept = output.Detach();
    ASSERT_EQ(counted->Release(), ZPR_SUCCESS);
    ZPR_Ref<ZPR_InputStream> at_server = InputOf(pair_.accepted.get());
    ASSERT_EQ(ZPR_OutputStream_WriteFully(kept, "ok", 2), ZPR_SUCCESS);
    EXPECT_EQ(ReadBytes(at_server.get(), 2), "ok");
    ZPR_Release(kept);
}

// A socket object whose descriptor holder was never made.
class HolderlessSocket final : public ZPR_SocketObject<> {};

// This socket has no descriptor holder, so every call that needs one returns INVALID_STATE and
// leaves the out pointers null.
TEST(Socket, WithoutADescriptorHolderThereAreNoStreams) {
    HolderlessSocket socket;
    ZPR_InputStream* input = nullptr;
    ZPR_OutputStream* output = nullptr;
    EXPECT_EQ(ZPR_Socket_GetInputStream(&socket, &input), ZPR_ERROR_INVALID_STATE);
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(ZPR_Socket_GetOutputStream(&socket, &output), ZPR_ERROR_INVALID_STATE);
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(ZPR_Socket_RefreshInfo(&socket), ZPR_ERROR_INVALID_STATE);
    EXPECT_EQ(ZPR_Socket_SetBlocking(&socket, 1), ZPR_ERROR_INVALID_STATE);
}

// 192.0.2.0/24 may be a network of this machine: the test runs where only loopback exists.
TEST(Socket, BindToAnAddressNotOfThisHostFails) {
    QEL_TEST_IN_OWN_NETWORK_NAMESPACE();
    Owned<ZPR_Socket> client;
    ASSERT_EQ(ZPR_TcpClientSocket_Create(client.out()), ZPR_SUCCESS);
    const ZPR_SocketAddress foreign{{{192, 0, 2, 1}}, 0};  // documentation range, never local
    EXPECT_EQ(ZPR_Socket_Bind(client.get(), &foreign), ZPR_ERROR_BIND_FAILED);
    // A failed bind leaves the reported local end as it was: the any address with port 0.
    EXPECT_EQ(InfoOf(client.get()).local, (ZPR_SocketAddress{kAnyAddress, 0}));
}

TEST(SocketFd, DescriptorClosesWithTheLastReference) {
    // A datagram socket serves here only as a real descriptor for the holder to own.
    const ZPR_PlatformSocket descriptor = ZPR_PlatformSocket_Open(ZPR_PlatformSocketType::kDatagram);
    ASSERT_NE(descriptor, ZPR_PLATFORM_SOCKET_INVALID);
    ZPR_SocketFd* holder = nullptr;
    ASSERT_EQ(ZPR_SocketFd_Create(&holder, descriptor), ZPR_SUCCESS);
    // Create takes over the descriptor with a count of 1; the AddRef and Release that follow
    // cancel out.
    EXPECT_EQ(holder->reference_count, 1);
    ZPR_SocketFd_AddRef(holder);
    ZPR_SocketFd_Release(holder);
    EXPECT_EQ(holder->reference_count, 1);
    // F_GETFD returns -1 on a closed descriptor, so these two checks tell open from closed.
    EXPECT_NE(::fcntl(descriptor, F_GETFD), -1);
    ZPR_SocketFd_Release(holder);
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    // Releasing a null holder must be tolerated; the test only checks that nothing crashes.
    ZPR_SocketFd_Release(nullptr);
}

}  // namespace
