/*
 * Keeps one value slot for each of the 8192 PIDs, plus an ordered array of reserved PIDs with a
 * per-PID reverse index. AddHandler stores a malloc'd context/handler pair and reserves its PID.
 * Dispatch calls that pair, or else the default handler after reserving the PID. AllocatePid hands
 * out the lowest unreserved PID from 32. Values are passed to the entry_free given at construction
 * whenever they are replaced, removed or cleared, so they must suit that function. Reservations
 * are only ever added: RemoveHandler and Clear leave them in place.
 */
#include "QelPidHandlerMap.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The starting size of the reserved-PID array; ReservePid doubles it each time it fills.
constexpr ZPR_Int32 kInitialUsedCapacity = 10;

// Only the low 16 bits count, so 0x10010 is treated as PID 0x10 and accepted.
bool ValidPid(ZPR_UInt32 pid) { return (pid & 0xFFFF) < QEL_PID_COUNT; }

// With a null entry_free the map never frees a value, and the caller keeps ownership of everything
// it puts.
void FreeEntryValue(QEL_PidHandlerMap* map, void* value) {
    if (value != nullptr && map->entry_free != nullptr) map->entry_free(value);
}

}  // namespace

// Pairs made by AddHandler come from malloc, so this is the free function that matches them.
void QEL_PidHandlerMap_FreeValue(void* value) { std::free(value); }

