#pragma once
// Helpers the fuzz targets share: a reader over the fuzzer's bytes, memory streams, reading a
// stream to its end, an in-memory file that programs can open by name, and a silenced standard
// output.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZprMemoryStream.h"
#include "ZprObject.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// Takes settings from the front of the input; what is left is the payload.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::uint16_t Word() {
        const std::uint16_t high = Byte();
        return static_cast<std::uint16_t>(high << 8 | Byte());
    }
    Bytes Take(std::size_t count) {
        if (count > size_) count = size_;
        Bytes taken(data_, data_ + count);
        data_ += count;
        size_ -= count;
        return taken;
    }
    Bytes Rest() { return Take(size_); }
    std::size_t Left() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// An input stream over a copy of `size` bytes at `data`; null when it cannot be made.
inline ZPR_Ref<ZPR_InputStream> MemoryInput(const std::uint8_t* data, std::size_t size) {
    ZPR_Ref<ZPR_InputStream> input;
    ZPR_MemoryStream* stream = nullptr;
    if (ZPR_MemoryStream_Create(static_cast<ZPR_Size>(size), &stream) != ZPR_SUCCESS) return input;
    ZPR_OutputStream* output = nullptr;
    if (ZPR_MemoryStream_GetOutputStream(stream, &output) == ZPR_SUCCESS) {
        ZPR_Size written = 0;
        if (size == 0 || output->Write(data, static_cast<ZPR_Size>(size), &written) == ZPR_SUCCESS) {
            ZPR_MemoryStream_GetInputStream(stream, input.out());
        }
        ZPR_Release(output);
    }
    ZPR_MemoryStream_Destroy(stream);
    return input;
}

// An input stream over a copy of `bytes`; null when it cannot be made.
inline ZPR_Ref<ZPR_InputStream> MemoryInput(const Bytes& bytes) { return MemoryInput(bytes.data(), bytes.size()); }

// Reads a stream in requests of `chunk` bytes until it fails or ends; the result that ended it.
inline ZPR_Result Drain(ZPR_InputStream* stream, ZPR_Size chunk) {
    if (chunk == 0) chunk = 1;
    std::vector<std::uint8_t> buffer(chunk);
    for (int reads = 0; reads < 1000000; ++reads) {
        ZPR_Size got = 0;
        const ZPR_Result result = stream->Read(buffer.data(), chunk, &got);
        if (result != ZPR_SUCCESS) return result;
        if (got == 0) return ZPR_SUCCESS;
    }
    return ZPR_SUCCESS;
}

// A file in memory that a program can open by its name; rewritten for each input.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("qel-fuzz", 0)) {}
    ~MemoryFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the content; false when it cannot.
    bool Set(const std::uint8_t* data, std::size_t size) {
        if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
        return size == 0 || pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size);
    }
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// Sends what a program prints on standard output to /dev/null, for targets that run a program's
// own code in process.
inline void SilenceStandardOutput() {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

// Runs a program's main in process with `words` as its argument vector (the program's name first);
// what it prints on standard output goes nowhere.
inline int RunMain(int (*program_main)(int, char**), std::vector<std::string> words) {
    static const bool silenced = (SilenceStandardOutput(), true);
    (void)silenced;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return program_main(static_cast<int>(words.size()), argv.data());
}

}  // namespace fuzz
