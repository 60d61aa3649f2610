#include "QelPacketReader.h"

#include <array>
#include <span>
#include <cstring>
#include <new>

#include "QelNotice.h"
#include "QelTsSync.h"
#include "ZprString.h"

namespace {

constexpr ZPR_Size kPacketSize = QEL_MPEG2_TS_PACKET_SIZE;
// A packet, the next one and the sync byte after that: a packet is taken as it stands when the
// packet after it is followed in turn, so that a torn packet whose 188 bytes end on a 0x47 inside
// the next packet is not.
constexpr ZPR_Size kLookahead = 2 * kPacketSize + 1;
// Read-ahead block: one source Read serves about 700 packets (128 KiB), so a file is read in few
// system calls.
constexpr ZPR_Size kReadAheadSize = kPacketSize * 697;
// Packets of the run taken one after the other whose headers tell, after damage, which PIDs the
// stream uses and where their continuity counters stand: the last ones before the packet at hand.
constexpr ZPR_Size kHistoryPackets = 64;
// Of a header, the bytes that hold the PID and the continuity counter (1 to 3).
constexpr ZPR_Size kHeaderTail = 3;
// Damaged regions named one by one; the rest are counted.
constexpr ZPR_UInt64 kListedDamagedRegions = 10;
// Input skipped before the first packet after which the input is taken to hold none: an endless
// source of garbage ends the run rather than being read for ever.
constexpr ZPR_UInt64 kNoPacketBound = 1024 * 1024;

}  // namespace

struct QEL_Mpeg2TsPacketReader {
    QEL_PidHandlerMap* map = nullptr;
    ZPR_InputStream* source = nullptr;
    QEL_Mpeg2TsPacket packet{};
    const ZPR_UInt8* packet_bytes = nullptr;  // of the packet being dispatched
    ZPR_UInt64 packet_count = 0;
    // Bytes taken from the source and not yet used: [begin, end) of buffer.
    ZPR_Size begin = 0;
    ZPR_Size end = 0;
    // The run of packets taken one after the other: it goes on up to begin while open (damage
    // skipped closes it), from its first packet's offset in the input. The header tails of its
    // last packets that the buffer no longer holds, oldest first.
    bool run_open = true;
    ZPR_UInt64 run_start = 0;
    std::array<ZPR_UInt8, kHistoryPackets * kHeaderTail> run_headers{};
    ZPR_Size run_header_count = 0;
    // Offset in the input (all sources one after the other) of buffer[0].
    ZPR_UInt64 buffer_offset = 0;
    // The last fill ended with a source failure, so the bytes held are exactly what the source
    // left; otherwise they were read ahead and the source may take them back.
    bool source_failed = false;
    ZPR_Result source_result = ZPR_SUCCESS;  // of that failure
    // A reader given a source with SetInputStream is fed in pieces: the end of a source is no
    // longer taken as the end of the input, so a candidate packet there waits for the next piece,
    // and a damaged region may go on in it; a piece without bytes ends the input.
    bool fed_in_pieces = false;
    ZPR_UInt64 piece_bytes = 0;  // read from the current source
    // Damaged input is skipped (see SkipDamagedInput); otherwise it is reported as a failure.
    bool skip_damage = false;
    ZPR_Size fill_target = kPacketSize;  // bytes a fill asks for: a packet, or kLookahead
    // The damaged region being skipped, and what was skipped so far.
    bool in_damage = false;
    ZPR_UInt64 damage_offset = 0;
    ZPR_UInt64 damage_length = 0;
    QEL_PacketReaderDamage damage{};
    ZPR_UInt64 unlisted_regions = 0;  // since the last summary
    ZPR_UInt64 unlisted_bytes = 0;
    // The input being read and the one before it (see StartInput): where each starts in the bytes
    // taken, and its name in notices (null: none). The bytes skipped and packets taken before the
    // current input started, for its own bound on input without packets.
    ZPR_UInt64 input_start = 0;
    ZPR_UInt64 previous_input_start = 0;
    ZPR_String input_name = nullptr;
    ZPR_String previous_input_name = nullptr;
    ZPR_UInt64 skipped_before_input = 0;
    ZPR_UInt64 packets_before_input = 0;
    std::array<ZPR_UInt8, kReadAheadSize> buffer;
};

