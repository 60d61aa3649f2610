#pragma once
// Shared pieces of the socket tests: owners that destroy sockets and buffers, loopback addresses,
// and a watchdog that bounds every wait which could otherwise block for ever.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ZprDataBuffer.h"
#include "ZprTcpSocket.h"
#include "ZprUdpSocket.h"

using namespace std::chrono_literals;

inline constexpr ZPR_IpAddress kLoopback{{127, 0, 0, 1}};
inline constexpr ZPR_IpAddress kAnyAddress{{0, 0, 0, 0}};

inline ZPR_SocketAddress Loopback(ZPR_UInt32 port) { return {kLoopback, port}; }

// Owns one socket object through any of its faces and destroys it through ZPR_Disposable.
template <class I>
class Owned {
public:
    Owned() = default;
    explicit Owned(I* socket) : socket_(socket) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Reset(); }
    void Reset() {
        ZPR_Socket_Destroy(socket_);
        socket_ = nullptr;
    }
    I** out() {
        Reset();
        return &socket_;
    }
    I* get() const { return socket_; }
    I* operator->() const { return socket_; }
    template <class J>
    J* as() const {
        return ZPR_GetInterface<J>(socket_);
    }

private:
    I* socket_ = nullptr;
};

struct BufferDeleter {
    void operator()(ZPR_DataBuffer* buffer) const { ZPR_DataBuffer_Destroy(buffer); }
};
using Buffer = std::unique_ptr<ZPR_DataBuffer, BufferDeleter>;

inline Buffer MakeBuffer(ZPR_Size capacity) {
    ZPR_DataBuffer* buffer = nullptr;
    EXPECT_EQ(ZPR_DataBuffer_Create(capacity, &buffer), ZPR_SUCCESS);
    return Buffer(buffer);
}

inline Buffer MakeBuffer(std::string_view text) {
    Buffer buffer = MakeBuffer(static_cast<ZPR_Size>(text.size() + 1));
    EXPECT_EQ(ZPR_DataBuffer_SetData(buffer.get(), reinterpret_cast<const ZPR_UInt8*>(text.data()),
                                     static_cast<ZPR_Size>(text.size())),
              ZPR_SUCCESS);
    return buffer;
}

inline std::string Text(const ZPR_DataBuffer* buffer) {
    return std::string(reinterpret_cast<const char*>(ZPR_DataBuffer_GetData(buffer)), ZPR_DataBuffer_GetDataSize(buffer));
}

inline ZPR_SocketInfo InfoOf(ZPR_Interface* face) {
    ZPR_SocketInfo info{};
    EXPECT_EQ(ZPR_Socket_GetInfo(ZPR_GetInterface<ZPR_Socket>(face), &info), ZPR_SUCCESS);
    return info;
}

// Runs an action once after a delay unless disarmed first.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds delay, std::function<void()> action)
        : thread_([this, delay, action = std::move(action)] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, delay, [this] { return disarmed_; })) {
                  fired_ = true;
                  lock.unlock();
                  action();
              }
          }) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { Disarm(); }

    void Disarm() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool Fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// Sends one datagram from a fresh, unbound socket.
inline void SendDatagram(const ZPR_SocketAddress& to, std::string_view text) {
    Owned<ZPR_DatagramSocket> sender;
    ASSERT_EQ(ZPR_UdpSocket_Create(sender.out()), ZPR_SUCCESS);
    Buffer data = MakeBuffer(text);
    ASSERT_EQ(ZPR_DatagramSocket_Send(sender.get(), data.get(), &to), ZPR_SUCCESS);
}

inline constexpr std::string_view kSentinel = "watchdog";

// A Receive that gives up after `limit`: a watchdog then sends a sentinel datagram to the
// receiver's port on loopback. Returns false when only the sentinel came.
inline bool ReceiveWithin(ZPR_DatagramSocket* socket, ZPR_UInt32 port, ZPR_DataBuffer* buffer,
                          ZPR_SocketAddress* sender, ZPR_Result* result,
                          std::chrono::milliseconds limit = 3000ms) {
    Watchdog watchdog(limit, [port] { SendDatagram(Loopback(port), kSentinel); });
    *result = ZPR_DatagramSocket_Receive(socket, buffer, sender);
    watchdog.Disarm();
    return !(watchdog.Fired() && *result == ZPR_SUCCESS && Text(buffer) == kSentinel);
}

// Which interface each id gives, as the face the object answered with (null for none).
struct FaceExpectation {
    ZPR_InterfaceId id;
    ZPR_Interface* expected;
};

// Every face of the object must answer every id alike.
inline void ExpectLookup(const std::vector<ZPR_Interface*>& faces, const std::vector<FaceExpectation>& table) {
    for (ZPR_Interface* face : faces) {
        ASSERT_NE(face, nullptr);
        for (const FaceExpectation& row : table) {
            EXPECT_EQ(face->GetInterface(&row.id), row.expected) << "id " << row.id.id;
        }
    }
}

// A connected TCP pair on loopback: a listening server, a client connected to it and the
// accepted socket of the server side.
struct TcpPair {
    Owned<ZPR_ServerSocket> server;
    Owned<ZPR_Socket> client;
    Owned<ZPR_Socket> accepted;
    ZPR_UInt32 port = 0;

    void Open() {
        ASSERT_EQ(ZPR_TcpServerSocket_Create(server.out()), ZPR_SUCCESS);
        const ZPR_SocketAddress any_port = Loopback(0);
        ASSERT_EQ(ZPR_Socket_Bind(server.as<ZPR_Socket>(), &any_port), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_TcpServerSocket_Listen(server.get(), 5), ZPR_SUCCESS);
        port = InfoOf(server.get()).local.port;
        ASSERT_NE(port, 0u);
        ASSERT_EQ(ZPR_TcpClientSocket_Create(client.out()), ZPR_SUCCESS);
        const ZPR_SocketAddress target = Loopback(port);
        ASSERT_EQ(ZPR_Socket_Connect(client.get(), &target, 3000), ZPR_SUCCESS);
        // The connection already waits in the backlog, so Accept returns at once.
        ASSERT_EQ(ZPR_TcpServerSocket_Accept(server.get(), accepted.out()), ZPR_SUCCESS);
        ASSERT_NE(accepted.get(), nullptr);
    }
};
