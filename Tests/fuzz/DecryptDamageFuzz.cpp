// Differential target for the decrypting side, with the source as its oracle. A clear clip of
// 3.3 s (PAT and PMT every 100 ms, video on 0x100 with a PCR and a PES start every 40 ms, audio on
// 0x101 with a PES start every 24 ms, every payload different) is protected once by the buffer
// encrypter with one-second crypto periods: three key changes. The input draws damage on it
// (whole packets cut anywhere, stretches replayed or swapped, single packets lost, one bit flipped
// in a header, a PCR, a KSM or a payload), and the damaged stream is decrypted twice: by the
// decrypting stream over a memory stream read in one go, and by the buffer decrypter fed in pieces
// of sizes the input draws, then an empty buffer for the end of the input. Each output is judged
// against the clear packet every damaged packet came from:
//  - wrong: a clear packet out on a programme PID (PAT, PMT, video, audio) that is no source packet
//    of the damaged input in its order. Media and tables are judged apart (each in its own order),
//    a replayed packet may come out again, and a damaged packet may be missing or may come out as
//    its source packet with the same damage: a flip in the header (but for the scrambling and
//    adaptation_field_control bits) or in the PCR stays as it is; a flip in a scrambled payload
//    may garble the rest of the payload from the 16-byte block it lies in; a flip of the scrambling
//    or adaptation_field_control bits leaves any packet of its PID and counter, and a flip in a
//    table any packet of its PID. Tables are compared without their continuity counters (the
//    decrypting side writes its own), and as the clean clip's decryption gives them; before the
//    first intact PAT they are treated as damaged. A packet a flip moved onto another PID may pass
//    there as it is;
//  - scrambled: a packet with a payload and scrambling_control other than 0 out on the video or
//    audio PID, when its first copy in the damaged input follows the first intact PAT, PMT and KSM;
//  - lost: an undamaged packet of the damaged input that does not come out, unless one of these
//    lets a correct decrypter lose it:
//      - it lies before the first intact KSM that follows the first intact PAT and PMT;
//      - its key is not held: neither of the last two intact KSMs before it offers its period.
//        Periods are counted by the parity changes of the protected stream; a KSM offers the
//        period of the media packets that follow it in the protected clip (the one just before a
//        key change already carries the next period's keys) and the one after. No more: a key
//        taken for held when no KSM offered it would ask a correct decrypting side for packets it
//        cannot decrypt. Two KSMs, so that one stale copy costs nothing;
//      - it lies in [s, e) around a break (the first packet of a cut's far side, of a stretch
//        replayed or swapped, and the packet after such a stretch): s is the last PES start
//        before the break that decrypts (an undamaged scrambled start on the video or audio PID,
//        after the keys, whose key is held), e the first such start from the break on.
//    Single packets lost or damaged (a PCR, a KSM, a PES start included) are no break: they cost
//    no other packet. PAT, PMT and media that the protected clip left clear are never excused
//    after the keys: only damaged ones may be missing.
//  - the two outputs differ: the output is the same for any read size.
// A run that finds any of these aborts; DECRYPT_DAMAGE_CHECKS (wrong, scrambled, differ, lost)
// limits the faults that do. With DECRYPT_DAMAGE_REPORT set it prints the counts of each run
// instead (and the totals when the process ends), for measuring a decrypting side over many runs:
// DECRYPT_DAMAGE_REPORT=1 build-san/fuzz/DecryptDamage -runs=5000 -seed=1 <dir>.
// DECRYPT_DAMAGE_VERBOSE also names the damage drawn and the first fault of each kind;
// DECRYPT_DAMAGE_CLIP lists the protected clip's KSMs and key changes; DECRYPT_DAMAGE_WRITE=<file>
// writes the damaged stream there (to feed QelDecrypt or QelUdpProcessor with it, under the key of
// Tests/fuzz/FuzzKeys.h).

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "FuzzKeys.h"
#include "FuzzSupport.h"
#include "QelBufferCrypter.h"
#include "QelCryptoInterface.h"
#include "QelDecryptingInputStream.h"
#include "QelMarlinCaDescriptor.h"
#include "QelRandom.h"
#include "ZprDataBuffer.h"

namespace {

constexpr std::size_t kPacket = 188;
using Packet = std::array<std::uint8_t, kPacket>;
constexpr std::uint16_t kPmtPid = 0x1000;
constexpr std::uint16_t kVideoPid = 0x100;
constexpr std::uint16_t kAudioPid = 0x101;
constexpr std::uint32_t kRate = 500;  // packets per second
constexpr double kSeconds = 3.3;

std::uint16_t Pid(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]); }
int Scrambling(const std::uint8_t* p) { return p[3] >> 6; }
bool HasPayload(const std::uint8_t* p) { return (p[3] & 0x10) != 0; }
bool UnitStart(const std::uint8_t* p) { return (p[1] & 0x40) != 0; }
bool HasPcr(const std::uint8_t* p) { return (p[3] & 0x20) != 0 && p[4] >= 7 && (p[5] & 0x10) != 0; }
std::size_t PayloadOffset(const std::uint8_t* p) {
    return (p[3] & 0x20) != 0 ? std::min<std::size_t>(kPacket, 5u + p[4]) : 4;
}
bool IsMediaPid(std::uint16_t pid) { return pid == kVideoPid || pid == kAudioPid; }
bool IsTablePid(std::uint16_t pid) { return pid == 0 || pid == kPmtPid; }

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

