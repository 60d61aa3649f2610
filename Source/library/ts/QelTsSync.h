#pragma once
// Where transport packets start in a run of bytes: the scan that resynchronises a reader after
// damage. A sync byte is taken as a packet start only when the sync bytes one and two packets on
// confirm it, so a stray 0x47 in garbage or inside a packet is not. Pure: it reads only `bytes`.

#include <span>

#include "ZprResults.h"

enum QEL_TsSyncVerdict : ZPR_Int32 {
    QEL_TS_SYNC_CONFIRMED = 0,  // packets start at offset
    QEL_TS_SYNC_NEED_MORE = 1,  // a candidate at offset whose confirmations lie past the end
    QEL_TS_SYNC_NONE = 2,       // no candidate at or after `from`; offset is the size
};

struct QEL_TsSyncScan {
    ZPR_Size offset = 0;
    QEL_TsSyncVerdict verdict = QEL_TS_SYNC_NONE;
};

// The first offset at or after `from` holding a sync byte that the sync bytes 188 and 376 bytes on
// confirm, as far as `bytes` holds them. While more bytes may follow, a candidate whose
// confirmations lie past the end stops the scan with NEED_MORE. When `at_end_of_input` says the
// bytes are all there will be, such a candidate is taken when its whole packet is held, the one
// whose packets end exactly at the end first (a torn packet before the last one loses to it).
QEL_TsSyncScan QEL_TsSync_Find(std::span<const ZPR_UInt8> bytes, ZPR_Size from, bool at_end_of_input);

// Of a confirmed packet start `at` that lies `phase` bytes past the grid of packets that were in
// step before damage (0: on it), the start to go on at: the next one on that grid when the sync
// bytes there confirm it as well (the damage hit packets in place), else `at`.
ZPR_Size QEL_TsSync_PreferGrid(std::span<const ZPR_UInt8> bytes, ZPR_Size at, ZPR_Size phase);
