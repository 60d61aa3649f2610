// Differential target for the damage-skipping packet reader: a clean stream of distinct packets
// is damaged by runs inserted, deleted and overwritten where the input says, and the reader's
// output is checked against what the damage left of each source packet:
//  - every packet out is a source packet still at its place in the damaged bytes, in source
//    order (a run overwritten inside a packet whose sync byte survived is no framing damage and
//    may pass);
//  - every source packet left untouched whose neighbourhood (376 bytes each side, as far as the
//    input goes) is untouched too comes out.
// Fed in pieces, as the buffer crypters feed it, the reader may also pass a torn packet that ends
// exactly where a piece does: the end of a piece confirms the packet that ends there, so that a
// packet completed by a buffer comes out with that buffer. Where the input ends inside the packet
// after it, a torn packet whose bytes end on a 0x47 passes too: an input cut inside its last packet
// looks the same.
// Payloads hold the sync byte as real ones do; the damage never does: a run repeating it at packet
// spacing is a stream of its own, which no framing rule tells apart. An inserted or deleted run is
// never a whole number of packets, for the same reason. So a payload's 0x47 that damage moves 188
// bytes before a source packet starts packets as well as that one does: the 188 bytes up to a
// source packet at its place pass too. And a torn packet whose 188 bytes end on a payload's 0x47 is
// told apart only by packets confirmed from inside it (three source packets in a row, in place):
// without them it may pass.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "QelPacketReader.h"

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::int64_t kInserted = -1;

struct Damaged {
    fuzz::Bytes bytes;
    // Per byte: its source offset, kInserted, or -2 - offset when overwritten in place.
    std::vector<std::int64_t> origin;
};

class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed | 1) {}
    // A byte of damage, never the sync byte.
    std::uint8_t Next() {
        const std::uint8_t byte = Any();
        return byte == 0x47 ? 0x46 : byte;
    }
    // A payload byte.
    std::uint8_t Any() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 11);
    }

private:
    std::uint32_t state_;
};

fuzz::Bytes MakeSource(std::size_t packets, Noise& noise) {
    fuzz::Bytes source(packets * kPacket);
    for (std::size_t k = 0; k < packets; ++k) {
        std::uint8_t* p = source.data() + k * kPacket;
        p[0] = 0x47;
        p[1] = static_cast<std::uint8_t>((k >> 8) & 0x1F);
        p[2] = static_cast<std::uint8_t>(k);
        p[3] = static_cast<std::uint8_t>(0x10 | (k & 0x0F));
        for (std::size_t i = 4; i < kPacket; ++i) p[i] = noise.Any();
    }
    return source;
}

// Applies damage at increasing source offsets, runs apart.
Damaged Damage(const fuzz::Bytes& source, fuzz::Input& input, Noise& noise) {
    Damaged out;
    std::size_t at = 0;  // source bytes before `at` are placed
    const auto copy_to = [&](std::size_t end) {
        for (; at < end; ++at) {
            out.bytes.push_back(source[at]);
            out.origin.push_back(static_cast<std::int64_t>(at));
        }
    };
    for (int run = 0; run < 6 && input.Left() >= 5; ++run) {
        const std::uint8_t kind = input.Byte() % 3;
        // Three whole packets at least between runs: two runs closer than that can together keep
        // the packet grid while tearing a packet, which then looks overwritten in place.
        const std::size_t gap = 4 * kPacket + input.Word() % 4000;
        std::size_t length = 1 + input.Word();
        if ((input.Byte() & 7) == 0) length *= 5;  // now and then a run longer than the read-ahead
        if (at + gap >= source.size()) break;
        copy_to(at + gap);
        if (std::getenv("READER_DAMAGE_VERBOSE") != nullptr) {
            std::fprintf(stderr, "run %d at source %zu (damaged %zu): %s %zu\n", run, at, out.bytes.size(),
                         kind == 0 ? "insert" : kind == 1 ? "delete" : "overwrite", length);
        }
        // A run of whole packets inserted or deleted inside a packet keeps the grid: the torn
        // packet then looks like one overwritten in place.
        if (kind != 2 && length % kPacket == 0) ++length;
        if (kind == 0) {
            for (std::size_t i = 0; i < length; ++i) {
                out.bytes.push_back(noise.Next());
                out.origin.push_back(kInserted);
            }
        } else if (kind == 1) {
            at = std::min(source.size(), at + length);
        } else {
            const std::size_t end = std::min(source.size(), at + length);
            for (; at < end; ++at) {
                out.bytes.push_back(noise.Next());
                out.origin.push_back(-2 - static_cast<std::int64_t>(at));
            }
        }
    }
    copy_to(source.size());
    return out;
}