Packet SectionPacket(std::uint16_t pid, std::uint8_t cc, std::vector<std::uint8_t> section) {
    section[1] = static_cast<std::uint8_t>(0xB0 | ((section.size() + 1) >> 8));
    section[2] = static_cast<std::uint8_t>(section.size() + 1);  // with the CRC, less the 3 bytes before
    const std::uint32_t crc = Crc32(section.data(), section.size());
    for (int i = 3; i >= 0; --i) section.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    Packet p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>(0x40 | pid >> 8);
    p[2] = static_cast<std::uint8_t>(pid);
    p[3] = static_cast<std::uint8_t>(0x10 | (cc & 0x0F));
    p[4] = 0;
    std::memcpy(p.data() + 5, section.data(), section.size());
    return p;
}

// The clear clip, as a broadcast multiplexer writes one.
std::vector<Packet> MakeClip() {
    const std::vector<std::uint8_t> pat = {0x00, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                                           static_cast<std::uint8_t>(0xE0 | kPmtPid >> 8),
                                           static_cast<std::uint8_t>(kPmtPid & 0xFF)};
    const std::vector<std::uint8_t> pmt = {0x02, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
                                           0x02, 0xE1, 0x00, 0xF0, 0x00, 0x04, 0xE1, 0x01, 0xF0, 0x00};
    const auto total = static_cast<std::uint64_t>(kSeconds * kRate);
    std::uint8_t cc[3] = {0, 0, 0};  // tables, video, audio
    std::uint8_t pmt_cc = 0;
    std::vector<Packet> packets;
    std::uint64_t next_tables = 0, next_pcr = 0, next_video = 0, next_audio = 0, audio_credit = 0;
    const auto clock = [](std::uint64_t i) { return 90000 + i * 90000 / kRate; };
    while (packets.size() < total) {
        const std::uint64_t i = packets.size();
        const std::uint64_t ms = i * 1000 / kRate;
        if (ms >= next_tables) {
            next_tables += 100;
            packets.push_back(SectionPacket(0, cc[0]++, pat));
            packets.push_back(SectionPacket(kPmtPid, pmt_cc++, pmt));
            continue;
        }
        audio_credit += 133;  // about 200 kbit/s of audio
        const bool audio = audio_credit >= kRate;
        if (audio) audio_credit -= kRate;
        const std::uint16_t pid = audio ? kAudioPid : kVideoPid;
        Packet p;
        p[0] = 0x47;
        std::uint64_t& next_pes = audio ? next_audio : next_video;
        const bool start = ms >= next_pes;
        if (start) next_pes += audio ? 24 : 40;
        p[1] = static_cast<std::uint8_t>((start ? 0x40 : 0) | pid >> 8);
        p[2] = static_cast<std::uint8_t>(pid);
        p[3] = static_cast<std::uint8_t>(0x10 | (cc[audio ? 2 : 1]++ & 0x0F));
        std::size_t payload = 4;
        if (!audio && ms >= next_pcr) {
            next_pcr += 40;
            const std::uint64_t base = clock(i);
            p[3] |= 0x20;
            const std::uint8_t field[8] = {7, 0x10, static_cast<std::uint8_t>(base >> 25),
                                           static_cast<std::uint8_t>(base >> 17), static_cast<std::uint8_t>(base >> 9),
                                           static_cast<std::uint8_t>(base >> 1),
                                           static_cast<std::uint8_t>((base & 1) << 7 | 0x7E), 0};
            std::memcpy(p.data() + 4, field, sizeof field);
            payload = 12;
        }
        std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + 1;
        for (std::size_t k = payload; k < kPacket; ++k) {
            state = state * 1103515245u + 12345u;
            p[k] = static_cast<std::uint8_t>(state >> 16);
        }
        if (start) {
            const std::uint64_t pts = clock(i) + 9000;
            const std::uint8_t header[14] = {0x00, 0x00, 0x01, static_cast<std::uint8_t>(audio ? 0xC0 : 0xE0),
                                             0x00, 0x00, 0x80, 0x80, 0x05,
                                             static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                                             static_cast<std::uint8_t>(pts >> 22),
                                             static_cast<std::uint8_t>(0x01 | ((pts >> 14) & 0xFE)),
                                             static_cast<std::uint8_t>(pts >> 7),
                                             static_cast<std::uint8_t>(0x01 | ((pts << 1) & 0xFE))};
            std::memcpy(p.data() + payload, header, sizeof header);
        }
        packets.push_back(p);
    }
    return packets;
}

enum class Kind : std::uint8_t { kTable, kMedia, kKsm, kOther };