namespace {

ZPR_Size Held(const QEL_Mpeg2TsPacketReader* reader) { return reader->end - reader->begin; }

// The packets of the open run that the buffer holds before begin, the last kHistoryPackets at most.
ZPR_Size RunPacketsHeld(const QEL_Mpeg2TsPacketReader* reader) {
    if (!reader->run_open || reader->packet_count == 0) return 0;
    const ZPR_UInt64 here = reader->buffer_offset + reader->begin;
    const ZPR_UInt64 from = reader->run_start > reader->buffer_offset ? reader->run_start : reader->buffer_offset;
    const ZPR_UInt64 count = (here - from) / kPacketSize;
    return count < kHistoryPackets ? static_cast<ZPR_Size>(count) : kHistoryPackets;
}

// The bytes before begin are let go: the header tails of the open run's packets among them go to
// the run's history, which keeps the last kHistoryPackets.
void KeepRunHeaders(QEL_Mpeg2TsPacketReader* reader) {
    const ZPR_Size count = RunPacketsHeld(reader);
    if (!reader->run_open) reader->run_header_count = 0;
    if (count == 0) return;
    ZPR_Size kept = reader->run_header_count;
    if (kept + count > kHistoryPackets) {
        const ZPR_Size dropped = kept + count - kHistoryPackets;
        std::memmove(reader->run_headers.data(), reader->run_headers.data() + dropped * kHeaderTail,
                     (kept - dropped) * kHeaderTail);
        kept -= dropped;
    }
    for (ZPR_Size back = count; back > 0; --back) {
        std::memcpy(reader->run_headers.data() + kept * kHeaderTail,
                    reader->buffer.data() + reader->begin - back * kPacketSize + 1, kHeaderTail);
        ++kept;
    }
    reader->run_header_count = kept;
}

// Makes sure `target` bytes are held, reading as much as the buffer takes per call. A source
// failure is returned with the bytes already held kept.
ZPR_Result FillTo(QEL_Mpeg2TsPacketReader* reader, ZPR_Size target) {
    if (reader->source == nullptr) return ZPR_ERROR_INVALID_STATE;
    if (reader->begin > 0) {
        KeepRunHeaders(reader);
        std::memmove(reader->buffer.data(), reader->buffer.data() + reader->begin, Held(reader));
        reader->end -= reader->begin;
        reader->buffer_offset += reader->begin;
        reader->begin = 0;
    }
    // A read with no room would look like the end of the source.
    if (target > kReadAheadSize) target = kReadAheadSize;
    while (reader->end < target) {
        const ZPR_Size room = kReadAheadSize - reader->end;
        ZPR_Size got = 0;
        ZPR_Result result = reader->source->Read(reader->buffer.data() + reader->end, room, &got);
        // A Read that succeeds without bytes would otherwise be asked again for ever.
        if (result == ZPR_SUCCESS && got == 0) result = ZPR_ERROR_END_OF_STREAM;
        if (result != ZPR_SUCCESS) {
            reader->source_failed = true;
            reader->source_result = result;
            return result;
        }
        reader->end += got < room ? got : room;
        reader->piece_bytes += got;
    }
    reader->source_failed = false;
    return ZPR_SUCCESS;
}

// Makes sure a packet is held and, when damage is skipped, the next packet's sync byte when the
// source has it.
__attribute__((noinline)) ZPR_Result Refill(QEL_Mpeg2TsPacketReader* reader) {
    const ZPR_Result result = FillTo(reader, reader->fill_target);
    return Held(reader) >= kPacketSize ? ZPR_SUCCESS : result;
}

inline ZPR_Result Fill(QEL_Mpeg2TsPacketReader* reader) {
    return Held(reader) >= reader->fill_target ? ZPR_SUCCESS : Refill(reader);
}

// Whether the end of the source is the end of the input: always, unless the reader is fed in
// pieces, where a piece without bytes ends the input.
bool InputEnded(const QEL_Mpeg2TsPacketReader* reader) { return !reader->fed_in_pieces || reader->piece_bytes == 0; }

// Whether the packet at begin is followed by the next one's sync byte, or ends where the source
// does: the end of the input, or of a piece, confirms the packet that ends there.
inline bool NextFollows(const QEL_Mpeg2TsPacketReader* reader, const ZPR_UInt8* bytes) {
    return Held(reader) == kPacketSize || bytes[kPacketSize] == QEL_MPEG2_TS_SYNC_BYTE;
}

// A packet is taken as it stands when the bytes a fill asks for are held, it starts with the sync
// byte and, when damage is skipped, no damaged region is open (one left open by the last piece
// needs a confirmed packet to end it) and the next two packets' sync bytes follow. Anything else,
// the end of the source included, is decided out of line.
inline bool LooksWhole(const QEL_Mpeg2TsPacketReader* reader, const ZPR_UInt8* bytes) {
    return Held(reader) >= reader->fill_target && bytes[0] == QEL_MPEG2_TS_SYNC_BYTE &&
           (!reader->skip_damage || (!reader->in_damage && bytes[kPacketSize] == QEL_MPEG2_TS_SYNC_BYTE &&
                                     bytes[2 * kPacketSize] == QEL_MPEG2_TS_SYNC_BYTE));
}

// Without damage skipping: the first 0x47 among the next 187 bytes is taken as the packet start,
// else all 188 bytes are dropped with -120001; a packet that does not parse is dropped with the
// parse's failure.
__attribute__((noinline)) ZPR_Result TakeNextPacketStrictly(QEL_Mpeg2TsPacketReader* reader, ZPR_Result filled) {
    ZPR_CHECK(filled);
    const ZPR_UInt8* window = reader->buffer.data() + reader->begin;
    if (window[0] != QEL_MPEG2_TS_SYNC_BYTE) {
        const void* sync = std::memchr(window + 1, QEL_MPEG2_TS_SYNC_BYTE, kPacketSize - 1);
        if (sync == nullptr) {
            reader->begin += kPacketSize;
            return QEL_ERROR_NO_SYNC_BYTE;
        }
        reader->begin += static_cast<ZPR_Size>(static_cast<const ZPR_UInt8*>(sync) - window);
        ZPR_CHECK(Fill(reader));
    }
    const ZPR_Result parsed = QEL_Mpeg2TsPacket_Parse(reader->buffer.data() + reader->begin, &reader->packet);
    if (parsed != ZPR_SUCCESS) reader->begin += kPacketSize;
    return parsed;
}

void CloseDamage(QEL_Mpeg2TsPacketReader* reader) {
    if (!reader->in_damage) return;
    reader->in_damage = false;
    ++reader->damage.regions;
    reader->damage.bytes += reader->damage_length;
    if (reader->damage.regions <= kListedDamagedRegions) {
        // A region is named in the input it starts in.
        const bool in_previous = reader->damage_offset < reader->input_start;
        const ZPR_UInt64 start = in_previous ? reader->previous_input_start : reader->input_start;
        const ZPR_String name = in_previous ? reader->previous_input_name : reader->input_name;
        const auto length = static_cast<unsigned long long>(reader->damage_length);
        const auto offset = static_cast<unsigned long long>(reader->damage_offset - start);
        if (name == nullptr) {
            QEL_Notice_Post("damaged input: %llu bytes skipped at byte offset %llu\n", length, offset);
        } else {
            QEL_Notice_Post("damaged input: %llu bytes skipped at byte offset %llu (%s)\n", length, offset, name);
        }
    } else {
        ++reader->unlisted_regions;
        reader->unlisted_bytes += reader->damage_length;
    }
    reader->damage_length = 0;  // counted in damage.bytes from now on
}

// The damaged regions not named one by one are counted in one notice.
void PostUnlistedRegions(QEL_Mpeg2TsPacketReader* reader) {
    if (reader->unlisted_regions == 0) return;
    QEL_Notice_Post("damaged input: %llu more damaged regions (%llu bytes) not listed\n",
                    static_cast<unsigned long long>(reader->unlisted_regions),
                    static_cast<unsigned long long>(reader->unlisted_bytes));
    reader->unlisted_regions = 0;
    reader->unlisted_bytes = 0;
}

// The source has nothing more for now. When its end is the end of the input, the region being
// skipped ends here and the regions not named are counted; a reader fed in pieces keeps the
// region open, as the next piece may go on with it, and counts them when it is destroyed.
ZPR_Result EndOfSource(QEL_Mpeg2TsPacketReader* reader, ZPR_Result result) {
    if (!InputEnded(reader)) return result;
    CloseDamage(reader);
    PostUnlistedRegions(reader);
    return result;
}

// Drops `count` held bytes as damaged; a run of dropped bytes is one region.
void SkipDamaged(QEL_Mpeg2TsPacketReader* reader, ZPR_Size count) {
    if (count == 0) return;
    const ZPR_UInt64 offset = reader->buffer_offset + reader->begin;
    reader->run_open = false;
    if (!reader->in_damage || reader->damage_offset + reader->damage_length != offset) {
        CloseDamage(reader);
        reader->in_damage = true;
        reader->damage_offset = offset;
        reader->damage_length = 0;
    }
    reader->damage_length += count;
    reader->begin += count;
}

// Of two confirmed packet grids, the one the last good packet was on: a confirmed start `at` off
// that grid gives way to the next start on it when that one is confirmed as well.
ZPR_Size PreferLastGrid(const QEL_Mpeg2TsPacketReader* reader, std::span<const ZPR_UInt8> held, ZPR_Size at) {
    if (reader->packet_count == 0) return at;
    // A region opened right after a good packet, or begin itself, is where that grid goes on.
    const ZPR_UInt64 grid = reader->in_damage ? reader->damage_offset : reader->buffer_offset + reader->begin;
    const auto phase = static_cast<ZPR_Size>((reader->buffer_offset + reader->begin + at - grid) % kPacketSize);
    return QEL_TsSync_PreferGrid(held, at, phase);
}

// Takes the packet at begin when it parses, which ends the region being skipped; else its sync
// byte is skipped as damaged, and the scan looks for the next packet inside its bytes too (a
// remnant of torn packets may hide the start of an intact one).
bool TakePacketAtBegin(QEL_Mpeg2TsPacketReader* reader) {
    if (QEL_Mpeg2TsPacket_Parse(reader->buffer.data() + reader->begin, &reader->packet) == ZPR_SUCCESS) {
        if (!reader->run_open) {
            reader->run_open = true;
            reader->run_start = reader->buffer_offset + reader->begin;
            reader->run_header_count = 0;
        }
        CloseDamage(reader);
        return true;
    }
    SkipDamaged(reader, 1);
    return false;
}

bool IsSync(std::span<const ZPR_UInt8> held, ZPR_Size at) {
    return at < held.size() && held[at] == QEL_MPEG2_TS_SYNC_BYTE;
}

enum class WindowVerdict { kStands, kTorn, kWait };

ZPR_UInt16 HeaderPid(const ZPR_UInt8* header) {
    return static_cast<ZPR_UInt16>(((header[1] & 0x1F) << 8) | header[2]);
}

// The continuity counter of the last packet on `pid` among the last kHistoryPackets of the open
// run up to begin, those the buffer holds and those whose headers it kept; -1 when there is none.
ZPR_Int32 LastCounter(const QEL_Mpeg2TsPacketReader* reader, ZPR_UInt16 pid) {
    const ZPR_Size held = RunPacketsHeld(reader);
    for (ZPR_Size back = 1; back <= held; ++back) {
        const ZPR_UInt8* header = reader->buffer.data() + reader->begin - back * kPacketSize;
        if (HeaderPid(header) == pid) return header[3] & 0x0F;
    }
    for (ZPR_Size back = 1; back <= reader->run_header_count && held + back <= kHistoryPackets; ++back) {
        const ZPR_UInt8* tail = reader->run_headers.data() + (reader->run_header_count - back) * kHeaderTail;
        if (static_cast<ZPR_UInt16>(((tail[0] & 0x1F) << 8) | tail[1]) == pid) return tail[2] & 0x0F;
    }
    return -1;
}

// Whether a header's continuity counter follows on from `last` (-1: no packet before on its PID).
bool FollowsOn(const ZPR_UInt8* header, ZPR_Int32 last) {
    if (last < 0 || HeaderPid(header) == QEL_PID_NULL) return false;
    const ZPR_Int32 counter = header[3] & 0x0F;
    const bool payload = (header[3] & 0x10) != 0;
    return counter == ((last + 1) & 0x0F) || (!payload && counter == last);
}

// The sync bytes fit two readings: the packet at begin followed by one that damage cut short, or
// a torn packet at begin and packets from `inside` on. The headers decide for the packet at begin
// when it and the one after it go on from the packets before them (a PID in use, its continuity
// counter one on) and the header at `inside` does not: that sync byte lies inside a payload.
bool HeadersKeepBegin(const QEL_Mpeg2TsPacketReader* reader, std::span<const ZPR_UInt8> held, ZPR_Size inside) {
    if (held.size() < kPacketSize + 4) return false;
    const ZPR_UInt8* first = held.data();
    if (!FollowsOn(first, LastCounter(reader, HeaderPid(first)))) return false;
    const auto goes_on = [&](const ZPR_UInt8* header) {
        return FollowsOn(header, LastCounter(reader, HeaderPid(header))) ||
               (HeaderPid(header) == HeaderPid(first) && FollowsOn(header, first[3] & 0x0F));
    };
    return goes_on(held.data() + kPacketSize) && !goes_on(held.data() + inside);
}

// The packet at begin is followed by a sync byte, and the packet there by another (or ends where
// the source does): it stands. When the sync byte after the next packet is missing, the window may
// be a torn packet whose 188 bytes end on a 0x47 inside the next packet: a sync byte inside the
// window that starts packets the scan confirms is the stream, and *torn is the bytes before it.
// Short of the bytes to confirm packets inside the window, the reader waits for more. At the end
// of the input, which more often cuts a packet than follows a torn one, only packets that end
// exactly there confirm a start inside the window; without one the packet at begin stands, though
// the end cuts the next one. A piece whose end cuts the next packet lets it stand too, unless a sync byte inside
// the window may start packets (a buffer gives the packets it holds whole as far as they can be
// told).
WindowVerdict JudgeWindow(QEL_Mpeg2TsPacketReader* reader, std::span<const ZPR_UInt8> held, bool at_end,
                          ZPR_Size* torn) {
    const auto size = static_cast<ZPR_Size>(held.size());
    if (size == kPacketSize || size == 2 * kPacketSize || IsSync(held, 2 * kPacketSize)) return WindowVerdict::kStands;
    for (ZPR_Size from = 1;;) {
        const QEL_TsSyncScan inside = QEL_TsSync_Find(held, from, false);
        if (inside.offset >= kPacketSize || inside.verdict == QEL_TS_SYNC_NONE) return WindowVerdict::kStands;
        if (inside.verdict == QEL_TS_SYNC_NEED_MORE && at_end) {
            if ((size - inside.offset) % kPacketSize != 0) {
                from = inside.offset + 1;
                continue;
            }
        } else if (inside.verdict == QEL_TS_SYNC_NEED_MORE) {
            if (reader->source_failed) return WindowVerdict::kWait;
            FillTo(reader, kReadAheadSize);
            return JudgeWindow(reader, std::span<const ZPR_UInt8>(reader->buffer.data() + reader->begin, Held(reader)),
                               reader->source_failed && InputEnded(reader), torn);
        }
        if (HeadersKeepBegin(reader, held, inside.offset)) return WindowVerdict::kStands;
        *torn = inside.offset;
        return WindowVerdict::kTorn;
    }
}

// The bytes at begin are not a packet followed by the next one's sync byte, or a damaged region
// is being skipped: takes the next packet that the scan confirms and that parses (parsed into the
// reader's record), naming each damaged region from its first byte. A packet followed by damage is
// kept when the packets after the damage are on its grid (the damage hit the next packet in
// place), else dropped with the damage (it was torn). The source's failure is returned when it has
// nothing more.
__attribute__((noinline)) ZPR_Result TakeNextGoodPacket(QEL_Mpeg2TsPacketReader* reader) {
    for (;;) {
        if (reader->packet_count == reader->packets_before_input &&
            reader->damage.bytes + reader->damage_length - reader->skipped_before_input >= kNoPacketBound) {
            // Named before the caller tells of the failure, also when fed in pieces.
            CloseDamage(reader);
            PostUnlistedRegions(reader);
            return QEL_ERROR_NO_SYNC_BYTE;
        }
        const ZPR_Result filled = Fill(reader);
        const std::span<const ZPR_UInt8> held(reader->buffer.data() + reader->begin, Held(reader));
        if (filled != ZPR_SUCCESS) {
            // Less than a packet is left: it can only be the start of one, where the scan stops at
            // its sync byte.
            SkipDamaged(reader, QEL_TsSync_Find(held, 0, false).offset);
            return EndOfSource(reader, filled);
        }
        // Outside a region, the packet at begin is a candidate of its own whose successor failed it.
        const bool suspect = !reader->in_damage && held[0] == QEL_MPEG2_TS_SYNC_BYTE;
        const bool spent = reader->source_failed;
        const bool at_end = spent && InputEnded(reader);
        if (suspect && NextFollows(reader, held.data())) {
            ZPR_Size torn = 0;
            switch (JudgeWindow(reader, held, at_end, &torn)) {
                case WindowVerdict::kStands:
                    if (TakePacketAtBegin(reader)) return ZPR_SUCCESS;
                    break;
                case WindowVerdict::kTorn:
                    SkipDamaged(reader, torn);
                    break;
                case WindowVerdict::kWait:
                    return EndOfSource(reader, reader->source_result);
            }
            continue;
        }
        const ZPR_Size from = reader->in_damage ? 0 : 1;
        // The end of the input confirms the packets before it; short of that, the scan stops at a
        // packet start cut short by the end.
        QEL_TsSyncScan scan = QEL_TsSync_Find(held, from, at_end);
        if (at_end && scan.verdict == QEL_TS_SYNC_NONE) scan = QEL_TsSync_Find(held, from, false);
        if (scan.verdict != QEL_TS_SYNC_CONFIRMED) {
            // NEED_MORE: a candidate at the offset waits for its confirmations; NONE: the offset
            // is the end of what is held.
            if (spent) {
                // Fed in pieces, a suspect packet waits for the next piece to decide it.
                if (!suspect || at_end) SkipDamaged(reader, scan.offset);
                return EndOfSource(reader, reader->source_result);
            }
            // The suspect packet is kept until the packets after the damage show whether they
            // are on its grid, as long as the buffer can hold the damage.
            if (suspect && Held(reader) < kReadAheadSize) {
                FillTo(reader, kReadAheadSize);
            } else {
                SkipDamaged(reader, scan.offset);
                // Enough for the scan to confirm a packet at begin: up to the sync byte two on.
                FillTo(reader, kLookahead);
            }
            continue;
        }
        ZPR_Size next = scan.offset == 0 ? 0 : PreferLastGrid(reader, held, scan.offset);
        // A suspect packet whose grid the packets after the damage are on is kept.
        if (suspect && next % kPacketSize == 0) next = 0;
        if (next != 0) {
            SkipDamaged(reader, next);
        } else if (TakePacketAtBegin(reader)) {
            return ZPR_SUCCESS;
        }
    }
}

// Hands bytes read ahead back to a source that is being let go, so that its position is where
// the last packet ended. A source that cannot seek keeps them; they are dropped either way.
void GiveBackReadAhead(QEL_Mpeg2TsPacketReader* reader) {
    if (reader->source == nullptr || reader->source_failed || Held(reader) == 0) return;
    ZPR_UInt64 position = 0;
    if (reader->source->Tell(&position) == ZPR_SUCCESS && position >= Held(reader)) {
        reader->source->Seek(position - Held(reader));
    }
    KeepRunHeaders(reader);
    reader->buffer_offset += reader->begin;
    reader->begin = reader->end = 0;
}

}  // namespace

