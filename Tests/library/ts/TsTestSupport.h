#pragma once
// Shared helpers of the transport-stream tests: test data, hand-made packets, a source stream
// with short reads, and running the third-party tools used as oracles.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QelTsPacket.h"
#include "TestSupport.h"
#include "ZprObject.h"

namespace ts_test {

using Bytes = std::vector<ZPR_UInt8>;

inline std::string DataPath(const std::string& name) { return std::string(QEL_TEST_DATA_DIR) + "/" + name; }

inline Bytes LoadData(const std::string& name) { return test_support::ReadFileBytes(DataPath(name)); }

inline const std::array<const char*, 4> kFixtures = {"a_h264_aac.ts", "b_mpeg2_mp2.ts", "c_two_programs.ts",
                                                     "d_hevc_dovi.ts"};

using test_support::Hex;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 188-byte packet: header, then `body` (adaptation field and/or payload), then `fill` bytes.
inline Bytes MakePacket(ZPR_UInt16 pid, bool unit_start, ZPR_UInt8 afc, ZPR_UInt8 cc, const Bytes& body,
                        ZPR_UInt8 fill = 0xFF, bool error = false) {
    Bytes packet(QEL_MPEG2_TS_PACKET_SIZE, fill);
    packet[0] = 0x47;
    packet[1] = static_cast<ZPR_UInt8>((error ? 0x80 : 0) | (unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    packet[2] = static_cast<ZPR_UInt8>(pid);
    packet[3] = static_cast<ZPR_UInt8>((afc << 4) | (cc & 0x0F));
    std::copy(body.begin(), body.begin() + std::min<std::size_t>(body.size(), 184), packet.begin() + 4);
    return packet;
}

// Source stream for the packet reader: at most `chunk` bytes per Read, counting the Reads; at the
// end -10500, or success with 0 bytes when asked to.
class ChunkedSource final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    ChunkedSource(Bytes data, ZPR_Size chunk) : data_(std::move(data)), chunk_(chunk) {}

    ZPR_Result Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) override {
        ++reads;
        *bytes_read = 0;
        if (position_ >= data_.size()) return zero_read_at_end ? ZPR_SUCCESS : end_result;
        const std::size_t n = std::min<std::size_t>({bytes_to_read, chunk_, data_.size() - position_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), n, static_cast<ZPR_UInt8*>(buffer));
        position_ += n;
        *bytes_read = static_cast<ZPR_Size>(n);
        return ZPR_SUCCESS;
    }
    ZPR_Result Seek(ZPR_UInt64 position) override {
        if (!seekable || position > data_.size()) return ZPR_FAILURE;
        position_ = position;
        return ZPR_SUCCESS;
    }
    ZPR_Result Tell(ZPR_UInt64* position) override {
        *position = position_;
        return ZPR_SUCCESS;
    }
    ZPR_Result GetSize(ZPR_UInt64* size) override {
        *size = data_.size();
        return ZPR_SUCCESS;
    }
    ZPR_Result GetAvailable(ZPR_UInt64* available) override {
        *available = data_.size() - position_;
        return ZPR_SUCCESS;
    }

    ZPR_UInt64 Position() const { return position_; }

    int reads = 0;
    bool zero_read_at_end = false;
    bool seekable = true;
    ZPR_Result end_result = ZPR_ERROR_END_OF_STREAM;

private:
    Bytes data_;
    ZPR_Size chunk_;
    ZPR_UInt64 position_ = 0;
};

inline bool HaveTool(const char* name) { return test_support::HaveCommand(name); }

// Standard output of a shell command (its standard error is dropped).
inline std::string RunCommand(const std::string& command) {
    return test_support::CommandOutput(command + " 2>/dev/null");
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace ts_test