// The protected clip: each packet, its kind, the clear packet it stands for (tables and media, one
// for one in order), and for media and KSMs the crypto period, counted by parity changes.
struct Clip {
    std::vector<Packet> clear;
    std::vector<Packet> packets;
    std::vector<Kind> kind;
    std::vector<std::int32_t> source;  // index into clear, or -1
    std::vector<std::int32_t> period;  // of a scrambled media packet, or that a KSM lies in
    std::uint16_t ksm_pid = 0;
};

ZPR_Result RepeatableBytes(void* state_ptr, ZPR_UInt8* buffer, ZPR_Size size) {
    auto* state = static_cast<std::uint64_t*>(state_ptr);
    for (ZPR_Size i = 0; i < size; ++i) {
        *state ^= *state << 13;
        *state ^= *state >> 7;
        *state ^= *state << 17;
        buffer[i] = static_cast<ZPR_UInt8>(*state >> 24);
    }
    return ZPR_SUCCESS;
}

fuzz::Bytes Joined(const std::vector<Packet>& packets) {
    fuzz::Bytes bytes;
    bytes.reserve(packets.size() * kPacket);
    for (const Packet& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
    return bytes;
}

std::vector<Packet> Split(const fuzz::Bytes& bytes) {
    std::vector<Packet> packets(bytes.size() / kPacket);
    for (std::size_t i = 0; i < packets.size(); ++i) std::memcpy(packets[i].data(), bytes.data() + i * kPacket, kPacket);
    return packets;
}

fuzz::Bytes CleanDecryption(const fuzz::Bytes& bytes);

[[noreturn]] void SetupFailed(const char* what) {
    std::fprintf(stderr, "DecryptDamage: %s\n", what);
    std::abort();
}

Clip Protect() {
    Clip clip;
    clip.clear = MakeClip();
    // Repeatable keys and IVs, so that a finding replays.
    std::uint64_t random_state = 0x9E3779B97F4A7C15ull;
    QEL_SetRandomBytesHookForTesting(&RepeatableBytes, &random_state);
    QEL_BbtsBufferEncrypter* encrypter = nullptr;
    if (QEL_BbtsBufferEncrypter_Create(fuzz::kContentId, fuzz::kDrmKey, nullptr, QEL_TRAFFIC_PROTECTION_BBTS_2_0, 1,
                                       nullptr, nullptr, nullptr, 0, 0, nullptr, 0, &encrypter) != ZPR_SUCCESS) {
        SetupFailed("no encrypter");
    }
    ZPR_DataBuffer* out = nullptr;
    ZPR_DataBuffer_Create(0, &out);
    const fuzz::Bytes clear = Joined(clip.clear);
    fuzz::Bytes protected_bytes;
    for (const bool end : {false, true}) {
        if (QEL_BbtsBufferEncrypter_EncryptBuffer(encrypter, end ? nullptr : clear.data(),
                                                  end ? 0 : static_cast<ZPR_Size>(clear.size()), out) != ZPR_SUCCESS) {
            SetupFailed("encrypting the clip failed");
        }
        const ZPR_UInt8* data = ZPR_DataBuffer_GetData(out);
        if (data != nullptr) protected_bytes.insert(protected_bytes.end(), data, data + ZPR_DataBuffer_GetDataSize(out));
    }
    ZPR_DataBuffer_Destroy(out);
    QEL_BbtsBufferEncrypter_Destroy(encrypter);
    QEL_SetRandomBytesHookForTesting(nullptr, nullptr);
    clip.packets = Split(protected_bytes);

    std::size_t next_clear = 0;
    std::int32_t period = 0;
    int parity = 0;
    for (const Packet& p : clip.packets) {
        const std::uint16_t pid = Pid(p.data());
        Kind kind = Kind::kOther;
        std::int32_t source = -1;
        if (IsTablePid(pid) || IsMediaPid(pid)) {
            if (next_clear >= clip.clear.size() || Pid(clip.clear[next_clear].data()) != pid) {
                SetupFailed("the protected clip does not hold the clear clip's packets in order");
            }
            source = static_cast<std::int32_t>(next_clear++);
            kind = IsTablePid(pid) ? Kind::kTable : Kind::kMedia;
            const int s = Scrambling(p.data());
            if (kind == Kind::kMedia && s >= 2) {
                if (parity != 0 && s != parity) ++period;
                parity = s;
            }
        } else if (UnitStart(p.data()) && p[4] == 0 && (p[5] == 0x80 || p[5] == 0x81)) {
            kind = Kind::kKsm;
            if (clip.ksm_pid == 0) clip.ksm_pid = pid;
        }
        clip.kind.push_back(kind);
        clip.source.push_back(source);
        clip.period.push_back(period);
    }
    if (next_clear != clip.clear.size() || clip.ksm_pid == 0 || period < 2) {
        SetupFailed("the protected clip is not what the target expects");
    }
    // Tables come out as the decrypting side writes them from the protected ones: the clean clip's
    // decryption gives them. Its media must be the clear clip's.
    const std::vector<Packet> clean = Split(CleanDecryption(Joined(clip.packets)));
    std::size_t k = 0;
    for (const Packet& p : clean) {
        if (!IsTablePid(Pid(p.data())) && !IsMediaPid(Pid(p.data()))) continue;
        if (k == clip.clear.size() || Pid(p.data()) != Pid(clip.clear[k].data()) ||
            (IsMediaPid(Pid(p.data())) && p != clip.clear[k])) {
            SetupFailed("the clean protected clip does not decrypt to the clear clip");
        }
        clip.clear[k++] = p;
    }
    if (k != clip.clear.size()) SetupFailed("the clean protected clip does not decrypt whole");
    if (std::getenv("DECRYPT_DAMAGE_CLIP") != nullptr) {
        for (std::size_t i = 0; i < clip.packets.size(); ++i) {
            const std::uint8_t* p = clip.packets[i].data();
            if (clip.kind[i] == Kind::kKsm || (clip.kind[i] == Kind::kMedia && i > 0 && clip.period[i] != clip.period[i - 1])) {
                std::fprintf(stderr, "%zu: %s period %d table %02x\n", i, clip.kind[i] == Kind::kKsm ? "KSM" : "key change",
                             clip.period[i], p[5]);
            }
        }
    }
    return clip;
}

const Clip& TheClip() {
    static const Clip clip = Protect();
    return clip;
}

// --- Damage ----------------------------------------------------------------------------------------

// A packet of the damaged stream: the protected packet it was, and the bit flipped in it if any.
struct Entry {
    std::int32_t at;           // index into the protected clip
    std::int16_t flip = -1;    // byte, or -1
    std::uint8_t mask = 0;
    bool break_before = false;  // the stream does not go on here from the packet before
};

struct Damaged {
    std::vector<Entry> entries;
    fuzz::Bytes bytes;
};

class Draw {
public:
    explicit Draw(std::uint32_t seed) : state_(seed | 1) {}
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    std::uint32_t state_;
};

const char* const kDamageNames[] = {"cut", "replay", "swap", "lose", "flip header", "flip PCR", "flip KSM",
                                    "flip payload"};

__attribute__((no_sanitize("coverage"))) void Damage(const Clip& clip, fuzz::Input& input, Damaged& d, bool verbose) {
    d.entries.clear();
    for (std::size_t i = 0; i < clip.packets.size(); ++i) d.entries.push_back({static_cast<std::int32_t>(i)});
    std::vector<Entry>& e = d.entries;
    const auto mark = [&](std::size_t at) {
        if (at < e.size()) e[at].break_before = true;
    };
    for (int op = 0; op < 4 && input.Left() >= 5 && e.size() > 16; ++op) {
        const std::uint8_t kind = input.Byte() % 8;
        const std::size_t a = input.Word() % e.size();
        const std::size_t length = 1 + input.Word() % 700;
        if (verbose) std::fprintf(stderr, "damage: %s at %zu length %zu\n", kDamageNames[kind], a, length);
        switch (kind) {
            case 0: {  // cut
                const std::size_t end = std::min(e.size(), a + length);
                e.erase(e.begin() + static_cast<long>(a), e.begin() + static_cast<long>(end));
                mark(a);
                break;
            }
            case 1: {  // replay [a, a + length) before packet b
                const std::size_t end = std::min(e.size(), a + length);
                const std::size_t b = input.Word() % (e.size() + 1);
                const std::vector<Entry> copy(e.begin() + static_cast<long>(a), e.begin() + static_cast<long>(end));
                e.insert(e.begin() + static_cast<long>(b), copy.begin(), copy.end());
                mark(b);
                mark(b + copy.size());
                break;
            }
            case 2: {  // swap [a, m) and [m, c)
                const std::size_t m = std::min(e.size(), a + length);
                const std::size_t c = std::min(e.size(), m + 1 + input.Word() % 700);
                std::rotate(e.begin() + static_cast<long>(a), e.begin() + static_cast<long>(m),
                            e.begin() + static_cast<long>(c));
                mark(a);
                mark(a + (c - m));
                mark(c);
                break;
            }
            case 3: {  // one packet lost: no break
                const bool was_break = e[a].break_before;
                e.erase(e.begin() + static_cast<long>(a));
                if (was_break) mark(a);
                break;
            }
            default: {  // one bit flipped
                const int bit = static_cast<int>(length % 8);
                std::size_t at = a;
                std::size_t from = 1, to = 4;
                for (std::size_t tried = 0; tried < e.size(); ++tried, at = (at + 1) % e.size()) {
                    const Packet& p = clip.packets[static_cast<std::size_t>(e[at].at)];
                    const Kind k = clip.kind[static_cast<std::size_t>(e[at].at)];
                    if (kind == 5 && HasPcr(p.data())) {
                        from = 6;
                        to = 12;
                    } else if (kind == 6 && k == Kind::kKsm) {
                        from = 5;
                        to = kPacket;
                    } else if (kind == 7 && k == Kind::kMedia && PayloadOffset(p.data()) < kPacket) {
                        from = PayloadOffset(p.data());
                        to = kPacket;
                    } else if (kind != 4) {
                        continue;
                    }
                    break;
                }
                if (e[at].flip >= 0) break;
                e[at].flip = static_cast<std::int16_t>(from + (length / 8) % (to - from));
                e[at].mask = static_cast<std::uint8_t>(1u << bit);
                if (verbose) std::fprintf(stderr, "  packet %zu byte %d mask %02x\n", at, e[at].flip, e[at].mask);
                break;
            }
        }
    }
    d.bytes.resize(e.size() * kPacket);
    for (std::size_t i = 0; i < e.size(); ++i) {
        std::uint8_t* p = d.bytes.data() + i * kPacket;
        std::memcpy(p, clip.packets[static_cast<std::size_t>(e[i].at)].data(), kPacket);
        if (e[i].flip >= 0) p[e[i].flip] ^= e[i].mask;
    }
}

// --- Decrypting ------------------------------------------------------------------------------------

struct Keys {
    Keys() {
        QEL_KeyMap_Create(&map);
        QEL_KeyMap_SetKey(map, fuzz::kContentId, fuzz::kDrmKey);
        const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map);
        QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &crypto);
    }
    ~Keys() {
        QEL_SoftwareCryptoInterface_Destroy(crypto);
        QEL_KeyMap_Destroy(map);
    }
    QEL_KeyMap* map = nullptr;
    QEL_CryptoInterface* crypto = nullptr;
};

