#pragma once
// Helpers shared by the crypto tests: hex text, deterministic random bytes and the two AES paths.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "QelAes.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(std::string_view text) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : text) {
        const int v = nibble(c);
        if (v < 0) continue;  // spaces between groups
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes RandomBytes(std::mt19937& rng, std::size_t size) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Runs a test once per AES implementation; the hardware run skips on processors without the
// AES instructions.
class AesPathTest : public ::testing::TestWithParam<ZPR_UInt32> {
protected:
    void SetUp() override {
        if (GetParam() == QEL_AES_IMPLEMENTATION_AESNI && !QEL_Aes_HardwareAvailable()) {
            GTEST_SKIP() << "this processor has no AES instructions";
        }
        QEL_Aes_SetPortableOnly(GetParam() == QEL_AES_IMPLEMENTATION_PORTABLE);
    }
    void TearDown() override { QEL_Aes_SetPortableOnly(false); }
};

inline std::string AesPathName(const ::testing::TestParamInfo<ZPR_UInt32>& info) {
    return info.param == QEL_AES_IMPLEMENTATION_AESNI ? "AesInstructions" : "Portable";
}

#define QEL_INSTANTIATE_AES_PATHS(Suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(Paths, Suite,                                                            \
                             ::testing::Values(QEL_AES_IMPLEMENTATION_PORTABLE, QEL_AES_IMPLEMENTATION_AESNI), \
                             AesPathName)
