#pragma once
// Helpers for tests that run the built programs as processes: a scratch directory, a runner that
// captures standard output, standard error and the exit status, a fixture for argument tables,
// and transport-stream utilities.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

extern char** environ;

namespace tool_test {

// Exit status as the shell sees it: the low 8 bits of the program's result.
constexpr int Status(int result) { return static_cast<int>(static_cast<unsigned>(result) & 0xFFu); }

inline std::string DataFile(const std::string& name) { return std::string(QEL_TEST_DATA_DIR) + "/" + name; }
inline std::string Program(const std::string& name) { return std::string(QEL_BIN_DIR) + "/" + name; }

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/qel-tools-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string ReadText(const std::string& path) { return test_support::ReadFileText(path); }
inline std::vector<std::uint8_t> ReadBytes(const std::string& path) { return test_support::ReadFileBytes(path); }

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<std::uint8_t> FromHex(const std::string& hex) { return test_support::Hex(hex); }

inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct Run {
    int status = -1;  // exit status (0..255), or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// What a started program finds on its descriptors 0, 1 and 2.
class ChildDescriptors {
public:
    ChildDescriptors() { posix_spawn_file_actions_init(&actions_); }
    ~ChildDescriptors() { posix_spawn_file_actions_destroy(&actions_); }
    ChildDescriptors(const ChildDescriptors&) = delete;
    ChildDescriptors& operator=(const ChildDescriptors&) = delete;

    ChildDescriptors& Open(int fd, const std::string& path, int flags) {
        paths_.push_back(path);  // kept until the start, whatever the C library does with it
        posix_spawn_file_actions_addopen(&actions_, fd, paths_.back().c_str(), flags, 0644);
        return *this;
    }
    ChildDescriptors& Dup(int from, int to) {
        posix_spawn_file_actions_adddup2(&actions_, from, to);
        return *this;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    std::deque<std::string> paths_;
};

// Starts `program` (a path) with `args`; -1 (and a test failure) when it cannot start.
inline pid_t Start(const std::string& program, const std::vector<std::string>& args, const ChildDescriptors& fds) {
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), fds.get(), nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return -1;
    }
    return pid;
}

// How long a program may run before the runner kills it and fails the test (tests may lower it).
inline std::chrono::milliseconds watchdog_limit{std::chrono::seconds(60)};

// Waits for a started program: its exit status, or -1 (and a test failure when a signal ended it).
// A program still running after `watchdog_limit` is killed and fails the test with `printed()`.
inline int Reap(pid_t pid, const std::string& program, const std::function<std::string()>& printed = {}) {
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + watchdog_limit;
    auto pause = std::chrono::microseconds(100);
    int wait_status = 0;
    for (;;) {
        const pid_t reaped = waitpid(pid, &wait_status, WNOHANG);
        if (reaped == pid) break;
        if (reaped < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            ADD_FAILURE() << program << " still ran after " << watchdog_limit.count() << " ms and was killed"
                          << (printed ? "; it printed:\n" + printed() : std::string());
            return -1;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) ADD_FAILURE() << program << " ended by signal " << WTERMSIG(wait_status);
    return -1;
}

// Runs `program` (a path) with `args`; standard input from `stdin_path` (or /dev/null), standard
// output into `stdout_path` when given (else captured into Run::out).
inline Run RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& stdin_path = "/dev/null", const std::string& stdout_path = "") {
    ScratchDir capture;
    const std::string out_path = stdout_path.empty() ? capture / "stdout" : stdout_path;
    const std::string err_path = capture / "stderr";
    ChildDescriptors fds;
    fds.Open(0, stdin_path, O_RDONLY)
        .Open(1, out_path, O_WRONLY | O_CREAT | O_TRUNC)
        .Open(2, err_path, O_WRONLY | O_CREAT | O_TRUNC);
    Run run;
    run.status = Reap(Start(program, args, fds), program, [&] {
        return "standard output:\n" + (stdout_path.empty() ? ReadText(out_path) : "(in " + out_path + ")") +
               "\nstandard error:\n" + ReadText(err_path);
    });
    if (stdout_path.empty()) run.out = ReadText(out_path);
    run.err = ReadText(err_path);
    return run;
}

// Runs a program whose standard output is a pipe that nobody reads any more.
inline Run RunWithClosedStdout(const std::string& name, const std::vector<std::string>& args) {
    ScratchDir capture;
    const std::string err_path = capture / "stderr";
    Run run;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    close(pipe_fds[0]);
    ChildDescriptors fds;
    fds.Open(0, "/dev/null", O_RDONLY).Dup(pipe_fds[1], 1).Open(2, err_path, O_WRONLY | O_CREAT | O_TRUNC);
    const pid_t pid = Start(Program(name), args, fds);
    close(pipe_fds[1]);
    run.status = Reap(pid, name, [&] { return "standard error:\n" + ReadText(err_path); });
    run.err = ReadText(err_path);
    return run;
}

// Starts a program whose standard input is a pipe left open, so that it waits inside its first
// read, and watches the argument vector the running process shows until `secret` has left it
// (or five seconds have passed); gives that last view, then closes the pipe and reaps the process.
inline std::string CommandLineWhileRunning(const std::string& name, const std::vector<std::string>& args,
                                           const std::string& secret) {
    const std::string program = Program(name);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    ChildDescriptors fds;
    fds.Dup(pipe_fds[0], 0).Open(1, "/dev/null", O_WRONLY).Open(2, "/dev/null", O_WRONLY);
    const pid_t pid = Start(program, args, fds);
    close(pipe_fds[0]);
    std::string command_line;
    for (int attempt = 0; pid > 0 && attempt < 250; ++attempt) {
        usleep(20000);
        command_line = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
        // Only the program itself counts, not the test's own image before the exec.
        if (command_line.rfind(program, 0) == 0 && command_line.find(secret) == std::string::npos) break;
    }
    close(pipe_fds[1]);
    Reap(pid, name);
    return command_line;
}

inline Run RunTool(const std::string& name, const std::vector<std::string>& args,
                   const std::string& stdin_path = "/dev/null", const std::string& stdout_path = "") {
    return RunProgram(Program(name), args, stdin_path, stdout_path);
}

using test_support::HaveCommand;
// Standard output of a shell command.
inline std::string Capture(const std::string& command) { return test_support::CommandOutput(command); }

// One row of a program's argument table. Texts may hold placeholders ({IN}, {OUT}, ...) that
// RunCases replaces; `status` is the program's result before the low 8 bits are taken.
struct ArgCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

inline std::string Expand(std::string text, const std::map<std::string, std::string>& vars) {
    for (const auto& [key, value] : vars) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Runs `program` (a path) once per row, with the placeholders of `vars` replaced, and compares
// standard output, standard error and the exit status.
inline void RunCases(const std::string& program, const std::vector<ArgCase>& cases,
                     const std::map<std::string, std::string>& vars = {}) {
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(Expand(a, vars));
        const Run run = RunProgram(program, args);
        EXPECT_EQ(run.out, Expand(c.out, vars));
        EXPECT_EQ(run.err, Expand(c.err, vars));
        EXPECT_EQ(run.status, Status(c.status));
    }
}

// A test of one program: a scratch directory, placeholders ({IN}, {OUT}, ...) standing for paths,
// and runs of the program with the placeholders replaced.
class ToolTest : public ::testing::Test {
protected:
    explicit ToolTest(std::string program) : program_(std::move(program)) {}