// The decrypting stream over the damaged bytes, read with one request for all of it.
fuzz::Bytes ThroughTheStream(const fuzz::Bytes& bytes, const Keys& keys) {
    fuzz::Bytes out;
    ZPR_Ref<ZPR_InputStream> source = fuzz::MemoryInput(bytes);
    ZPR_Ref<ZPR_InputStream> stream;
    if (!source || QEL_BbtsDecryptingInputStream_Create(source.get(), *keys.crypto, nullptr, stream.out()) != ZPR_SUCCESS) {
        return out;
    }
    out.resize(bytes.size() + 64 * kPacket);
    std::size_t filled = 0;
    while (filled < out.size()) {
        ZPR_Size got = 0;
        if (stream->Read(out.data() + filled, static_cast<ZPR_Size>(out.size() - filled), &got) != ZPR_SUCCESS ||
            got == 0) {
            break;
        }
        filled += got;
    }
    out.resize(filled);
    return out;
}

fuzz::Bytes CleanDecryption(const fuzz::Bytes& bytes) {
    const Keys keys;
    return ThroughTheStream(bytes, keys);
}

// The buffer decrypter fed in pieces of sizes drawn from `seed`, then an empty buffer.
fuzz::Bytes ThroughTheBufferDecrypter(const fuzz::Bytes& bytes, const Keys& keys, std::uint32_t seed) {
    fuzz::Bytes out;
    QEL_BbtsBufferDecrypter* decrypter = nullptr;
    if (QEL_BbtsBufferDecrypter_Create(keys.crypto, &decrypter) != ZPR_SUCCESS) return out;
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_DataBuffer_Create(0, &buffer);
    Draw draw(seed);
    for (std::size_t at = 0;;) {
        std::size_t piece = 0;
        if (at < bytes.size()) {
            const std::uint32_t r = draw.Next();
            piece = std::min<std::size_t>(bytes.size() - at, (r & 3) == 0 ? 1 + r % 200 : 1 + (r >> 2) % 9000);
        }
        if (QEL_BbtsBufferDecrypter_DecryptBuffer(decrypter, piece == 0 ? nullptr : bytes.data() + at,
                                                  static_cast<ZPR_Size>(piece), buffer) != ZPR_SUCCESS) {
            break;
        }
        const ZPR_UInt8* data = ZPR_DataBuffer_GetData(buffer);
        if (data != nullptr) out.insert(out.end(), data, data + ZPR_DataBuffer_GetDataSize(buffer));
        if (piece == 0) break;
        at += piece;
    }
    ZPR_DataBuffer_Destroy(buffer);
    QEL_BbtsBufferDecrypter_Destroy(decrypter);
    return out;
}

