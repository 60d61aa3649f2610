/*
 * Scans a run of bytes for transport packet starts so that a reader can resynchronise.
 * QEL_TsSync_Find uses memchr to visit each 0x47 from `from` and judges it by the sync bytes 188
 * and 376 bytes further on; a check point past the end counts as agreeing. QEL_TsSync_PreferGrid
 * can then move a confirmed start onto the grid of packets that came before the damage, but only
 * when all three sync bytes there are held.
 */
#include "QelTsSync.h"

#include <cstring>

#include "QelTsPacket.h"

namespace {

constexpr ZPR_Size kPacketSize = QEL_MPEG2_TS_PACKET_SIZE;

}  // namespace

QEL_TsSyncScan QEL_TsSync_Find(std::span<const ZPR_UInt8> bytes, ZPR_Size from, bool at_end_of_input) {
    const ZPR_Size size = static_cast<ZPR_Size>(bytes.size());
    const ZPR_UInt8* data = bytes.data();
    // At the end of input: the first candidate held whole that no held sync byte contradicts, in
    // case none leaves whole packets up to the end.
    QEL_TsSyncScan unaligned{size, QEL_TS_SYNC_NONE};
    ZPR_Size at = from;
    while (at < size) {
        const void* sync = std::memchr(data + at, QEL_MPEG2_TS_SYNC_BYTE, size - at);
        if (sync == nullptr) break;
        at = static_cast<ZPR_Size>(static_cast<const ZPR_UInt8*>(sync) - data);
        const ZPR_Size rest = size - at;
        // A check point past the end counts as holding; the branches below decide from `rest` and
        // `at_end_of_input` whether that is enough.
        const bool first_holds = rest <= kPacketSize || data[at + kPacketSize] == QEL_MPEG2_TS_SYNC_BYTE;
        const bool second_holds = rest <= 2 * kPacketSize || data[at + 2 * kPacketSize] == QEL_MPEG2_TS_SYNC_BYTE;
        if (first_holds && second_holds) {
            if (rest > 2 * kPacketSize) return {at, QEL_TS_SYNC_CONFIRMED};
            if (!at_end_of_input) return {at, QEL_TS_SYNC_NEED_MORE};
            if (rest % kPacketSize == 0) return {at, QEL_TS_SYNC_CONFIRMED};
            // Only a remainder of exactly 188 or 376 bytes is accepted at the line above; a
            // candidate with fewer than 188 bytes left is never kept here.
            if (rest >= kPacketSize && unaligned.verdict == QEL_TS_SYNC_NONE) unaligned = {at, QEL_TS_SYNC_CONFIRMED};
        }
        ++at;
    }
    return unaligned;
}

ZPR_Size QEL_TsSync_PreferGrid(std::span<const ZPR_UInt8> bytes, ZPR_Size at, ZPR_Size phase) {
    if (phase == 0) return at;
    // Example: at 1000 with phase 40 gives 1148, the next start on the old grid.
    const ZPR_Size on_grid = at + kPacketSize - phase;
    auto is_sync = [&](ZPR_Size i) { return i < bytes.size() && bytes[i] == QEL_MPEG2_TS_SYNC_BYTE; };
    return is_sync(on_grid) && is_sync(on_grid + kPacketSize) && is_sync(on_grid + 2 * kPacketSize) ? on_grid : at;
}