    tool_test::Run Run(const std::vector<std::string>& raw_args) const {
        std::vector<std::string> args;
        for (const std::string& a : raw_args) args.push_back(Expand(a, vars_));
        return RunTool(program_, args);
    }

    // Runs every row and compares standard output, standard error and the exit status.
    void RunCases(const std::vector<ArgCase>& cases) const { tool_test::RunCases(Program(program_), cases, vars_); }

    ScratchDir dir_;
    std::map<std::string, std::string> vars_;

private:
    std::string program_;
};

// --- Transport-stream utilities -------------------------------------------------------------------

constexpr std::size_t kPacketSize = 188;

using Packet = std::vector<std::uint8_t>;

inline std::vector<Packet> SplitPackets(const std::vector<std::uint8_t>& bytes) {
    std::vector<Packet> packets;
    for (std::size_t at = 0; at + kPacketSize <= bytes.size(); at += kPacketSize) {
        packets.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + kPacketSize));
    }
    return packets;
}

inline std::uint16_t Pid(const Packet& p) { return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
inline int Scrambling(const Packet& p) { return (p[3] >> 6) & 3; }
inline bool PayloadUnitStart(const Packet& p) { return (p[1] & 0x40) != 0; }

// Offset of the payload in a packet (188 when it has none).
inline std::size_t PayloadOffset(const Packet& p) {
    const int control = (p[3] >> 4) & 3;
    if ((control & 1) == 0) return kPacketSize;
    if (control == 3) return std::min<std::size_t>(kPacketSize, 5u + p[4]);
    return 4;
}

// The section that starts in a packet with payload_unit_start_indicator set (single-packet sections).
inline std::vector<std::uint8_t> SectionStartingIn(const Packet& p) {
    const std::size_t payload = PayloadOffset(p);
    if (payload >= kPacketSize) return {};
    const std::size_t start = payload + 1 + p[payload];
    if (start + 3 > kPacketSize) return {};
    const std::size_t length = static_cast<std::size_t>(((p[start + 1] & 0x0F) << 8) | p[start + 2]) + 3;
    return std::vector<std::uint8_t>(p.begin() + static_cast<long>(start),
                                     p.begin() + static_cast<long>(std::min(kPacketSize, start + length)));
}

// PMT PID of the first programme with a non-zero number in the first PAT of a stream.
inline int FirstPmtPid(const std::vector<Packet>& packets) {
    for (const Packet& p : packets) {
        if (Pid(p) != 0 || !PayloadUnitStart(p)) continue;
        const std::vector<std::uint8_t> s = SectionStartingIn(p);
        for (std::size_t at = 8; at + 4 + 4 <= s.size(); at += 4) {
            const int number = (s[at] << 8) | s[at + 1];
            if (number != 0) return ((s[at + 2] & 0x1F) << 8) | s[at + 3];
        }
    }
    return -1;
}

inline std::vector<Packet> WithoutPids(const std::vector<Packet>& packets, const std::set<int>& pids) {
    std::vector<Packet> kept;
    for (const Packet& p : packets) {
        if (pids.count(Pid(p)) == 0) kept.push_back(p);
    }
    return kept;
}

// PIDs of the packets of `b` that never occur in `a`.
inline std::set<int> NewPids(const std::vector<Packet>& a, const std::vector<Packet>& b) {
    std::set<int> seen;
    for (const Packet& p : a) seen.insert(Pid(p));
    std::set<int> added;
    for (const Packet& p : b) {
        if (seen.count(Pid(p)) == 0) added.insert(Pid(p));
    }
    return added;
}

// A clear packet of `pid` with a payload of `fill` bytes (continuity counter `cc`).
inline Packet MakePacket(std::uint16_t pid, std::uint8_t cc, std::uint8_t fill, bool unit_start = false) {
    Packet p(kPacketSize, fill);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    p[3] = static_cast<std::uint8_t>(0x10 | (cc & 0x0F));
    return p;
}

inline std::vector<std::uint8_t> Join(const std::vector<Packet>& packets) {
    std::vector<std::uint8_t> bytes;
    for (const Packet& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
    return bytes;
}

}  // namespace tool_test
