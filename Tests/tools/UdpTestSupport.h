#pragma once
// Helpers for tests of the live UDP programs: a loopback datagram socket of the test's own, a
// program running in the background with its output captured (always stopped and reaped), and
// the command datagram bytes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/ToolRunner.h"

namespace udp_test {

using Bytes = std::vector<std::uint8_t>;

// Generous bounds: the suite also runs under sanitizers on a loaded two-core machine.
constexpr int kWaitMs = 20000;
// Quiet after the last datagram relayed before its outputs are taken as complete.
constexpr int kReleaseQuietMs = 1000;

const Bytes kMarker = {0x9d, 0x41, 0xc7, 0x0a, 0x5e, 0xb3, 0x22, 0xf8, 0x61, 0x0c, 0xd4, 0x97, 0x3a, 0xe5, 0x18, 0x7b};

using tool_test::FromHex;

// marker, code, then the given fields as they stand.
inline Bytes Command(std::uint8_t code, const Bytes& rest) {
    Bytes d = kMarker;
    d.push_back(code);
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

inline Bytes SetKeyCommand(const Bytes& extension, const Bytes& key) {
    Bytes rest = extension;
    rest.insert(rest.end(), key.begin(), key.end());
    return Command(0, rest);
}

inline Bytes SetKeyExCommand(const Bytes& extension, const Bytes& key, std::uint32_t n, const Bytes& criteria) {
    Bytes rest = extension;
    rest.insert(rest.end(), key.begin(), key.end());
    for (int shift = 24; shift >= 0; shift -= 8) rest.push_back(static_cast<std::uint8_t>(n >> shift));
    rest.insert(rest.end(), criteria.begin(), criteria.end());
    return Command(1, rest);
}

struct Datagram {
    Bytes bytes;
    std::uint16_t source_port = 0;
};

// A datagram socket bound to the given local address (port chosen by the system).
class UdpPeer {
public:
    explicit UdpPeer(const char* local_address = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, local_address, &a.sin_addr);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t length = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
            port_ = ntohs(a.sin_port);
            int size = 1 << 20;
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    ~UdpPeer() {
        if (fd_ >= 0) close(fd_);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

    bool SendTo(std::uint16_t port, const Bytes& bytes, const char* address = "127.0.0.1") const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram, or nothing after `timeout_ms`.
    std::optional<Datagram> Receive(int timeout_ms = kWaitMs) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        Datagram d;
        d.bytes.resize(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) return std::nullopt;
        d.bytes.resize(static_cast<std::size_t>(got));
        d.source_port = ntohs(from.sin_port);
        return d;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A UDP port that was free a moment ago.
inline std::uint16_t FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// A program running in the background with standard output and error in files (or standard error
// on a descriptor of the test's). It is always stopped and reaped, at the latest when the object goes.
class Background {
public:
    Background(const std::string& program, const std::vector<std::string>& args, int err_fd = -1) {
        tool_test::ChildDescriptors fds;
        fds.Open(0, "/dev/null", O_RDONLY).Open(1, OutPath(), O_WRONLY | O_CREAT | O_TRUNC);
        if (err_fd >= 0) {
            fds.Dup(err_fd, 2);
        } else {
            fds.Open(2, ErrPath(), O_WRONLY | O_CREAT | O_TRUNC);
        }
        pid_ = tool_test::Start(program, args, fds);
    }
    ~Background() { Stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    std::string Out() const { return tool_test::ReadText(OutPath()); }
    std::string Err() const { return tool_test::ReadText(ErrPath()); }
    std::string CommandLine() const { return tool_test::ReadText("/proc/" + std::to_string(pid_) + "/cmdline"); }

    // Waits until standard output holds `text` (true), or the program ends or time runs out.
    bool WaitForOut(const std::string& text, int timeout_ms = kWaitMs) {
        return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout_ms);
    }
    bool WaitForOutEnding(const std::string& text, int timeout_ms = kWaitMs) {
        return WaitUntil(
            [&] {
                const std::string out = Out();
                return out.size() >= text.size() && out.compare(out.size() - text.size(), text.size(), text) == 0;
            },
            timeout_ms);
    }

    // Exit status (low 8 bits) once the program has ended by itself; -1 when it is still running
    // after `timeout_ms` or did not exit normally.
    int WaitExit(int timeout_ms = kWaitMs) {
        WaitUntil([] { return false; }, timeout_ms);
        return exited_ ? status_ : -1;
    }

    // The signal that ended the program; -1 when it is still running after `timeout_ms` or exited.
    int WaitSignal(int timeout_ms = kWaitMs) {
        WaitUntil([] { return false; }, timeout_ms);
        return signal_;
    }
    void Signal(int signal_number) const { kill(pid_, signal_number); }

    // Ends the program (it has no end of its own) and reaps it.
    void Stop() {
        if (pid_ <= 0 || reaped_) return;
        kill(pid_, SIGTERM);
        WaitUntil([] { return false; }, kWaitMs);
        if (!reaped_) {
            kill(pid_, SIGKILL);
            int wait_status = 0;
            waitpid(pid_, &wait_status, 0);
            reaped_ = true;
        }
    }

private:
    // Polls `done` until it holds or the program has been reaped; true when `done` held.
    template <class Done>
    bool WaitUntil(Done done, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (done()) return true;
            if (Reap()) return done();
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool Reap() {
        if (reaped_) return true;
        if (pid_ <= 0) return true;
        int wait_status = 0;
        if (waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
        reaped_ = true;
        if (WIFEXITED(wait_status)) {
            exited_ = true;
            status_ = WEXITSTATUS(wait_status);
        }
        if (WIFSIGNALED(wait_status)) signal_ = WTERMSIG(wait_status);
        return true;
    }

    std::string OutPath() const { return dir_ / "stdout"; }
    std::string ErrPath() const { return dir_ / "stderr"; }

    tool_test::ScratchDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool exited_ = false;
    int status_ = -1;
    int signal_ = -1;
};

constexpr std::size_t kPacketsPerDatagram = 7;

// The first `count` packets of a fixture.
inline std::vector<tool_test::Packet> FixturePackets(std::size_t count, const std::string& name = "b_mpeg2_mp2.ts") {
    std::vector<tool_test::Packet> packets = tool_test::SplitPackets(tool_test::ReadBytes(tool_test::DataFile(name)));
    if (packets.size() > count) packets.resize(count);
    return packets;
}

inline std::vector<Bytes> InDatagrams(const Bytes& stream,
                                      std::size_t size = kPacketsPerDatagram * tool_test::kPacketSize) {
    std::vector<Bytes> datagrams;
    for (std::size_t at = 0; at < stream.size(); at += size) {
        datagrams.emplace_back(stream.begin() + static_cast<long>(at),
                               stream.begin() + static_cast<long>(std::min(stream.size(), at + size)));
    }
    return datagrams;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A QelUdpProcessor started on a free input port, sending to a socket of the test (on all local
// addresses when the output host is not 127.0.0.1); standard error goes to `err_fd` when given.
class RunningProcessor {
public:
    explicit RunningProcessor(const std::vector<std::string>& options, const std::string& output_host = "127.0.0.1",
                              int err_fd = -1)
        : sink_(output_host == "127.0.0.1" ? "127.0.0.1" : "0.0.0.0") {
        for (int attempt = 0; attempt < 3; ++attempt) {
            input_port_ = FreeUdpPort();
            std::vector<std::string> args = options;
            args.push_back(std::to_string(input_port_));
            args.push_back(output_host);
            args.push_back(std::to_string(sink_.port()));
            process_ = std::make_unique<Background>(tool_test::Program("QelUdpProcessor"), args, err_fd);
            if (process_->WaitForOut("Sending on port")) return;
            // Another process took the port in between: try another one.
            if (process_->Err().find("ZPR_Socket_Bind failed") == std::string::npos) return;
        }
    }

    bool Started() const { return process_ != nullptr && process_->Out().find("Sending on port") != std::string::npos; }
    Background& process() { return *process_; }
    std::uint16_t input_port() const { return input_port_; }
    std::uint16_t output_port() const { return sink_.port(); }
    // The port the test's stream datagrams come from.
    std::uint16_t source_port() const { return source_.port(); }
    // The next output datagram, if one comes within `timeout_ms`.
    std::optional<Datagram> Output(int timeout_ms = kWaitMs) const { return sink_.Receive(timeout_ms); }

    void Send(const Bytes& datagram) { ASSERT_TRUE(source_.SendTo(input_port_, datagram)); }

    // Sends one stream datagram and gives the datagram it produced.
    Bytes Exchange(const Bytes& datagram) {
        Send(datagram);
        std::optional<Datagram> got = sink_.Receive();
        EXPECT_TRUE(got.has_value()) << "no output datagram; stderr: " << process_->Err();
        return got ? got->bytes : Bytes{};
    }

    // The output datagrams that arrive until none has come for `quiet_ms`.
    std::vector<Bytes> Outputs(int quiet_ms = 300) {
        std::vector<Bytes> outputs;
        while (std::optional<Datagram> got = sink_.Receive(quiet_ms)) outputs.push_back(got->bytes);
        return outputs;
    }

    // Sends the stream datagrams and gives every output datagram, in order, for a run in which a
    // datagram may send nothing yet (a decrypting run holds its output until a PES start decides)
    // or more than one. After each send the outputs that come within `pause_ms` are taken: the sends
    // keep pace with the processor, and one whose output is held costs only the pause.
    std::vector<Bytes> Relay(const std::vector<Bytes>& datagrams, int pause_ms = 2) {
        std::vector<Bytes> outputs;
        for (const Bytes& d : datagrams) {
            Send(d);
            for (int wait = pause_ms; std::optional<Datagram> got = sink_.Receive(wait); wait = 0) {
                outputs.push_back(got->bytes);
            }
        }
        // A decrypting run sends what it holds after 100 ms without input: on a loaded machine
        // that may come late.
        for (Bytes& more : Outputs(kReleaseQuietMs)) outputs.push_back(std::move(more));
        return outputs;
    }

    std::vector<Bytes> ExchangeAll(const std::vector<Bytes>& datagrams) {
        std::vector<Bytes> outputs;
        for (const Bytes& d : datagrams) {
            outputs.push_back(Exchange(d));
            if (::testing::Test::HasFailure()) break;
        }
        return outputs;
    }

    // Waits until the progress line shows these counters (the program is then waiting again).
    bool WaitForProgress(int processed, int skipped, int commands, int dropped = 0) {
        return process_->WaitForOutEnding("\rProcessed: " + std::to_string(processed) + " - Skipped: " +
                                          std::to_string(skipped) + " - Commands: " + std::to_string(commands) +
                                          " - Dropped: " + std::to_string(dropped));
    }

private:
    UdpPeer sink_;
    UdpPeer source_;
    std::uint16_t input_port_ = 0;
    std::unique_ptr<Background> process_;
};

}  // namespace udp_test