// --- The oracle ------------------------------------------------------------------------------------

struct Counts {
    std::size_t wrong = 0;
    std::size_t scrambled = 0;
    std::size_t lost = 0;         // outside the bound
    std::size_t lost_within = 0;  // within it
    std::size_t slots = 0;        // undamaged packets that must or may come out
};

// How a damaged packet may come out.
enum class Flip : std::uint8_t { kNone, kExact, kGarbledFrom, kAnyOfItsPidAndCounter, kAnyOfItsPid };

struct Slot {
    std::size_t entry;
    Packet expected;        // the source packet, with a header or PCR flip kept
    Flip damage = Flip::kNone;
    std::size_t garbled_from = kPacket;
};

struct PacketHash {
    std::size_t operator()(const Packet& p) const {
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i < kPacket; i += 4) {
            h = (h ^ (static_cast<std::uint64_t>(p[i]) | static_cast<std::uint64_t>(p[i + 1]) << 8 |
                      static_cast<std::uint64_t>(p[i + 2]) << 16 | static_cast<std::uint64_t>(p[i + 3]) << 24)) *
                1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};

// Which slot each packet out stands for, in order: matched[k] is set for the slots that came out.
// Returns the number of packets out that stand for none.
__attribute__((no_sanitize("coverage"))) std::size_t Match(const std::vector<Slot>& slots,
                                                         const std::vector<const std::uint8_t*>& out,
                                                         const Damaged& d, std::vector<bool>& matched,
                                                         std::size_t* first_wrong, bool verbose, const char* what) {
    std::unordered_map<Packet, std::vector<std::size_t>, PacketHash> exact;
    std::vector<std::size_t> loose;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k].damage == Flip::kNone || slots[k].damage == Flip::kExact) {
            exact[slots[k].expected].push_back(k);
        } else {
            loose.push_back(k);
        }
    }
    matched.assign(slots.size(), false);
    std::size_t next = 0;
    std::size_t wrong = 0;
    Packet p;
    for (std::size_t n = 0; n < out.size(); ++n) {
        std::memcpy(p.data(), out[n], kPacket);
        std::size_t best = slots.size();
        const auto found = exact.find(p);
        if (found != exact.end()) {
            const auto it = std::lower_bound(found->second.begin(), found->second.end(), next);
            if (it != found->second.end()) best = *it;
        }
        for (auto it = std::lower_bound(loose.begin(), loose.end(), next); it != loose.end() && *it < best; ++it) {
            const Slot& s = slots[*it];
            const std::uint8_t* damaged = d.bytes.data() + s.entry * kPacket;
            const bool fits = s.damage == Flip::kGarbledFrom
                                  ? std::memcmp(p.data(), s.expected.data(), s.garbled_from) == 0
                                  : Pid(p.data()) == Pid(damaged) &&
                                        (s.damage == Flip::kAnyOfItsPid || (p[3] & 0x0F) == (damaged[3] & 0x0F));
            if (fits) {
                best = *it;
                break;
            }
        }
        if (best == slots.size()) {
            if (wrong++ == 0) {
                *first_wrong = n;
                if (verbose) {
                    std::fprintf(stderr, "%s: packet out %zu (PID 0x%x) is no source packet in order:", what, n,
                                 Pid(p.data()));
                    for (std::size_t i = 0; i < 24; ++i) std::fprintf(stderr, " %02x", p[i]);
                    if (next < slots.size()) {
                        std::fprintf(stderr, "\n  the next expected (damaged-input packet %zu):", slots[next].entry);
                        for (std::size_t i = 0; i < 24; ++i) std::fprintf(stderr, " %02x", slots[next].expected[i]);
                    }
                    std::fprintf(stderr, "\n");
                }
            }
            continue;
        }
        matched[best] = true;
        next = best + 1;
    }
    return wrong;
}