ZPR_Result QEL_Mpeg2TsPacketReader_CreatePidHandlerMap(QEL_PidHandlerMap** out) {
    return QEL_PidHandlerMap_Create(QEL_PidHandlerMap_FreeValue, out);
}

ZPR_Result QEL_Mpeg2TsPacketReader_Create(ZPR_InputStream* source, QEL_PidHandlerMap* map,
                                          QEL_Mpeg2TsPacketReader** out) {
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *out = nullptr;
    auto* reader = new (std::nothrow) QEL_Mpeg2TsPacketReader;
    if (reader == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (map == nullptr) {
        const ZPR_Result result = QEL_Mpeg2TsPacketReader_CreatePidHandlerMap(&map);
        if (result != ZPR_SUCCESS) {
            delete reader;
            return result;
        }
    }
    reader->map = map;
    if (source != nullptr) {
        ZPR_AddRef(source);
        reader->source = source;
    }
    *out = reader;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_Mpeg2TsPacketReader_SetInputStream(QEL_Mpeg2TsPacketReader* reader, ZPR_InputStream* source) {
    if (reader == nullptr || source == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_AddRef(source);
    // The same source again starts no new piece.
    if (source != reader->source) reader->piece_bytes = 0;
    if (reader->source != nullptr) {
        GiveBackReadAhead(reader);
        ZPR_Release(reader->source);
    }
    reader->fed_in_pieces = true;
    reader->source = source;
    reader->source_failed = false;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_Mpeg2TsPacketReader_StartInput(QEL_Mpeg2TsPacketReader* reader, const char* name) {
    if (reader == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_String copy = nullptr;
    if (name != nullptr) ZPR_CHECK(ZPR_String_Assign(&copy, name));
    ZPR_String_Destruct(&reader->previous_input_name);
    reader->previous_input_name = reader->input_name;
    reader->input_name = copy;
    reader->previous_input_start = reader->input_start;
    // Bytes read ahead of a source that has not ended go back to it with the next source.
    reader->input_start = reader->buffer_offset + (reader->source_failed ? reader->end : reader->begin);
    reader->skipped_before_input = reader->damage.bytes + reader->damage_length;
    reader->packets_before_input = reader->packet_count;
    return ZPR_SUCCESS;
}

void QEL_Mpeg2TsPacketReader_SkipDamagedInput(QEL_Mpeg2TsPacketReader* reader) {
    reader->skip_damage = true;
    reader->fill_target = kLookahead;
}

QEL_PidHandlerMap* QEL_Mpeg2TsPacketReader_GetPidHandlerMap(QEL_Mpeg2TsPacketReader* reader) {
    return reader == nullptr ? nullptr : reader->map;
}

ZPR_Result QEL_Mpeg2TsPacketReader_ReadPacket(QEL_Mpeg2TsPacketReader* reader) {
    if (reader == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const ZPR_UInt8* bytes = reader->buffer.data() + reader->begin;
    if (!LooksWhole(reader, bytes) || QEL_Mpeg2TsPacket_Parse(bytes, &reader->packet) != ZPR_SUCCESS) {
        ZPR_CHECK(reader->skip_damage ? TakeNextGoodPacket(reader) : TakeNextPacketStrictly(reader, Fill(reader)));
        bytes = reader->buffer.data() + reader->begin;
    }
    reader->begin += kPacketSize;
    ++reader->packet_count;
    reader->packet_bytes = bytes;
    const ZPR_Result result = QEL_PidHandlerMap_Dispatch(reader->map, &reader->packet);
    reader->packet_bytes = nullptr;
    QEL_Mpeg2TsPacket_FreeAdaptationField(&reader->packet);
    return result;
}

// ReadPacket's test of a packet taken as it stands: a packet is never taken there as ending with
// the source, which ReadPacket decides by reading on.
const ZPR_UInt8* QEL_Mpeg2TsPacketReader_PeekPacket(const QEL_Mpeg2TsPacketReader* reader) {
    const ZPR_UInt8* bytes = reader->buffer.data() + reader->begin;
    return LooksWhole(reader, bytes) ? bytes : nullptr;
}

void QEL_Mpeg2TsPacketReader_SkipPeekedPacket(QEL_Mpeg2TsPacketReader* reader) {
    reader->begin += kPacketSize;
    ++reader->packet_count;
}

const ZPR_UInt8* QEL_Mpeg2TsPacketReader_GetPacketBytes(const QEL_Mpeg2TsPacketReader* reader) {
    return reader == nullptr ? nullptr : reader->packet_bytes;
}

bool QEL_Mpeg2TsPacketReader_InputEnded(const QEL_Mpeg2TsPacketReader* reader) {
    return reader != nullptr && reader->source_failed && InputEnded(reader);
}

ZPR_UInt64 QEL_Mpeg2TsPacketReader_GetPacketCount(const QEL_Mpeg2TsPacketReader* reader) {
    return reader == nullptr ? 0 : reader->packet_count;
}

QEL_PacketReaderDamage QEL_Mpeg2TsPacketReader_GetDamage(const QEL_Mpeg2TsPacketReader* reader) {
    if (reader == nullptr) return {};
    QEL_PacketReaderDamage damage = reader->damage;
    if (reader->in_damage) {
        ++damage.regions;
        damage.bytes += reader->damage_length;
    }
    damage.held_bytes = Held(reader);
    return damage;
}

void QEL_Mpeg2TsPacketReader_Destroy(QEL_Mpeg2TsPacketReader* reader) {
    if (reader == nullptr) return;
    if (reader->fed_in_pieces) {
        CloseDamage(reader);
        PostUnlistedRegions(reader);
    }
    if (reader->source != nullptr) {
        GiveBackReadAhead(reader);
        ZPR_Release(reader->source);
    }
    QEL_PidHandlerMap_Destroy(reader->map);
    ZPR_String_Destruct(&reader->input_name);
    ZPR_String_Destruct(&reader->previous_input_name);
    delete reader;
}
