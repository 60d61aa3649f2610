// Differential target for the damage-skipping packet reader: a clean stream of distinct packets
// (taking turns on a few PIDs, their continuity counters going on) is damaged by runs inserted,
// deleted and overwritten where the input says, and the reader's output is checked against what
// the damage left of each source packet:
//  - every packet out is a source packet still at its place in the damaged bytes, in source
//    order (a run overwritten inside a packet whose sync byte survived is no framing damage and
//    may pass);
//  - every source packet left untouched whose neighbourhood (376 bytes each side, as far as the
//    input goes) is untouched too comes out.
// Fed in pieces, as the buffer crypters feed it, the reader may also pass a torn packet that ends
// exactly where a piece does: the end of a piece confirms the packet that ends there, so that a
// packet completed by a buffer comes out with that buffer. Where the input ends inside the packet
// after it, a torn packet whose bytes end on a 0x47 passes too: an input cut inside its last packet
// looks the same. So do the 188 bytes from a payload's 0x47 that end exactly where the input does,
// when the headers cannot tell (the PIDs of the packets around the cut were not seen since the
// damage before): the end confirms the packet that ends there, and the intact packet they start
// in is lost.
// Where the headers can tell, a torn packet never takes the place of the intact packet before it:
// 188 bytes from a 0x47 inside a packet that stands whole in place, whose header and that of the
// packet after it are intact and go on from the packets out just before it, never pass when their
// own header names no PID of the stream.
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
#include <cstring>
#include <numeric>
#include <span>

#include "FuzzSupport.h"
#include "QelPacketReader.h"

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::int32_t kInserted = -1;
// The source's packets take turns on this many PIDs, their continuity counters going on, as in a
// real stream: the reader's headers test then sees PIDs in use.
constexpr std::size_t kPids = 4;

struct Damaged {
    fuzz::Bytes bytes;
    // Per byte: its source offset, kInserted, or -2 - offset when overwritten in place (32 bits
    // hold every offset a source and its damage reach, at half the memory of 64).
    std::vector<std::int32_t> origin;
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

// The buffers of one run, kept for the next: a run then allocates little, which keeps the
// sanitizer's quarantine and the page faults of fresh memory from taking most of its time.
struct Buffers {
    fuzz::Bytes source;
    Damaged damaged;
    fuzz::Bytes seen;  // the packets out, one after the other
    std::vector<std::int64_t> position;
    std::vector<bool> out;
};

__attribute__((no_sanitize("coverage"))) void MakeSource(std::size_t packets, Noise& noise, fuzz::Bytes& source) {
    source.resize(packets * kPacket);
    for (std::size_t k = 0; k < packets; ++k) {
        std::uint8_t* p = source.data() + k * kPacket;
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = static_cast<std::uint8_t>(k % kPids);
        p[3] = static_cast<std::uint8_t>(0x10 | ((k / kPids) & 0x0F));
        for (std::size_t i = 4; i < kPacket; ++i) p[i] = noise.Any();
    }
}

// Applies damage at increasing source offsets, runs apart.
__attribute__((no_sanitize("coverage"))) void Damage(const fuzz::Bytes& source, fuzz::Input& input, Noise& noise, Damaged& out) {
    out.bytes.clear();
    out.origin.clear();
    std::size_t at = 0;  // source bytes before `at` are placed
    const auto copy_to = [&](std::size_t end) {
        out.bytes.insert(out.bytes.end(), source.begin() + static_cast<long>(at), source.begin() + static_cast<long>(end));
        const std::size_t first = out.origin.size();
        out.origin.resize(first + (end - at));
        std::iota(out.origin.begin() + static_cast<long>(first), out.origin.end(), static_cast<std::int32_t>(at));
        at = end;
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
            for (std::size_t i = 0; i < length; ++i) out.bytes.push_back(noise.Next());
            out.origin.resize(out.origin.size() + length, kInserted);
        } else if (kind == 1) {
            at = std::min(source.size(), at + length);
        } else {
            const std::size_t end = std::min(source.size(), at + length);
            for (; at < end; ++at) {
                out.bytes.push_back(noise.Next());
                out.origin.push_back(-2 - static_cast<std::int32_t>(at));
            }
        }
    }
    copy_to(source.size());
}

