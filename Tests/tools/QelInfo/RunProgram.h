/*
 * Helpers for tests that launch built programs and handle file and hex data. RunProgram spawns the
 * program into a fresh temporary directory, with standard input from /dev/null and standard output
 * and standard error written to files there. It waits for the program to end, reads both files
 * into a RunResult and then removes the files and the directory. A failed start or an end by a
 * signal is reported as a non-fatal gtest failure. Small helpers read, write and test for files
 * and convert bytes to and from lowercase hex.
 */
#pragma once
// Runs a built program as a child process and collects its exit status and both output streams;
// shared by the tests of the inspection and ECM programs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Passed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace qel_test {

struct RunResult {
    // Stays -1 when the program cannot start or ends by a signal.
    int status = -1;  // exit status as the shell sees it (low 8 bits of main's result)
    std::string out;
    std::string err;
};

inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    const std::string text = ReadFileText(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A fresh directory for one test's files.
inline std::string MakeTempDir() {
    std::string pattern = ::testing::TempDir() + "qel_tool_XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable buffer ending in a null byte; on
    // failure an empty string is returned.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* dir = ::mkdtemp(buffer.data());
    return dir != nullptr ? std::string(dir) : std::string();
}

inline std::string ProgramPath(const std::string& program) { return std::string(QEL_BIN_DIR) + "/" + program; }

// Runs `program` (a name in the build's program directory, or an absolute path) with `args`.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    RunResult result;
    // A name without a slash is looked up in QEL_BIN_DIR, so "QelInfo" becomes QEL_BIN_DIR +
    // "/QelInfo"; any path holding a slash, relative ones too, is used as given.
    const std::string path = program.find('/') == std::string::npos ? ProgramPath(program) : program;
    const std::string dir = MakeTempDir();
    const std::string out_path = dir + "/stdout";
    const std::string err_path = dir + "/stderr";

    std::vector<std::string> words;
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must outlive the spawn call.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << path;
        return result;
    }
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else {
        ADD_FAILURE() << path << " ended by signal " << WTERMSIG(wait_status);
    }
    // Both files are read only after the child has been reaped, so all its output is in them.
    result.out = ReadFileText(out_path);
    result.err = ReadFileText(err_path);
    ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());
    ::rmdir(dir.c_str());
    return result;
}

// Low 8 bits of a negative result, as the exit status shows it.
constexpr int StatusOf(std::int32_t result) { return static_cast<int>(static_cast<std::uint32_t>(result) & 0xFF); }

inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    // The test i + 1 < size ignores an odd trailing digit, so "abc" gives {0xab}; std::stoi throws
    // on a pair that is not hex.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        // The high nibble comes first, so 0x3c becomes "3c".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

}  // namespace qel_test
