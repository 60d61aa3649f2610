// Live benchmark on the loopback interface: pushes transport-stream datagrams of 7 packets at
// rising rates through a bare receive-and-send relay and through QelUdpProcessor encrypting and
// decrypting, and counts per rate the datagrams each of them lost: those the kernel dropped at
// its input socket (its receive queue was full) and those it dropped itself. A decrypting run
// sends nothing for a datagram whose packets were all removed, so the datagrams that come out
// tell nothing of its losses; they are shown beside.
//
//   LiveUdpBench relay <input port> <output port>
//       the bare relay: one blocking receive and one send per datagram, with the receive queue
//       that QelUdpProcessor asks for
//   LiveUdpBench run <QelUdpProcessor> <transport stream file> <the same protected> [seconds per
//       run] [runs] [rates...]
//       the benchmark; rates in datagrams per second (default 10000 25000 50000 75000 100000
//       150000 200000), 3 runs of 2 seconds per rate
//
// Every socket is bound to or sends to 127.0.0.1 only; every loop is bounded in time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kPacketSize = 188;
constexpr std::size_t kPacketsPerDatagram = 7;
constexpr std::size_t kDatagramSize = kPacketSize * kPacketsPerDatagram;
constexpr int kReadyTimeoutMs = 5000;
// After the last datagram was sent, the count ends once nothing more came for this long.
constexpr auto kDrainQuiet = std::chrono::milliseconds(500);
constexpr auto kDrainLimit = std::chrono::seconds(5);
// The sender sends what is due, then sleeps this long: bursts of at most 50 datagrams at 200,000/s.
constexpr auto kSendTick = std::chrono::microseconds(200);

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket bound to 127.0.0.1 (port 0: chosen by the system); -1 on failure.
int BoundSocket(std::uint16_t port, std::uint16_t* bound_port = nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (bound_port != nullptr) {
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        *bound_port = ntohs(a.sin_port);
    }
    return fd;
}

std::uint16_t FreePort() {
    std::uint16_t port = 0;
    const int fd = BoundSocket(0, &port);
    if (fd >= 0) close(fd);
    return port;
}

