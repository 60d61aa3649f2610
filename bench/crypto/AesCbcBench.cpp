// Times AES-128-CBC over 184-byte payloads on both AES paths: one call per payload, and encryption
// in batches of eight payloads as the encrypting stream makes them. Prints MB/s (10^6 bytes per
// second), best of several runs.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QelAesCbc.h"

namespace {

// Each 188-byte packet carries its payload from byte 4 (see the `+ 4` below), so 4 + 184 fills the
// packet exactly.
constexpr ZPR_Size kPayload = 184;
constexpr ZPR_Size kPacket = 188;
constexpr int kPackets = 8192;  // 1.5 MB of packets, about what an L2 cache holds

// Calls fn until seconds_per_run has passed, five times over, and returns the fastest rate. Only
// payload bytes count, so each call adds 8192 × 184 = 1,507,328 bytes. Because of the do-while, fn
// runs at least once even when seconds_per_run is zero or negative.
template <class Fn>
double BestMegabytesPerSecond(Fn&& fn, double seconds_per_run) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        double elapsed = 0;
        long long bytes = 0;
        do {
            fn();
            bytes += static_cast<long long>(kPackets) * kPayload;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < seconds_per_run);
        // Bytes divided by seconds, then by 10^6. For example, 3 calls in 0.4 s give 4,521,984 /
        // 0.4 / 1e6 ≈ 11.3 MB/s.
        best = std::max(best, bytes / elapsed / 1e6);
    }
    return best;
}

void Measure(const char* label, bool portable, double seconds) {
    // Selects the AES path for this whole measurement, before the ciphers are created.
    QEL_Aes_SetPortableOnly(portable);
    const ZPR_UInt8 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const ZPR_UInt8 iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    QEL_AesCbcEncrypter* encrypter = nullptr;
    QEL_AesCbcDecrypter* decrypter = nullptr;
    if (QEL_AesCbcEncrypter_Create(key, iv, &encrypter) != 0 || QEL_AesCbcDecrypter_Create(key, iv, &decrypter) != 0) {
        std::fprintf(stderr, "cannot create the ciphers\n");
        return;
    }
    std::vector<ZPR_UInt8> packets(static_cast<std::size_t>(kPackets) * kPacket);
    // A repeating byte pattern: i × 31 is truncated to 8 bits, so i = 9 gives 279 − 256 = 23.
    for (std::size_t i = 0; i < packets.size(); ++i) packets[i] = static_cast<ZPR_UInt8>(i * 31);
    const std::vector<ZPR_UInt8> original = packets;

    // Encrypts in place, with the same pointer as input and output, so each pass encrypts what the
    // previous pass left behind.
    const double enc = BestMegabytesPerSecond(
        [&] {
            for (int p = 0; p < kPackets; ++p) {
                ZPR_UInt8* payload = packets.data() + static_cast<std::size_t>(p) * kPacket + 4;
                QEL_AesCbcEncrypter_Encrypt(encrypter, payload, kPayload, payload);
            }
        },
        seconds);
    // Decryption runs over the buffer as the encryption loop left it; the result is not compared
    // with anything.
    const double dec = BestMegabytesPerSecond(
        [&] {
            for (int p = 0; p < kPackets; ++p) {
                ZPR_UInt8* payload = packets.data() + static_cast<std::size_t>(p) * kPacket + 4;
                QEL_AesCbcDecrypter_Decrypt(decrypter, payload, kPayload, payload);
            }
        },
        seconds);
    const double batched = BestMegabytesPerSecond(
        [&] {
            QEL_AesCbcMessage batch[8];
            // 8192 is a multiple of 8, so p + j never passes the last packet.
            for (int p = 0; p < kPackets; p += 8) {
                for (int j = 0; j < 8; ++j) {
                    ZPR_UInt8* payload = packets.data() + static_cast<std::size_t>(p + j) * kPacket + 4;
                    batch[j] = {payload, payload, kPayload};
                }
                QEL_AesCbcEncrypter_EncryptMessages(encrypter, batch, 8);
            }
        },
        seconds);
    std::printf("%-28s encrypt %9.1f MB/s   decrypt %9.1f MB/s   encrypt 8 at once %9.1f MB/s\n", label, enc, dec,
                batched);
    QEL_AesCbcEncrypter_Destroy(encrypter);
    QEL_AesCbcDecrypter_Destroy(decrypter);
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument each run lasts 0.4 s; text that std::atof cannot read gives 0, which
    // means one pass per run.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.4;
    // The hardware path is timed only when the processor offers it, while the portable path is
    // always timed.
    if (QEL_Aes_HardwareAvailable()) {
        Measure("qel, AES instructions", false, seconds);
    } else {
        std::printf("qel, AES instructions        (not offered by this processor)\n");
    }
    Measure("qel, portable", true, seconds);
    return 0;
}