struct Oracle {
    Oracle(const Clip& clip_, const Damaged& d_, bool verbose_) : clip(clip_), d(d_), verbose(verbose_) {}

    const Clip& clip;
    const Damaged& d;
    bool verbose;

    std::vector<Slot> media, tables;
    std::vector<bool> excused;  // per entry
    std::size_t keys_from = 0;  // the first intact KSM after the first intact PAT and PMT
    std::size_t first_pat = 0;  // the first intact PAT

    const Packet& Protected(std::size_t entry) const { return clip.packets[static_cast<std::size_t>(d.entries[entry].at)]; }
    Kind KindOf(std::size_t entry) const { return clip.kind[static_cast<std::size_t>(d.entries[entry].at)]; }
    bool Intact(std::size_t entry) const { return d.entries[entry].flip < 0; }

    __attribute__((no_sanitize("coverage"))) void Prepare() {
        const std::size_t n = d.entries.size();
        // The bound's landmarks.
        bool pat = false, pmt = false;
        keys_from = n;
        first_pat = n;
        for (std::size_t i = 0; i < n && keys_from == n; ++i) {
            if (!Intact(i)) continue;
            const std::uint16_t pid = Pid(Protected(i).data());
            if (pid == 0 && !pat) first_pat = i;
            if (pid == 0) pat = true;
            if (pid == kPmtPid && pat) pmt = true;
            if (KindOf(i) == Kind::kKsm && pmt) keys_from = i;
        }
        // Whether the key of each entry is held: one of the last two intact KSMs offers its period.
        // A KSM offers the period of the packets that follow it in the protected clip (the one
        // placed before a key change carries the next period's keys) and the one after it.
        std::vector<bool> held(n, false);
        std::int32_t last = -100, before_last = -100;
        const auto offers = [](std::int32_t ksm, std::int32_t period) { return period == ksm || period == ksm + 1; };
        const auto period_after = [&](std::size_t at) {
            for (std::size_t j = at + 1; j < clip.packets.size(); ++j) {
                if (clip.kind[j] == Kind::kMedia && Scrambling(clip.packets[j].data()) >= 2) return clip.period[j];
            }
            return clip.period[at];
        };
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(d.entries[i].at);
            const std::int32_t period = clip.period[at];
            held[i] = offers(last, period) || offers(before_last, period);
            if (KindOf(i) == Kind::kKsm && Intact(i)) {
                before_last = last;
                last = period_after(at);
            }
        }
        const auto decrypting_start = [&](std::size_t i) {
            const Packet& p = Protected(i);
            return KindOf(i) == Kind::kMedia && Intact(i) && UnitStart(p.data()) && Scrambling(p.data()) >= 2 &&
                   held[i] && i >= keys_from;
        };
        excused.assign(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            excused[i] = i < keys_from || !held[i] || Scrambling(Protected(i).data()) < 2;
            // Clear media of the protected clip come out as they are: never excused after the keys.
            if (Scrambling(Protected(i).data()) < 2) excused[i] = i < keys_from;
        }
        for (std::size_t b = 0; b < n; ++b) {
            if (!d.entries[b].break_before) continue;
            std::size_t s = b;
            while (s > 0 && !decrypting_start(s - 1)) --s;
            s = s > 0 ? s - 1 : 0;
            std::size_t e = b;
            while (e < n && !decrypting_start(e)) ++e;
            std::fill(excused.begin() + static_cast<long>(s), excused.begin() + static_cast<long>(e), true);
        }
        // The slots: packets of the damaged stream that stand for a clear table or media packet.
        for (std::size_t i = 0; i < n; ++i) {
            const Kind kind = KindOf(i);
            if (kind != Kind::kMedia && kind != Kind::kTable) continue;
            const Entry& entry = d.entries[i];
            Slot slot{i, clip.clear[static_cast<std::size_t>(clip.source[static_cast<std::size_t>(entry.at)])]};
            if (entry.flip >= 0) {
                const std::size_t byte = static_cast<std::size_t>(entry.flip);
                const Packet& p = Protected(i);
                const std::size_t payload = PayloadOffset(p.data());
                if (kind == Kind::kTable) {
                    slot.damage = Flip::kAnyOfItsPid;
                } else if (byte == 3 && (entry.mask & 0xF0) != 0) {
                    slot.damage = Flip::kAnyOfItsPidAndCounter;
                } else if (byte < 4 || byte < payload) {
                    slot.damage = Flip::kExact;
                    slot.expected[byte] ^= entry.mask;
                } else if (Scrambling(p.data()) >= 2) {
                    slot.damage = Flip::kGarbledFrom;
                    slot.garbled_from = payload + (byte - payload) / 16 * 16;
                } else {
                    slot.damage = Flip::kExact;
                    slot.expected[byte] ^= entry.mask;
                }
            }
            // Before the first PAT a PMT is a packet of an unknown PID: it may pass as it is, or not.
            if (kind == Kind::kTable && i < first_pat) slot.damage = Flip::kAnyOfItsPid;
            if (kind == Kind::kTable) slot.expected[3] &= 0xF0;
            (kind == Kind::kMedia ? media : tables).push_back(slot);
        }
    }

    __attribute__((no_sanitize("coverage"))) Counts Judge(const fuzz::Bytes& out, const char* what) const {
        Counts c;
        std::vector<const std::uint8_t*> out_media, out_tables;
        // Tables are judged without their counters: the decrypting side writes its own.
        std::vector<Packet> table_bytes;
        std::unordered_map<Packet, std::size_t, PacketHash> first_copy;
        Packet p;
        for (std::size_t i = d.entries.size(); i-- > 0;) {
            std::memcpy(p.data(), d.bytes.data() + i * kPacket, kPacket);
            first_copy[p] = i;
        }
        // A packet whose PID a flip changed passes as it is when it lands on a clear PID.
        std::unordered_map<Packet, std::size_t, PacketHash> moved;
        for (std::size_t i = 0; i < d.entries.size(); ++i) {
            if (d.entries[i].flip == 1 || d.entries[i].flip == 2) {
                std::memcpy(p.data(), d.bytes.data() + i * kPacket, kPacket);
                moved[p] = i;
            }
        }
        std::size_t first_scrambled = 0;
        for (std::size_t at = 0; at + kPacket <= out.size(); at += kPacket) {
            const std::uint8_t* q = out.data() + at;
            const std::uint16_t pid = Pid(q);
            std::memcpy(p.data(), q, kPacket);
            if (Scrambling(q) == 0 && moved.count(p) != 0) continue;
            if (IsMediaPid(pid) && Scrambling(q) != 0) {
                if (!HasPayload(q)) continue;
                auto found = first_copy.find(p);
                if (found == first_copy.end()) {
                    // Passed on before the keys with its transport_error_indicator as the writer
                    // makes it: the same packet.
                    p[1] ^= 0x80;
                    found = first_copy.find(p);
                }
                if (found == first_copy.end() || found->second > keys_from) {
                    if (c.scrambled++ == 0) first_scrambled = at / kPacket;
                }
                continue;
            }
            if (IsMediaPid(pid)) out_media.push_back(q);
            if (IsTablePid(pid)) {
                table_bytes.push_back(p);
                table_bytes.back()[3] &= 0xF0;
            }
        }
        for (const Packet& t : table_bytes) out_tables.push_back(t.data());
        if (verbose && c.scrambled != 0) {
            std::fprintf(stderr, "%s: packet out %zu passed still scrambled\n", what, first_scrambled);
        }
        std::vector<bool> matched;
        std::size_t first_wrong = 0;
        c.wrong += Match(media, out_media, d, matched, &first_wrong, verbose, what);
        for (std::size_t k = 0; k < media.size(); ++k) {
            if (media[k].damage != Flip::kNone) continue;
            ++c.slots;
            if (matched[k]) continue;
            if (excused[media[k].entry]) {
                ++c.lost_within;
            } else if (c.lost++ == 0 && verbose) {
                std::fprintf(stderr, "%s: damaged-input packet %zu (PID 0x%x) lost outside the bound\n", what,
                             media[k].entry, Pid(media[k].expected.data()));
            }
        }
        c.wrong += Match(tables, out_tables, d, matched, &first_wrong, verbose, what);
        for (std::size_t k = 0; k < tables.size(); ++k) {
            if (tables[k].damage != Flip::kNone) continue;
            ++c.slots;
            if (!matched[k] && c.lost++ == 0 && verbose) {
                std::fprintf(stderr, "%s: damaged-input table packet %zu lost\n", what, tables[k].entry);
            }
        }
        return c;
    }
};

