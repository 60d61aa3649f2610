// The encrypting stream over arbitrary bytes, with options the input picks: crypto period, fixed
// or drawn IV, skipped unit starts, single key layer, rights URLs and access criteria, a DRM reset
// half way, and the size of the read requests.

#include "FuzzKeys.h"
#include "FuzzSupport.h"
#include "QelEncryptingInputStream.h"
#include "QelMarlinCaDescriptor.h"
#include "QelStreamFilter.h"

// Takes a flags byte, crypto period, read size and access criteria from the front of the input,
// then encrypts the rest through the encrypting stream. It reads until a read fails or returns
// nothing, and may reset the DRM once along the way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t flags = input.Byte();
    // The period is always 1 to 120: byte 0 gives 1, byte 255 gives 16.
    const ZPR_UInt32 crypto_period = 1 + input.Byte() % 120;
    // Never zero: a short input makes Word return 0, which gives requests of 1 byte.
    const ZPR_Size chunk = 1 + input.Word() % 8192;
    // Takes up to 15 bytes, or fewer if the input runs out; none means no criteria are passed.
    const fuzz::Bytes criteria = input.Take(input.Byte() % 16);
    ZPR_Ref<ZPR_InputStream> source = fuzz::MemoryInput(input.Rest());
    if (!source) return 0;

    static constexpr std::uint8_t kIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const bool urls = (flags & 0x08) != 0;
    ZPR_Ref<ZPR_InputStream> stream;
    // Flag bits: 0x40 picks the other content id, 0x08 sets both URLs, 0x10 the preview URL, and
    // 0x02 and 0x04 the two integer options.
    const ZPR_Result created = QEL_BbtsEncryptingInputStream_Create(
        source.get(), (flags & 0x40) != 0 ? "cid:marlin#Sdemo.service@0000002b" : fuzz::kContentId, fuzz::kDrmKey,
        (flags & 0x01) != 0 ? kIv : nullptr, QEL_TRAFFIC_PROTECTION_BBTS_2_0, crypto_period, urls ? "http://ri.example/" : nullptr,
        urls ? "http://silent.example/" : nullptr, (flags & 0x10) != 0 ? "http://preview.example/" : nullptr,
        (flags & 0x02) != 0 ? 1 : 0, (flags & 0x04) != 0 ? 1 : 0, criteria.empty() ? nullptr : criteria.data(),
        static_cast<ZPR_Size>(criteria.size()), stream.out());
    if (created != ZPR_SUCCESS) return 0;

    std::vector<std::uint8_t> buffer(chunk);
    // The cap of a million reads bounds the run even if the stream never ends.
    for (int reads = 0; reads < 1000000; ++reads) {
        ZPR_Size got = 0;
        if (stream->Read(buffer.data(), chunk, &got) != ZPR_SUCCESS || got == 0) break;
        // Runs only after the third read that returned bytes.
        if (reads == 2 && (flags & 0x20) != 0) {
            static constexpr std::uint8_t kNextKey[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                                          0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
            // Without criteria, QEL_ACCESS_CRITERIA_REMOVE goes where the size would be.
            QEL_DrmResetter_ResetDrmEx(stream.get(), "cid:marlin#Pnext@0000002c", kNextKey,
                                       criteria.empty() ? nullptr : criteria.data(),
                                       criteria.empty() ? QEL_ACCESS_CRITERIA_REMOVE
                                                        : static_cast<ZPR_Size>(criteria.size()));
        }
    }
    return 0;
}