int Relay(std::uint16_t input_port, std::uint16_t output_port) {
    const int in = BoundSocket(input_port);
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    if (in < 0 || out < 0) {
        std::perror("relay socket");
        return 1;
    }
    // The receive queue that QelUdpProcessor asks for, so that only the processing differs.
    int size = 4 << 20;
    setsockopt(in, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const sockaddr_in to = Loopback(output_port);
    std::printf("Sending on port %u\n", output_port);
    std::fflush(stdout);
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        const ssize_t got = recv(in, buffer.data(), buffer.size(), 0);
        if (got < 0) return 1;
        sendto(out, buffer.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

// A program under test, started with its standard output on a pipe; stopped and reaped with the
// object.
class Target {
public:
    Target(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            // Its warnings (datagrams dropped at a rate it cannot keep) would mix with the table.
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Target() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // True once the program has said that it sends.
    bool WaitReady() {
        const auto end = Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
        while (text_.find("Sending on port") == std::string::npos) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !ReadSome(left)) return false;
        }
        return true;
    }

    // Stops the program and gives all it wrote on standard output.
    std::string Stop() {
        if (pid_ <= 0) return text_;
        kill(pid_, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end && ReadSome(100)) {
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return text_;
    }

    // Keeps the pipe from filling while the program runs (its progress line).
    void Drain() {
        while (ReadSome(0)) {
        }
    }

private:
    bool ReadSome(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        char chunk[4096];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) return false;
        text_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

// Datagrams the kernel dropped at the socket bound to this loopback port (the last column of
// /proc/net/udp), so that losses at the counting socket are told from losses of the program.
// A socket bound to any address (QelUdpProcessor's input) counts as well.
long KernelDrops(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char loopback[16];
    char any[16];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
    std::snprintf(any, sizeof any, "00000000:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (local != loopback && local != any) continue;
        while (fields >> field) {
        }
        return std::atol(field.c_str());
    }
    return 0;
}

struct Outcome {
    long sent = 0;
    long received = 0;  // datagrams out, at the counting socket
    long lost = 0;      // dropped at the program's input socket, and by the program itself
    double seconds = 0;
};

// Sends `rate` datagrams a second for `seconds` to the input port while a second thread counts
// what arrives on the sink.
Outcome Push(const std::vector<Bytes>& datagrams, std::uint16_t input_port, int sink, long rate, double seconds,
             Target& target) {
    std::atomic<long> received{0};
    std::atomic<bool> sending{true};
    std::thread counter([&] {
        std::vector<unsigned char> buffer(65536);
        auto last = Clock::now();
        const auto limit_start = Clock::now();
        for (;;) {
            pollfd p{sink, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                while (recv(sink, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) ++received;
                last = Clock::now();
                continue;
            }
            if (!sending && Clock::now() - last > kDrainQuiet) break;
            if (!sending && Clock::now() - limit_start > std::chrono::duration<double>(seconds) + kDrainLimit) break;
        }
    });
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = Loopback(input_port);
    const long total = static_cast<long>(static_cast<double>(rate) * seconds);
    Outcome outcome;
    const auto start = Clock::now();
    while (outcome.sent < total) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const long due = std::min(total, static_cast<long>(elapsed * static_cast<double>(rate)) + 1);
        while (outcome.sent < due) {
            const Bytes& d = datagrams[static_cast<std::size_t>(outcome.sent) % datagrams.size()];
            if (sendto(out, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(d.size())) {
                ++outcome.sent;
            }
        }
        if (elapsed > seconds * 3) break;  // the machine cannot keep this rate: stop anyway
        target.Drain();
        // Sleeping between short bursts leaves the processors to the program under test.
        std::this_thread::sleep_for(kSendTick);
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sending = false;
    counter.join();
    close(out);
    outcome.received = received;
    return outcome;
}

std::vector<Bytes> Datagrams(const char* file) {
    std::ifstream in(file, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> datagrams;
    for (std::size_t at = 0; at + kDatagramSize <= stream.size(); at += kDatagramSize) {
        datagrams.emplace_back(stream.begin() + static_cast<long>(at),
                               stream.begin() + static_cast<long>(at + kDatagramSize));
    }
    return datagrams;
}

// The datagrams the processor dropped itself, from its last progress line (0 for the relay).
long DroppedByProgram(const std::string& out) {
    const std::size_t at = out.rfind("Dropped: ");
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 9);
}

Outcome Measure(const std::vector<std::string>& program, std::uint16_t input_port, int sink,
                const std::vector<Bytes>& datagrams, long rate, double seconds) {
    Target target(program);
    if (!target.WaitReady()) {
        std::fprintf(stderr, "%s did not start\n", program[0].c_str());
        std::exit(1);
    }
    Outcome outcome = Push(datagrams, input_port, sink, rate, seconds, target);
    // Read while the input socket still exists.
    const long input_drops = KernelDrops(input_port);
    outcome.lost = input_drops + DroppedByProgram(target.Stop());
    return outcome;
}

std::vector<std::string> ProcessorCommand(const std::string& processor, bool decrypt, std::uint16_t port,
                                          std::uint16_t sink_port) {
    std::vector<std::string> command = {processor, "--key", "cid:marlin#Pbench@00000001::00112233445566778899aabbccddeeff",
                                        "--show-progress"};
    if (decrypt) {
        command.insert(command.end(), {"--type", "dec"});
    } else {
        command.insert(command.end(), {"--protection", "bbts-2.0", "--zero-iv"});
    }
    command.insert(command.end(), {std::to_string(port), "127.0.0.1", std::to_string(sink_port)});
    return command;
}

int Run(int argc, char** argv) {
    const std::string processor = argv[2];
    const std::vector<Bytes> datagrams = Datagrams(argv[3]);
    const std::vector<Bytes> protected_datagrams = Datagrams(argv[4]);
    if (datagrams.empty() || protected_datagrams.empty()) {
        std::fprintf(stderr, "no datagrams in %s or %s\n", argv[3], argv[4]);
        return 1;
    }
    const double seconds = argc > 5 ? std::atof(argv[5]) : 2.0;
    const int repeats = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
    std::vector<long> rates;
    for (int i = 7; i < argc; ++i) rates.push_back(std::atol(argv[i]));
    if (rates.empty()) rates = {10000, 25000, 50000, 75000, 100000, 150000, 200000};

    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    std::uint16_t sink_port = 0;
    const int sink = BoundSocket(0, &sink_port);
    if (sink < 0) return 1;
    int size = 8 << 20;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("%zu-byte datagrams, %.1f s per run, %d runs per rate; datagrams lost in each run (dropped at the\n"
                "program's input socket or by the program), and, decrypting, the datagrams out per run\n",
                kDatagramSize, seconds, repeats);
    std::printf("%u processors, load average at the start: %s\n", std::thread::hardware_concurrency(), load.c_str());
    std::printf("%8s %8s  %-20s %-20s %-20s %-24s %s\n", "rate/s", "sent/run", "relay", "encrypting",
                "decrypting", "decrypting: out", "(lost at the counting socket)");
    const auto join = [](std::string& text, long value) { text += (text.empty() ? "" : " ") + std::to_string(value); };
    for (const long rate : rates) {
        std::string relay_lost;
        std::string encrypting_lost;
        std::string decrypting_lost;
        std::string decrypting_out;
        long sent = 0;
        const long sink_drops_before = KernelDrops(sink_port);
        for (int run = 0; run < repeats; ++run) {
            // The three take turns, so that all meet the same load of the machine.
            const std::uint16_t relay_port = FreePort();
            const Outcome relay = Measure({self, "relay", std::to_string(relay_port), std::to_string(sink_port)},
                                          relay_port, sink, datagrams, rate, seconds);
            const std::uint16_t encrypting_port = FreePort();
            const Outcome encrypting = Measure(ProcessorCommand(processor, false, encrypting_port, sink_port),
                                               encrypting_port, sink, datagrams, rate, seconds);
            const std::uint16_t decrypting_port = FreePort();
            const Outcome decrypting = Measure(ProcessorCommand(processor, true, decrypting_port, sink_port),
                                               decrypting_port, sink, protected_datagrams, rate, seconds);
            // The relay drops nothing itself: what did not come out was lost on the way.
            join(relay_lost, std::max(relay.lost, relay.sent - relay.received));
            join(encrypting_lost, encrypting.lost);
            join(decrypting_lost, decrypting.lost);
            join(decrypting_out, decrypting.received);
            sent = std::max({relay.sent, encrypting.sent, decrypting.sent});
        }
        std::printf("%8ld %8ld  %-20s %-20s %-20s %-24s %ld\n", rate, sent, relay_lost.c_str(), encrypting_lost.c_str(),
                    decrypting_lost.c_str(), decrypting_out.c_str(), KernelDrops(sink_port) - sink_drops_before);
        std::fflush(stdout);
    }
    close(sink);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "relay") == 0) {
        return Relay(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])));
    }
    if (argc >= 5 && std::strcmp(argv[1], "run") == 0) return Run(argc, argv);
    std::fprintf(stderr,
                 "usage: LiveUdpBench run <QelUdpProcessor> <transport stream> <the same protected> [seconds per run] "
                 "[runs] [rates...]\n"
                 "       LiveUdpBench relay <input port> <output port>\n");
    return 1;
}