struct Totals {
    std::size_t runs = 0, with_wrong = 0, with_scrambled = 0, with_lost = 0, differing = 0;
    std::size_t wrong = 0, scrambled = 0, lost = 0;
    ~Totals() {
        if (runs == 0) return;
        std::fprintf(stderr,
                     "DecryptDamage totals: %zu runs; %zu with wrong packets (%zu packets), %zu with scrambled "
                     "packets out (%zu), %zu with packets lost outside the bound (%zu), %zu where the two ways of "
                     "reading differ\n",
                     runs, with_wrong, wrong, with_scrambled, scrambled, with_lost, lost, differing);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool report = std::getenv("DECRYPT_DAMAGE_REPORT") != nullptr;
    static const bool verbose = std::getenv("DECRYPT_DAMAGE_VERBOSE") != nullptr;
    static Totals totals;
    static const Keys keys;
    const Clip& clip = TheClip();
    fuzz::Input input(data, size);
    const std::uint32_t piece_seed = static_cast<std::uint32_t>(input.Word()) << 16 | input.Word();
    static Damaged damaged;
    Damage(clip, input, damaged, verbose);
    if (const char* path = std::getenv("DECRYPT_DAMAGE_WRITE")) {
        if (std::FILE* file = std::fopen(path, "wb")) {
            std::fwrite(damaged.bytes.data(), 1, damaged.bytes.size(), file);
            std::fclose(file);
        }
    }

    const fuzz::Bytes whole = ThroughTheStream(damaged.bytes, keys);
    const fuzz::Bytes pieces = ThroughTheBufferDecrypter(damaged.bytes, keys, piece_seed);

    Oracle oracle(clip, damaged, verbose);
    oracle.Prepare();
    const Counts stream = oracle.Judge(whole, "stream");
    const Counts buffers = oracle.Judge(pieces, "buffers");
    const bool differ = whole != pieces;
    if (report) {
        ++totals.runs;
        totals.with_wrong += stream.wrong + buffers.wrong != 0 ? 1 : 0;
        totals.with_scrambled += stream.scrambled + buffers.scrambled != 0 ? 1 : 0;
        totals.with_lost += stream.lost + buffers.lost != 0 ? 1 : 0;
        totals.differing += differ ? 1 : 0;
        totals.wrong += stream.wrong + buffers.wrong;
        totals.scrambled += stream.scrambled + buffers.scrambled;
        totals.lost += stream.lost + buffers.lost;
        std::fprintf(stderr,
                     "run %zu: stream: %zu wrong, %zu scrambled out, %zu lost outside the bound (%zu within, of %zu); "
                     "buffers: %zu wrong, %zu scrambled out, %zu lost outside the bound (%zu within); %s\n",
                     totals.runs, stream.wrong, stream.scrambled, stream.lost, stream.lost_within, stream.slots,
                     buffers.wrong, buffers.scrambled, buffers.lost, buffers.lost_within,
                     differ ? "the outputs differ" : "same output");
        return 0;
    }
    static const char* const checks = std::getenv("DECRYPT_DAMAGE_CHECKS");
    const auto fail = [](bool fault, const char* check, const char* what) {
        if (!fault || (checks != nullptr && std::strstr(checks, check) == nullptr)) return;
        std::fprintf(stderr, "DecryptDamage: %s\n", what);
        std::abort();
    };
    fail(stream.wrong + buffers.wrong != 0, "wrong", "a decrypted packet is no source packet in the damaged input's order");
    fail(stream.scrambled + buffers.scrambled != 0, "scrambled", "a packet still scrambled was given out on a programme PID");
    fail(differ, "differ", "the decrypting stream and the buffer decrypter fed in pieces give different bytes");
    fail(stream.lost + buffers.lost != 0, "lost", "a packet was lost outside the bound");
    return 0;
}
