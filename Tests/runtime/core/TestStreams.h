#pragma once
// Small hand-made streams for exercising code that works on any stream.

#include <algorithm>
#include <cstring>
#include <vector>

#include "ZprObject.h"

// Input over fixed bytes that delivers at most `chunk` bytes per Read and cannot seek; a Read
// whose `zero_after`-th call is reached succeeds with 0 bytes (a broken stream).
class TrickleInput final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    TrickleInput(std::vector<ZPR_UInt8> bytes, ZPR_Size chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}

    ZPR_Result Read(void* buffer, ZPR_Size n, ZPR_Size* read) override {
        if (read) *read = 0;
        ++calls;
        if (zero_after != 0 && calls >= zero_after) return ZPR_SUCCESS;
        if (fail_with != 0) return fail_with;
        if (position_ >= bytes_.size()) return ZPR_ERROR_END_OF_STREAM;
        const ZPR_Size count = static_cast<ZPR_Size>(std::min<std::size_t>({n, chunk_, bytes_.size() - position_}));
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        if (read) *read = count;
        return ZPR_SUCCESS;
    }
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64* p) override {
        if (p) *p = position_;
        return ZPR_SUCCESS;
    }
    ZPR_Result GetSize(ZPR_UInt64*) override { return ZPR_FAILURE; }
    ZPR_Result GetAvailable(ZPR_UInt64* available) override {
        if (claimed_available == 0) return ZPR_FAILURE;
        *available = claimed_available;
        return ZPR_SUCCESS;
    }

    ZPR_UInt64 claimed_available = 0;  // 0: the stream cannot tell
    int calls = 0;
    int zero_after = 0;
    ZPR_Result fail_with = 0;

private:
    std::vector<ZPR_UInt8> bytes_;
    std::size_t position_ = 0;
    ZPR_Size chunk_;
};

// Output that accepts at most `chunk` bytes per Write into a vector.
class TrickleOutput final : public ZPR_RefCountedObject<ZPR_OutputStream, ZPR_RefCounted> {
public:
    explicit TrickleOutput(ZPR_Size chunk) : chunk_(chunk) {}
    ZPR_Result Write(const void* buffer, ZPR_Size n, ZPR_Size* written) override {
        if (written) *written = 0;
        if (fail_with != 0) return fail_with;
        const ZPR_Size count = std::min(n, chunk_);
        const auto* p = static_cast<const ZPR_UInt8*>(buffer);
        bytes.insert(bytes.end(), p, p + count);
        if (written) *written = count;
        return ZPR_SUCCESS;
    }
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64* p) override {
        if (p) *p = bytes.size();
        return ZPR_SUCCESS;
    }
    ZPR_Result Flush() override { return ZPR_SUCCESS; }

    std::vector<ZPR_UInt8> bytes;
    ZPR_Result fail_with = 0;

private:
    ZPR_Size chunk_;
};
