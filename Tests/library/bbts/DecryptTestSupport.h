#pragma once
// Shared by the decrypt-side tests: a key map with its software crypto interface, running the
// decrypting stream over bytes, small clear streams, and the comparison of a decrypted stream with
// its clear source.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "EncryptTestSupport.h"
#include "QelCryptoInterface.h"
#include "QelDecryptingInputStream.h"
#include "TestStreamBuilder.h"

namespace dec {

using enc::Key;
using tsb::Bytes;

constexpr ZPR_UInt16 kPmtPid = 0x1000;
constexpr ZPR_UInt16 kVideoPid = 0x100;
constexpr ZPR_UInt16 kAudioPid = 0x101;

// A key map and the software crypto interface over it.
class Keys {
public:
    Keys() : Keys({{enc::kContentId, enc::kDrmKey}}) {}
    explicit Keys(const std::vector<std::pair<std::string, Key>>& entries) {
        EXPECT_EQ(QEL_KeyMap_Create(&map_), 0);
        for (const auto& [id, key] : entries) Set(id, key);
        const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map_);
        EXPECT_EQ(QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto_), 0);
    }
    ~Keys() {
        QEL_SoftwareCryptoInterface_Destroy(crypto_);
        QEL_KeyMap_Destroy(map_);
    }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    void Set(const std::string& id, const Key& key) { EXPECT_EQ(QEL_KeyMap_SetKey(map_, id.c_str(), key.data()), 0); }
    QEL_CryptoInterface* crypto() const { return crypto_; }

private:
    QEL_KeyMap* map_ = nullptr;
    QEL_CryptoInterface* crypto_ = nullptr;
};

using Urls = std::array<std::string, 3>;  // rights issuer, silent rights, preview rights

struct Decrypted {
    ZPR_Result created = 0;
    ZPR_Result end = 0;  // result of the Read that ended the reading
    Bytes bytes;
    std::vector<Urls> urls;
};

inline void RecordUrls(void* user_data, const QEL_RightsUrls* urls) {
    const auto text = [](ZPR_String s) { return std::string(s != nullptr ? s : ""); };
    static_cast<Decrypted*>(user_data)->urls.push_back(
        {text(urls->rights_issuer_url), text(urls->silent_rights_url), text(urls->preview_rights_url)});
}

inline Decrypted Decrypt(const Bytes& input, const Keys& keys, bool with_callback = false, ZPR_Size chunk = 4096) {
    Decrypted d;
    tsb::Source source(input);
    const QEL_RightsUrlCallback callback{&d, RecordUrls};
    ZPR_Ref<ZPR_InputStream> stream;
    d.created = QEL_BbtsDecryptingInputStream_Create(source.get(), *keys.crypto(), with_callback ? &callback : nullptr,
                                                     stream.out());
    if (d.created == 0) d.bytes = tsb::ReadAll(stream.get(), chunk, &d.end);
    return d;
}

// A clear stream of `groups` times PAT, PMT (video 0x100 carrying the PCR, audio 0x101) and
// `per_group` elementary-stream packets, video and audio in turn, the first video packet of a
// group with PUSI and a PCR. Packets come one per entry.
inline std::vector<Bytes> ClearPackets(int groups, int per_group, const tsb::Bytes& program_info = {}) {
    std::vector<Bytes> packets;
    std::uint8_t pat_cc = 0, pmt_cc = 0, video_cc = 0, audio_cc = 0;
    const Bytes pat = tsb::PatSection({{1, kPmtPid}});
    const Bytes pmt = tsb::PmtSection(1, kVideoPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}}, program_info);
    for (int g = 0; g < groups; ++g) {
        for (const Bytes& p : tsb::Packetize(0, pat, &pat_cc)) packets.push_back(p);
        for (const Bytes& p : tsb::Packetize(kPmtPid, pmt, &pmt_cc)) packets.push_back(p);
        for (int i = 0; i < per_group; ++i) {
            const bool video = i % 2 == 0;
            tsb::EsOptions o;
            o.pusi = i == 0;
            if (i == 0) o.pcr_base = static_cast<std::uint64_t>(g) * 67500;  // 0.75 s apart
            o.seed = static_cast<std::uint8_t>(g * 31 + i * 7);
            packets.push_back(tsb::EsPacket(video ? kVideoPid : kAudioPid, video ? video_cc++ : audio_cc++, o));
        }
    }
    return packets;
}

// The decrypted stream must hold the source packet for packet. PAT and PMT packets of `psi_pids`
// are written again by the stream, with transport_priority set and its own continuity counters:
// they are compared without those two fields.
// With `any_psi_version`, the version_number and CRC_32 of a section that fits its packet are
// not compared either (a protected stream gives a PMT a new version when it changes it).
inline void ExpectSameAsSource(const Bytes& source_bytes, const Bytes& decrypted_bytes,
                               const std::vector<ZPR_UInt16>& psi_pids = {0, kPmtPid}, bool any_psi_version = false) {
    const auto source = tsb::Split(source_bytes);
    const auto decrypted = tsb::Split(decrypted_bytes);
    ASSERT_EQ(decrypted_bytes.size() % tsb::kPacketSize, 0u);
    ASSERT_EQ(decrypted.size(), source.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < source.size() && mismatches < 5; ++i) {
        Bytes expected = source[i].bytes;
        Bytes actual = decrypted[i].bytes;
        if (std::find(psi_pids.begin(), psi_pids.end(), source[i].pid()) != psi_pids.end()) {
            for (Bytes* b : {&expected, &actual}) {
                (*b)[1] &= 0xDF;
                (*b)[3] &= 0xF0;
                const std::size_t end = 8 + ((((*b)[6] & 0x0F) << 8) | (*b)[7]);
                if (any_psi_version && ((*b)[1] & 0x40) != 0 && (*b)[4] == 0 && end <= tsb::kPacketSize) {
                    (*b)[10] &= 0xC1;
                    std::fill(b->begin() + static_cast<long>(end) - 4, b->begin() + static_cast<long>(end), 0);
                }
            }
        }
        if (actual != expected) {
            std::size_t at = 0;
            while (actual[at] == expected[at]) ++at;
            ADD_FAILURE() << "packet " << i << " (PID 0x" << std::hex << source[i].pid() << ") differs at byte "
                          << std::dec << at << ": " << int(actual[at]) << " for " << int(expected[at]);
            ++mismatches;
        }
    }
}

inline std::size_t CountScrambled(const Bytes& bytes) {
    std::size_t n = 0;
    for (const tsb::Packet& p : tsb::Split(bytes)) n += p.tsc() != 0 ? 1 : 0;
    return n;
}

// PIDs of a stream that the clear source does not have (the KSM PID, for instance).
inline std::vector<ZPR_UInt16> AddedPids(const Bytes& source, const Bytes& output) {
    std::vector<bool> seen(8192, false);
    for (const tsb::Packet& p : tsb::Split(source)) seen[p.pid()] = true;
    std::vector<ZPR_UInt16> added;
    for (const tsb::Packet& p : tsb::Split(output)) {
        if (!seen[p.pid()]) {
            seen[p.pid()] = true;
            added.push_back(p.pid());
        }
    }
    return added;
}

}  // namespace dec