[[noreturn]] void Fail(const char* what, std::size_t packet, std::int64_t position) {
    std::fprintf(stderr, "%s: source packet %zu at damaged offset %lld\n", what, packet,
                 static_cast<long long>(position));
    std::abort();
}

// The source offset a damaged byte stands for, whether overwritten or not; -1 when inserted.
std::int64_t Place(std::int64_t origin) { return origin >= 0 ? origin : (origin == kInserted ? -1 : -2 - origin); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    Noise noise(static_cast<std::uint32_t>(input.Word()) << 16 | input.Word());
    const std::size_t packet_count = 3 + input.Word() % 1500;
    // 0: one source; else the bytes come in pieces of this size, as the buffer crypters feed them.
    const std::size_t piece = input.Word() % 3 == 0 ? 0 : 1 + input.Word() % 8000;
    const fuzz::Bytes source = MakeSource(packet_count, noise);
    const Damaged damaged = Damage(source, input, noise);

    const std::size_t first_size = piece == 0 ? damaged.bytes.size() : std::min(piece, damaged.bytes.size());
    ZPR_Ref<ZPR_InputStream> stream =
        fuzz::MemoryInput(fuzz::Bytes(damaged.bytes.begin(), damaged.bytes.begin() + static_cast<long>(first_size)));
    if (!stream) return 0;
    QEL_Mpeg2TsPacketReader* reader = nullptr;
    if (QEL_Mpeg2TsPacketReader_Create(stream.get(), nullptr, &reader) != ZPR_SUCCESS) return 0;
    QEL_Mpeg2TsPacketReader_SkipDamagedInput(reader);
    struct Seen {
        QEL_Mpeg2TsPacketReader* reader;
        std::vector<fuzz::Bytes> packets;
    } seen{reader, {}};
    QEL_PidHandlerMap_SetDefaultHandler(
        QEL_Mpeg2TsPacketReader_GetPidHandlerMap(reader), &seen,
        [](void* context, QEL_PidHandlerMap*, const QEL_Mpeg2TsPacket*) {
            auto* s = static_cast<Seen*>(context);
            const ZPR_UInt8* bytes = QEL_Mpeg2TsPacketReader_GetPacketBytes(s->reader);
            s->packets.emplace_back(bytes, bytes + kPacket);
            return ZPR_SUCCESS;
        });
    ZPR_Result result = ZPR_SUCCESS;
    // Given again, the first source is a piece too; an empty piece ends the input.
    if (piece != 0) QEL_Mpeg2TsPacketReader_SetInputStream(reader, stream.get());
    for (std::size_t at = first_size;;) {
        while ((result = QEL_Mpeg2TsPacketReader_ReadPacket(reader)) == ZPR_SUCCESS) {
        }
        if (piece == 0 || result != ZPR_ERROR_END_OF_STREAM || at > damaged.bytes.size()) break;
        const std::size_t end = std::min(at + piece, damaged.bytes.size());
        ZPR_Ref<ZPR_InputStream> next = fuzz::MemoryInput(
            fuzz::Bytes(damaged.bytes.begin() + static_cast<long>(at), damaged.bytes.begin() + static_cast<long>(end)));
        if (!next) break;
        QEL_Mpeg2TsPacketReader_SetInputStream(reader, next.get());
        at = end == at ? end + 1 : end;
    }
    QEL_Mpeg2TsPacketReader_Destroy(reader);
    if (result != ZPR_ERROR_END_OF_STREAM && result != QEL_ERROR_NO_SYNC_BYTE) Fail("reading failed", 0, result);
    // Input that held no packet in its first MiB ends the reading; only the damage can do that.
    if (result == QEL_ERROR_NO_SYNC_BYTE && !seen.packets.empty()) Fail("no packet, yet packets", 0, 0);

    // Where each source packet stands whole and in place in the damaged bytes.
    std::vector<std::int64_t> position(packet_count, -1);
    for (std::size_t i = 0; i + kPacket <= damaged.bytes.size(); ++i) {
        const std::int64_t origin = damaged.origin[i];
        if (origin < 0 || origin % kPacket != 0) continue;
        bool whole = true;
        for (std::size_t j = 1; j < kPacket && whole; ++j) whole = Place(damaged.origin[i + j]) == origin + static_cast<std::int64_t>(j);
        if (whole) position[static_cast<std::size_t>(origin) / kPacket] = static_cast<std::int64_t>(i);
    }
    // Output: each packet a source packet at its place, in order. A packet is known by where it
    // stands, as its header may have been overwritten.
    const bool verbose = std::getenv("READER_DAMAGE_VERBOSE") != nullptr;
    std::size_t next = 0;
    std::size_t last_end = 0;  // in the damaged bytes, of the last packet out
    std::vector<bool> out(packet_count, false);
    for (const fuzz::Bytes& packet : seen.packets) {
        std::size_t k = next;
        while (k < packet_count && (position[k] < 0 || !std::equal(packet.begin(), packet.end(),
                                                                    damaged.bytes.begin() + position[k]))) {
            ++k;
        }
        if (verbose) std::fprintf(stderr, "out %zu\n", k);
        if (k == packet_count) {
            // The end of a piece confirms the packet that ends there: a packet torn so that it
            // ends with the piece passes; so does one whose next packet the input cuts.
            const auto at = std::search(damaged.bytes.begin() + static_cast<long>(last_end), damaged.bytes.end(),
                                        packet.begin(), packet.end());
            const auto end = static_cast<std::size_t>(at - damaged.bytes.begin()) + kPacket;
            const bool piece_ends_there = piece != 0 && end % piece == 0;
            const bool input_ends_near = damaged.bytes.size() > end && damaged.bytes.size() - end <= kPacket;
            const bool before_a_packet =
                std::find(position.begin(), position.end(), static_cast<std::int64_t>(end)) != position.end();
            bool confirmed_inside = false;
            for (std::size_t j = 0; j + 2 < packet_count && !confirmed_inside; ++j) {
                const std::int64_t start = position[j];
                confirmed_inside = start > at - damaged.bytes.begin() && start < static_cast<std::int64_t>(end) &&
                                   position[j + 1] == start + static_cast<std::int64_t>(kPacket) &&
                                   position[j + 2] == start + 2 * static_cast<std::int64_t>(kPacket);
            }
            const bool on_a_stray_sync_byte =
                end < damaged.bytes.size() && damaged.bytes[end] == 0x47 && !confirmed_inside;
            if (at == damaged.bytes.end() ||
                !(piece_ends_there || input_ends_near || before_a_packet || on_a_stray_sync_byte)) {
                Fail("a packet out that is no source packet at its place, or out of order", next, -1);
            }
            last_end = end;
            continue;
        }
        out[k] = true;
        next = k + 1;
        last_end = static_cast<std::size_t>(position[k]) + kPacket;
    }
    if (result == QEL_ERROR_NO_SYNC_BYTE) return 0;
    // Completeness: untouched packets in untouched surroundings come out.
    for (std::size_t k = 0; k < packet_count; ++k) {
        if (position[k] < 0) continue;
        const std::int64_t p = position[k];
        const std::int64_t from = std::max<std::int64_t>(0, p - 2 * static_cast<std::int64_t>(kPacket));
        const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(damaged.bytes.size()),
                                                       p + 3 * static_cast<std::int64_t>(kPacket));
        bool clean = true;
        for (std::int64_t i = from; i < to && clean; ++i) {
            clean = damaged.origin[static_cast<std::size_t>(i)] == static_cast<std::int64_t>(k * kPacket) + (i - p);
        }
        if (clean && !out[k]) Fail("an untouched packet lost", k, p);
    }
    return 0;
}
