#pragma once
// The content id and DRM key the seed streams of the fuzz corpora were protected with, so that
// their key stream messages verify and mutated inputs reach the payload decryption.

#include <cstdint>

namespace fuzz {

inline constexpr char kContentId[] = "cid:marlin#Pdemo.programme@0000002a";
inline constexpr std::uint8_t kDrmKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

}  // namespace fuzz
