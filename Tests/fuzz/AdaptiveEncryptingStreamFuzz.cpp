// The adaptive-aware encrypting stream over arbitrary bytes, with rotation points, KSM PID, key
// lifetime and read size taken from the input.

#include "FuzzKeys.h"
#include "FuzzSupport.h"
#include "QelAdaptiveAwareEncryptingInputStream.h"
#include "QelMarlinCaDescriptor.h"
#include "QelRotationPointArray.h"

// Every value is read from the input in a fixed order before the rest becomes the stream, so the
// same input always drives the same run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t flags = input.Byte();
    // The lifetime falls in 2 to 120; a byte of 0 gives 2.
    const ZPR_UInt32 lifetime = 2 + input.Byte() % 119;
    // Keeps the KSM PID within 16 to 8190; for example, a word of 8175 gives 16.
    const auto ksm_pid = static_cast<ZPR_UInt16>(16 + input.Word() % (8190 - 16 + 1));
    const ZPR_Size chunk = 1 + input.Word() % 8192;
    const fuzz::Bytes seed = input.Take(1 + input.Byte() % 32);
    const int point_count = input.Byte() % 16;
    QEL_RotationPointArray* points = nullptr;
    // Without an array, the input is not used.
    if (QEL_RotationPointArray_Create(0, &points) != ZPR_SUCCESS) return 0;
    for (int i = 0; i < point_count; ++i) QEL_RotationPointArray_Append(points, input.Word());
    ZPR_Ref<ZPR_InputStream> source = fuzz::MemoryInput(input.Rest());

    static constexpr std::uint8_t kIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static constexpr std::uint8_t kCriteria[] = {0, 1, 1, 2, 0xab, 0xcd};
    // In the flags, 0x01 passes the IV, 0x02 the two URLs and 0x04 the access criteria, and flags
    // >> 4 goes in as a value from 0 to 15.
    const bool urls = (flags & 0x02) != 0;
    ZPR_Ref<ZPR_InputStream> stream;
    // A null source skips creation, and the cleanup below runs either way.
    if (source && QEL_AdaptiveAwareEncryptingInputStream_Create(
                      source.get(), fuzz::kContentId, fuzz::kDrmKey, (flags & 0x01) != 0 ? kIv : nullptr,
                      QEL_TRAFFIC_PROTECTION_BBTS_2_0, lifetime, seed.data(), static_cast<ZPR_Size>(seed.size()),
                      flags >> 4, points, ksm_pid, urls ? "http://ri.example/" : nullptr, nullptr,
                      urls ? "http://preview.example/" : nullptr, (flags & 0x04) != 0 ? kCriteria : nullptr,
                      (flags & 0x04) != 0 ? sizeof kCriteria : 0, stream.out()) == ZPR_SUCCESS) {
        fuzz::Drain(stream.get(), chunk);
    }
    stream.Reset();
    QEL_RotationPointArray_Destroy(points);
    return 0;
}