// A source over bytes in place (they outlive it) that the run points at each next piece: two of
// them take turns, so that feeding thousands of pieces allocates nothing.
class Piece final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    void Point(const std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        position_ = 0;
    }
    ZPR_Result Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) override {
        *bytes_read = 0;
        if (position_ >= size_) return ZPR_ERROR_END_OF_STREAM;
        const std::size_t n = std::min<std::size_t>(bytes_to_read, size_ - position_);
        std::memcpy(buffer, data_ + position_, n);
        position_ += n;
        *bytes_read = static_cast<ZPR_Size>(n);
        return ZPR_SUCCESS;
    }
    ZPR_Result Seek(ZPR_UInt64 position) override {
        if (position > size_) return ZPR_FAILURE;
        position_ = static_cast<std::size_t>(position);
        return ZPR_SUCCESS;
    }
    ZPR_Result Tell(ZPR_UInt64* position) override {
        *position = position_;
        return ZPR_SUCCESS;
    }
    ZPR_Result GetSize(ZPR_UInt64* size) override {
        *size = size_;
        return ZPR_SUCCESS;
    }
    ZPR_Result GetAvailable(ZPR_UInt64* available) override {
        *available = size_ - position_;
        return ZPR_SUCCESS;
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
};

[[noreturn]] void Fail(const char* what, std::size_t packet, std::int64_t position) {
    std::fprintf(stderr, "%s: source packet %zu at damaged offset %lld\n", what, packet,
                 static_cast<long long>(position));
    std::abort();
}

// The source offset a damaged byte stands for, whether overwritten or not; -1 when inserted.
std::int64_t Place(std::int64_t origin) { return origin >= 0 ? origin : (origin == kInserted ? -1 : -2 - origin); }

// Whether the packet out at `at`, no source packet, starts inside a source packet that stands
// whole in place and that the headers keep: its header and that of the packet after it are intact
// and go on from the packets out just before it (the last one on each PID, one after the other),
// while the packet out's header, payload of the intact one, names no PID of the stream.
__attribute__((no_sanitize("coverage"))) bool TookThePlaceOfAnIntactPacket(
    const Damaged& damaged, const std::vector<std::int64_t>& position, const std::vector<bool>& out,
    std::span<const std::uint8_t> packet, std::size_t at) {
    const std::int64_t place = Place(damaged.origin[at]);
    if (place < 0) return false;
    const std::size_t q = static_cast<std::size_t>(place) / kPacket;
    const std::int64_t start = position[q];
    if (start < 0 || static_cast<std::size_t>(start) != at - static_cast<std::size_t>(place) % kPacket || q < kPids ||
        static_cast<std::size_t>(start) + kPacket + 4 > damaged.bytes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t header = static_cast<std::size_t>(start) + i;
        if (damaged.origin[header] != static_cast<std::int32_t>(q * kPacket + i) ||
            damaged.origin[header + kPacket] != static_cast<std::int32_t>((q + 1) * kPacket + i)) {
            return false;
        }
    }
    for (std::size_t j = 1; j <= kPids; ++j) {
        if (!out[q - j] || position[q - j] != start - static_cast<std::int64_t>(j * kPacket)) return false;
    }
    const std::size_t pid = static_cast<std::size_t>((packet[1] & 0x1F) << 8 | packet[2]);
    return pid < 0x100 || pid >= 0x100 + kPids;
}