ZPR_Result QEL_PidHandlerMap_Construct(QEL_PidHandlerMap* map, QEL_PidHandlerMap_EntryFree entry_free) {
    if (map == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    map->values.fill(nullptr);
    map->used_pid_slot.fill(0);
    map->entry_free = entry_free;
    map->default_context = nullptr;
    map->default_handler = nullptr;
    map->used_pid_count = 0;
    map->used_pid_capacity = 0;
    // If this fails, the count and capacity stay 0. Create then deletes the record, and ReservePid
    // would start a new array of 10.
    map->used_pids = new (std::nothrow) ZPR_UInt16[kInitialUsedCapacity];
    if (map->used_pids == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    map->used_pid_capacity = kInitialUsedCapacity;
    return ZPR_SUCCESS;
}

void QEL_PidHandlerMap_Destruct(QEL_PidHandlerMap* map) {
    if (map == nullptr) return;
    QEL_PidHandlerMap_Clear(map);
    delete[] map->used_pids;
    map->used_pids = nullptr;
    map->used_pid_count = 0;
    map->used_pid_capacity = 0;
}

ZPR_Result QEL_PidHandlerMap_Create(QEL_PidHandlerMap_EntryFree entry_free, QEL_PidHandlerMap** out) {
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *out = nullptr;
    // The record is not value-initialised here; Construct sets every field before the map is used.
    auto* map = new (std::nothrow) QEL_PidHandlerMap;
    if (map == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    const ZPR_Result result = QEL_PidHandlerMap_Construct(map, entry_free);
    if (result != ZPR_SUCCESS) {
        delete map;
        return result;
    }
    *out = map;
    return ZPR_SUCCESS;
}

void QEL_PidHandlerMap_Destroy(QEL_PidHandlerMap* map) {
    if (map == nullptr) return;
    QEL_PidHandlerMap_Destruct(map);
    delete map;
}

void QEL_PidHandlerMap_Clear(QEL_PidHandlerMap* map) {
    for (void*& value : map->values) {
        void* old = value;
        // The slot is emptied before the free call, so an entry_free that reads the map back finds
        // the entry already gone.
        value = nullptr;
        FreeEntryValue(map, old);
    }
}

ZPR_Result QEL_PidHandlerMap_Put(QEL_PidHandlerMap* map, ZPR_UInt32 pid, void* value) {
    if (map == nullptr || value == nullptr || !ValidPid(pid)) return ZPR_ERROR_INVALID_PARAMETERS;
    // Put does not reserve the PID; only AddHandler, the default path of Dispatch and AllocatePid
    // do.
    void*& slot = map->values[pid & 0xFFFF];
    void* old = slot;
    slot = value;
    // Putting the same pointer again must not free it, or the slot would point at freed memory.
    if (old != value) FreeEntryValue(map, old);
    return ZPR_SUCCESS;
}

void* QEL_PidHandlerMap_Find(const QEL_PidHandlerMap* map, ZPR_UInt32 pid) {
    if (map == nullptr || !ValidPid(pid)) return nullptr;
    return map->values[pid & 0xFFFF];
}

// Keys below 8192 are found at once through used_pid_slot, which stores index + 1 so that 0 means
// unused. Larger keys have no slot and are found by a linear scan of used_pids.
ZPR_Int32 QEL_PidHandlerMap_ReservePid(QEL_PidHandlerMap* map, ZPR_UInt32 pid) {
    const ZPR_UInt16 key = static_cast<ZPR_UInt16>(pid & 0xFFFF);
    if (key < QEL_PID_COUNT) {
        if (map->used_pid_slot[key] != 0) return static_cast<ZPR_Int32>(map->used_pid_slot[key] - 1);
    } else {
        for (ZPR_UInt32 i = 0; i < map->used_pid_count; ++i) {
            if (map->used_pids[i] == key) return static_cast<ZPR_Int32>(i);
        }
    }
    if (map->used_pid_count == static_cast<ZPR_UInt32>(map->used_pid_capacity)) {
        // Sizes go 10, 20, 40 and so on. A capacity of 0, left by a failed Construct, starts again
        // at 10.
        const ZPR_Int32 capacity = map->used_pid_capacity > 0 ? map->used_pid_capacity * 2 : kInitialUsedCapacity;
        auto* grown = new (std::nothrow) ZPR_UInt16[static_cast<ZPR_Size>(capacity)];
        // On failure the old array, count and capacity are untouched.
        if (grown == nullptr) return -1;
        if (map->used_pid_count > 0) std::memcpy(grown, map->used_pids, map->used_pid_count * sizeof(ZPR_UInt16));
        delete[] map->used_pids;
        map->used_pids = grown;
        map->used_pid_capacity = capacity;
    }
    const ZPR_UInt32 index = map->used_pid_count++;
    map->used_pids[index] = key;
    // For example, the first PID reserved gets index 0, and its slot records 1.
    if (key < QEL_PID_COUNT) map->used_pid_slot[key] = index + 1;
    return static_cast<ZPR_Int32>(index);
}

ZPR_Result QEL_PidHandlerMap_AddHandler(QEL_PidHandlerMap* map, ZPR_UInt32 pid, void* context, QEL_PidHandler handler) {
    if (map == nullptr || handler == nullptr || !ValidPid(pid)) return ZPR_ERROR_INVALID_PARAMETERS;
    // malloc rather than new, because the free function the reader's maps use is std::free.
    auto* pair = static_cast<QEL_PidHandlerPair*>(std::malloc(sizeof(QEL_PidHandlerPair)));
    if (pair == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    pair->context = context;
    pair->handler = handler;
    // Reserving before Put means a failure leaves the map unchanged. Put cannot fail after this,
    // because the PID and the pair have both been checked.
    if (QEL_PidHandlerMap_ReservePid(map, pid) < 0) {
        std::free(pair);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    return QEL_PidHandlerMap_Put(map, pid, pair);
}

ZPR_Result QEL_PidHandlerMap_SetDefaultHandler(QEL_PidHandlerMap* map, void* context, QEL_PidHandler handler) {
    if (map == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    map->default_context = context;
    // A null handler is allowed. Dispatch then returns success for any PID that has no entry, and
    // reserves nothing.
    map->default_handler = handler;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PidHandlerMap_RemoveHandler(QEL_PidHandlerMap* map, ZPR_UInt32 pid) {
    // An out-of-range PID is reported as a missing entry, not as an invalid parameter.
    if (map == nullptr || !ValidPid(pid)) return ZPR_ERROR_NO_SUCH_ITEM;
    void*& slot = map->values[pid & 0xFFFF];
    if (slot == nullptr) return ZPR_ERROR_NO_SUCH_ITEM;
    void* old = slot;
    slot = nullptr;
    FreeEntryValue(map, old);
    return ZPR_SUCCESS;
}

ZPR_UInt16 QEL_PidHandlerMap_AllocatePid(QEL_PidHandlerMap* map) {
    // Candidates run from 32 to 0x1FFE, so the null PID is never handed out. Only reservations are
    // checked here, not entries stored with Put.
    for (ZPR_UInt16 candidate = QEL_PID_FIRST_ALLOCATABLE; candidate < QEL_PID_NULL; ++candidate) {
        if (map->used_pid_slot[candidate] == 0) {
            // If the array cannot grow, the caller gets the same answer as when every PID is
            // taken.
            if (QEL_PidHandlerMap_ReservePid(map, candidate) < 0) return QEL_PID_NULL;
            return candidate;
        }
    }
    return QEL_PID_NULL;
}

ZPR_Result QEL_PidHandlerMap_Dispatch(QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    // Masking to 13 bits keeps the index inside the 8192 slots, whatever the packet holds.
    const ZPR_UInt16 pid = packet->pid & 0x1FFF;
    // Every non-null value is read as a QEL_PidHandlerPair here, so values stored directly with
    // Put on a dispatched map must have that layout.
    if (const auto* pair = static_cast<const QEL_PidHandlerPair*>(map->values[pid])) {
        // The handler may remove or replace its own entry: nothing of it is touched after the call.
        const QEL_PidHandlerPair call = *pair;
        return call.handler(call.context, map, packet);
    }
    if (map->default_handler == nullptr) return ZPR_SUCCESS;
    // Reserving first records the PID as in use, so AllocatePid will not hand it out later. If the
    // array cannot grow, the default handler is not called.
    if (QEL_PidHandlerMap_ReservePid(map, pid) < 0) return ZPR_ERROR_OUT_OF_MEMORY;
    return map->default_handler(map->default_context, map, packet);
}
