#pragma once
// The demultiplexer: a table from 13-bit PID to the handler of that PID's packets, a default
// handler for the rest, and the set of PIDs seen or registered so far, from which free PIDs are
// allocated (32 upwards).

#include <array>

#include "QelTsPacket.h"
#include "ZprResults.h"

inline constexpr ZPR_UInt16 QEL_PID_PAT = 0x0000;
inline constexpr ZPR_UInt16 QEL_PID_CAT = 0x0001;
inline constexpr ZPR_UInt16 QEL_PID_FIRST_ALLOCATABLE = 32;
inline constexpr ZPR_UInt16 QEL_PID_NULL = 0x1FFF;
inline constexpr ZPR_Size QEL_PID_COUNT = 8192;

struct QEL_PidHandlerMap;

// A non-zero result ends the packet reader's ReadPacket with that result. The packet belongs to
// the reader; handlers that rewrite packets in place may cast the const away.
using QEL_PidHandler = ZPR_Result (*)(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);

// Applied to an entry's value when the entry is replaced, removed or cleared.
using QEL_PidHandlerMap_EntryFree = void (*)(void* value);

// The value AddHandler stores for a PID.
struct QEL_PidHandlerPair {
    void* context;
    QEL_PidHandler handler;
};

struct QEL_PidHandlerMap {
    std::array<void*, QEL_PID_COUNT> values;        // entry value per PID, null when the PID has no entry
    QEL_PidHandlerMap_EntryFree entry_free;
    void* default_context;
    QEL_PidHandler default_handler;
    // PIDs that got a handler or reached the default handler, in the order seen; only grows.
    ZPR_UInt16* used_pids;
    ZPR_UInt32 used_pid_count;
    ZPR_Int32 used_pid_capacity;
    std::array<ZPR_UInt32, QEL_PID_COUNT> used_pid_slot;  // index + 1 in used_pids, 0 when not used
};

// The plain memory free that every map of the system uses for its entries.
void QEL_PidHandlerMap_FreeValue(void* value);

// Initialises a map record in place: no entries, no default handler, an empty used-PID array of
// capacity 10. -10000 when the array cannot be allocated.
ZPR_Result QEL_PidHandlerMap_Construct(QEL_PidHandlerMap* map, QEL_PidHandlerMap_EntryFree entry_free);
// Clears the entries and frees the used-PID array; the record itself stays the owner's.
void QEL_PidHandlerMap_Destruct(QEL_PidHandlerMap* map);
// A heap map (construct and destruct in one); Destroy accepts null.
ZPR_Result QEL_PidHandlerMap_Create(QEL_PidHandlerMap_EntryFree entry_free, QEL_PidHandlerMap** out);
void QEL_PidHandlerMap_Destroy(QEL_PidHandlerMap* map);

// Every entry's value goes to the entry free function; the map has no entries afterwards.
void QEL_PidHandlerMap_Clear(QEL_PidHandlerMap* map);
// PIDs compare on their low 16 bits. Replaces an existing value (the old one is freed).
// -10003 for a null value or a PID above 0x1FFF.
ZPR_Result QEL_PidHandlerMap_Put(QEL_PidHandlerMap* map, ZPR_UInt32 pid, void* value);
void* QEL_PidHandlerMap_Find(const QEL_PidHandlerMap* map, ZPR_UInt32 pid);
// Index of the PID in the used-PID array, appending it when new; -1 when the array cannot grow.
ZPR_Int32 QEL_PidHandlerMap_ReservePid(QEL_PidHandlerMap* map, ZPR_UInt32 pid);
// Registers (or replaces) the PID's handler and reserves the PID. -10000 out of memory,
// -10003 for a null handler or a PID above 0x1FFF; the map is unchanged on failure.
ZPR_Result QEL_PidHandlerMap_AddHandler(QEL_PidHandlerMap* map, ZPR_UInt32 pid, void* context, QEL_PidHandler handler);
ZPR_Result QEL_PidHandlerMap_SetDefaultHandler(QEL_PidHandlerMap* map, void* context, QEL_PidHandler handler);
// Frees the PID's entry; the PID stays reserved. -10012 when the PID has no entry.
ZPR_Result QEL_PidHandlerMap_RemoveHandler(QEL_PidHandlerMap* map, ZPR_UInt32 pid);
// The lowest PID from 32 that is not reserved, reserved at once; QEL_PID_NULL when none is free.
ZPR_UInt16 QEL_PidHandlerMap_AllocatePid(QEL_PidHandlerMap* map);
// Calls the PID's handler, else (reserving the PID) the default handler, else nothing (0).
// Handlers may add, replace or remove entries, their own included, while they run.
ZPR_Result QEL_PidHandlerMap_Dispatch(QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);