// The oracle, kept out of the coverage that steers the fuzzer: its loops over every byte would
// take most of the run in comparison callbacks and tell the fuzzer nothing about the reader.
__attribute__((no_sanitize("coverage"))) void Check(Buffers& buffers, std::size_t packet_count, std::size_t piece,
                                                 ZPR_Result result) {
    const Damaged& damaged = buffers.damaged;
    const struct {
        const fuzz::Bytes& packets;
    } seen{buffers.seen};
    // Where each source packet stands whole and in place in the damaged bytes.
    std::vector<std::int64_t>& position = buffers.position;
    position.assign(packet_count, -1);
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
    std::vector<bool>& out = buffers.out;
    out.assign(packet_count, false);
    for (std::size_t seen_at = 0; seen_at < seen.packets.size(); seen_at += kPacket) {
        const std::span<const std::uint8_t> packet(seen.packets.data() + seen_at, kPacket);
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
            const bool input_ends_near = damaged.bytes.size() >= end && damaged.bytes.size() - end <= kPacket;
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
            if (TookThePlaceOfAnIntactPacket(damaged, position, out, packet, end - kPacket)) {
                Fail("a packet made of an intact packet's payload took its place", next, -1);
            }
            last_end = end;
            continue;
        }
        out[k] = true;
        next = k + 1;
        last_end = static_cast<std::size_t>(position[k]) + kPacket;
    }
    if (result == QEL_ERROR_NO_SYNC_BYTE) return;
    // Completeness: untouched packets in untouched surroundings come out. An input that ends
    // inside a packet cuts it, which is damage too where the headers cannot tell (see above).
    const std::int64_t last_place = damaged.origin.empty() ? -1 : Place(damaged.origin.back());
    const bool cut_at_end = last_place < 0 || last_place % static_cast<std::int64_t>(kPacket) != kPacket - 1;
    for (std::size_t k = 0; k < packet_count; ++k) {
        if (position[k] < 0) continue;
        const std::int64_t p = position[k];
        if (cut_at_end && p + 3 * static_cast<std::int64_t>(kPacket) > static_cast<std::int64_t>(damaged.bytes.size())) {
            continue;
        }
        const std::int64_t from = std::max<std::int64_t>(0, p - 2 * static_cast<std::int64_t>(kPacket));
        const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(damaged.bytes.size()),
                                                       p + 3 * static_cast<std::int64_t>(kPacket));
        bool clean = true;
        for (std::int64_t i = from; i < to && clean; ++i) {
            clean = damaged.origin[static_cast<std::size_t>(i)] == static_cast<std::int64_t>(k * kPacket) + (i - p);
        }
        if (clean && !out[k]) Fail("an untouched packet lost", k, p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    Noise noise(static_cast<std::uint32_t>(input.Word()) << 16 | input.Word());
    const std::size_t packet_count = 3 + input.Word() % 1500;
    // 0: one source; else the bytes come in pieces of this size, as the buffer crypters feed them.
    const std::size_t piece = input.Word() % 3 == 0 ? 0 : 1 + input.Word() % 8000;
    static Buffers buffers;
    const fuzz::Bytes& source = buffers.source;
    const Damaged& damaged = buffers.damaged;
    MakeSource(packet_count, noise, buffers.source);
    Damage(source, input, noise, buffers.damaged);

    const std::size_t first_size = piece == 0 ? damaged.bytes.size() : std::min(piece, damaged.bytes.size());
    struct Pieces {
        Piece* turns[2] = {new Piece, new Piece};
        ~Pieces() {
            turns[0]->Release();
            turns[1]->Release();
        }
        Piece* operator[](std::size_t i) const { return turns[i]; }
    } pieces;
    pieces[0]->Point(damaged.bytes.data(), first_size);
    QEL_Mpeg2TsPacketReader* reader = nullptr;
    if (QEL_Mpeg2TsPacketReader_Create(pieces[0], nullptr, &reader) != ZPR_SUCCESS) return 0;
    QEL_Mpeg2TsPacketReader_SkipDamagedInput(reader);
    struct Seen {
        QEL_Mpeg2TsPacketReader* reader;
        fuzz::Bytes& packets;
    } seen{reader, buffers.seen};
    seen.packets.clear();
    QEL_PidHandlerMap_SetDefaultHandler(
        QEL_Mpeg2TsPacketReader_GetPidHandlerMap(reader), &seen,
        [](void* context, QEL_PidHandlerMap*, const QEL_Mpeg2TsPacket*) {
            auto* s = static_cast<Seen*>(context);
            const ZPR_UInt8* bytes = QEL_Mpeg2TsPacketReader_GetPacketBytes(s->reader);
            s->packets.insert(s->packets.end(), bytes, bytes + kPacket);
            return ZPR_SUCCESS;
        });
    ZPR_Result result = ZPR_SUCCESS;
    // Given again, the first source is a piece too; an empty piece ends the input.
    if (piece != 0) QEL_Mpeg2TsPacketReader_SetInputStream(reader, pieces[0]);
    for (std::size_t at = first_size, turn = 1;; turn ^= 1) {
        while ((result = QEL_Mpeg2TsPacketReader_ReadPacket(reader)) == ZPR_SUCCESS) {
        }
        if (piece == 0 || result != ZPR_ERROR_END_OF_STREAM || at > damaged.bytes.size()) break;
        const std::size_t end = std::min(at + piece, damaged.bytes.size());
        pieces[turn]->Point(damaged.bytes.data() + at, end - at);
        QEL_Mpeg2TsPacketReader_SetInputStream(reader, pieces[turn]);
        at = end == at ? end + 1 : end;
    }
    QEL_Mpeg2TsPacketReader_Destroy(reader);
    if (result != ZPR_ERROR_END_OF_STREAM && result != QEL_ERROR_NO_SYNC_BYTE) Fail("reading failed", 0, result);
    // Input that held no packet in its first MiB ends the reading; only the damage can do that.
    if (result == QEL_ERROR_NO_SYNC_BYTE && !seen.packets.empty()) Fail("no packet, yet packets", 0, 0);
    Check(buffers, packet_count, piece, result);
    return 0;
}
