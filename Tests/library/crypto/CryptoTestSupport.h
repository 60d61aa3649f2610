#pragma once
// Helpers shared by the crypto tests: hex text, deterministic random bytes and the two AES paths.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "QelAes.h"
#include "TestSupport.h"

using Bytes = std::vector<std::uint8_t>;

using test_support::Hex;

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
