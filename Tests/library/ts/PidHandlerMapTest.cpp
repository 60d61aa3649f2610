/*
 * Exercises a map from PID to a (context, handler) pair. Dispatch sends a packet to the handler of
 * its PID, otherwise to the default handler, and drops it if there is neither. The map also keeps
 * used_pids, the PIDs in the order they were first reserved, and AllocatePid searches that array
 * for the lowest free PID from 32 upward. Every handler here is a Handler<Id> writing to one
 * Recorder, so the log shows which handler ran on which PID. The Recorder's action lets a handler
 * change the map in the middle of Dispatch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "QelPidHandlerMap.h"
#include "TestSupport.h"

namespace {

using MapPtr = test_support::Owned<QEL_PidHandlerMap, QEL_PidHandlerMap_Destroy>;

MapPtr NewMap() {
    QEL_PidHandlerMap* map = nullptr;
    EXPECT_EQ(QEL_PidHandlerMap_Create(QEL_PidHandlerMap_FreeValue, &map), ZPR_SUCCESS);
    return MapPtr(map);
}

QEL_Mpeg2TsPacket PacketOn(ZPR_UInt16 pid) {
    // Value-initialised, so every field but pid is zero; the handlers read only pid.
    QEL_Mpeg2TsPacket packet{};
    packet.pid = pid;
    return packet;
}

// Records which handler saw which PID; a handler can run an action on the map while it runs.
struct Recorder {
    std::vector<std::pair<int, ZPR_UInt16>> calls;
    ZPR_Result result = ZPR_SUCCESS;
    // Runs after the call is logged, with the dispatching map, so any change it makes happens
    // inside Dispatch.
    void (*action)(Recorder*, QEL_PidHandlerMap*, ZPR_UInt16) = nullptr;
};

// Each Id yields a distinct function pointer, which is what lets a replacement of Handler<1> by
// Handler<2> on one PID show up in the log.
template <int Id>
ZPR_Result Handler(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->calls.emplace_back(Id, packet->pid);
    if (recorder->action != nullptr) recorder->action(recorder, map, packet->pid);
    return recorder->result;
}

std::vector<ZPR_UInt16> UsedPids(const QEL_PidHandlerMap* map) {
    return std::vector<ZPR_UInt16>(map->used_pids, map->used_pids + map->used_pid_count);
}

TEST(PidHandlerMap, DispatchesToTheHandlerOfThePidElseTheDefault) {
    MapPtr map = NewMap();
    Recorder recorder;
    const QEL_Mpeg2TsPacket on_100 = PacketOn(0x100);
    const QEL_Mpeg2TsPacket on_200 = PacketOn(0x200);

    // With no handler and no default, the packet is dropped and Dispatch still returns success.
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_200), ZPR_SUCCESS) << "no handler at all: dropped";
    EXPECT_TRUE(UsedPids(map.get()).empty()) << "and its PID is not recorded";

    ASSERT_EQ(QEL_PidHandlerMap_AddHandler(map.get(), 0x100, &recorder, Handler<1>), ZPR_SUCCESS);
    ASSERT_EQ(QEL_PidHandlerMap_SetDefaultHandler(map.get(), &recorder, Handler<9>), ZPR_SUCCESS);
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_100), ZPR_SUCCESS);
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_200), ZPR_SUCCESS);
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_200), ZPR_SUCCESS);
    const std::vector<std::pair<int, ZPR_UInt16>> expected = {{1, 0x100}, {9, 0x200}, {9, 0x200}};
    EXPECT_EQ(recorder.calls, expected);
    // 0x200 was dispatched twice but is listed once; reaching the default handler is enough to
    // reserve a PID.
    EXPECT_EQ(UsedPids(map.get()), (std::vector<ZPR_UInt16>{0x100, 0x200}));

    recorder.result = -42;
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_100), -42) << "handler results pass through";
}

TEST(PidHandlerMap, ReplacingAHandlerKeepsOneEntry) {
    MapPtr map = NewMap();
    Recorder recorder;
    ASSERT_EQ(QEL_PidHandlerMap_AddHandler(map.get(), 0x100, &recorder, Handler<1>), ZPR_SUCCESS);
    ASSERT_EQ(QEL_PidHandlerMap_AddHandler(map.get(), 0x100, &recorder, Handler<2>), ZPR_SUCCESS);
    const QEL_Mpeg2TsPacket packet = PacketOn(0x100);
    QEL_PidHandlerMap_Dispatch(map.get(), &packet);
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<int, ZPR_UInt16>>{{2, 0x100}}));
    EXPECT_EQ(UsedPids(map.get()), std::vector<ZPR_UInt16>{0x100});
    // PIDs compare on their low 16 bits.
    EXPECT_NE(QEL_PidHandlerMap_Find(map.get(), 0x10100), nullptr);
    // 0x2000 is one past the largest 13-bit PID and is refused, as is the null handler on the next
    // line.
    EXPECT_EQ(QEL_PidHandlerMap_AddHandler(map.get(), 0x2000, &recorder, Handler<1>), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_PidHandlerMap_AddHandler(map.get(), 0x100, &recorder, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

TEST(PidHandlerMap, HandlersMayChangeTheMapWhileTheyRun) {
    MapPtr map = NewMap();
    Recorder recorder;
    // Removes its own entry and registers another handler on a second PID.
    recorder.action = [](Recorder* self, QEL_PidHandlerMap* m, ZPR_UInt16 pid) {
        // Acts only for handler 1 on 0x100. Without the id check, the later default-handler call
        // on 0x100 would repeat the removal, and the removal would fail.
        if (pid != 0x100 || self->calls.back().first != 1) return;
        EXPECT_EQ(QEL_PidHandlerMap_RemoveHandler(m, 0x100), ZPR_SUCCESS);
        EXPECT_EQ(QEL_PidHandlerMap_AddHandler(m, 0x300, self, Handler<3>), ZPR_SUCCESS);
    };
    ASSERT_EQ(QEL_PidHandlerMap_AddHandler(map.get(), 0x100, &recorder, Handler<1>), ZPR_SUCCESS);
    ASSERT_EQ(QEL_PidHandlerMap_SetDefaultHandler(map.get(), &recorder, Handler<9>), ZPR_SUCCESS);
    const QEL_Mpeg2TsPacket on_100 = PacketOn(0x100);
    const QEL_Mpeg2TsPacket on_300 = PacketOn(0x300);
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_100), ZPR_SUCCESS);
    // The entry was removed during the first call, so this packet reaches default handler 9.
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_100), ZPR_SUCCESS);
    EXPECT_EQ(QEL_PidHandlerMap_Dispatch(map.get(), &on_300), ZPR_SUCCESS);
    const std::vector<std::pair<int, ZPR_UInt16>> expected = {{1, 0x100}, {9, 0x100}, {3, 0x300}};
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_EQ(UsedPids(map.get()), (std::vector<ZPR_UInt16>{0x100, 0x300})) << "0x100 stays reserved, once";
    // Removal leaves the PID in used_pids. A second removal, like removing a PID that was never
    // added, gives NO_SUCH_ITEM.
    EXPECT_EQ(QEL_PidHandlerMap_RemoveHandler(map.get(), 0x100), ZPR_ERROR_NO_SUCH_ITEM);
    EXPECT_EQ(QEL_PidHandlerMap_RemoveHandler(map.get(), 0x999), ZPR_ERROR_NO_SUCH_ITEM);
}

TEST(PidHandlerMap, AllocatesTheLowestPidNotSeen) {
    MapPtr map = NewMap();
    // Allocation records the PID it returns, which is why 32 leads the list checked below.
    EXPECT_EQ(QEL_PidHandlerMap_AllocatePid(map.get()), 32) << "empty map";
    Recorder recorder;
    ASSERT_EQ(QEL_PidHandlerMap_SetDefaultHandler(map.get(), &recorder, Handler<9>), ZPR_SUCCESS);
    for (ZPR_UInt16 pid : {33, 35, 5}) {
        const QEL_Mpeg2TsPacket packet = PacketOn(pid);
        QEL_PidHandlerMap_Dispatch(map.get(), &packet);
    }
    // 33 and 35 are taken and 5 lies below 32, so the lowest free PID is 34, then 36; each
    // allocation is appended.
    EXPECT_EQ(QEL_PidHandlerMap_AllocatePid(map.get()), 34);
    EXPECT_EQ(QEL_PidHandlerMap_AllocatePid(map.get()), 36);
    EXPECT_EQ(UsedPids(map.get()), (std::vector<ZPR_UInt16>{32, 33, 35, 5, 34, 36}));

    // The default handler's PID is reserved before the handler runs.
    static ZPR_UInt16 allocated = 0;
    // allocated is static because the lambda must stay captureless to convert to the action
    // pointer. 37 is already reserved when the handler allocates, so the handler receives 38.
    recorder.action = [](Recorder*, QEL_PidHandlerMap* m, ZPR_UInt16) { allocated = QEL_PidHandlerMap_AllocatePid(m); };
    const QEL_Mpeg2TsPacket on_37 = PacketOn(37);
    QEL_PidHandlerMap_Dispatch(map.get(), &on_37);
    EXPECT_EQ(allocated, 38);
}

TEST(PidHandlerMap, UsedPidArrayGrowsByDoublingAndAllocationEndsAtTheNullPid) {
    MapPtr map = NewMap();
    // The array starts with 10 slots. The 11th distinct PID doubles it to 20, and ReservePid
    // returns each PID's index, here pid - 100.
    EXPECT_EQ(map->used_pid_capacity, 10);
    for (ZPR_UInt16 pid = 100; pid < 111; ++pid) EXPECT_EQ(QEL_PidHandlerMap_ReservePid(map.get(), pid), pid - 100);
    EXPECT_EQ(map->used_pid_capacity, 20);
    EXPECT_EQ(QEL_PidHandlerMap_ReservePid(map.get(), 105), 5) << "known PIDs keep their index";
    EXPECT_EQ(map->used_pid_count, 11u);

    MapPtr full = NewMap();
    // Takes every PID from 32 to just below QEL_PID_NULL, so the allocator has nothing left to
    // give.
    for (ZPR_UInt16 pid = 32; pid < QEL_PID_NULL; ++pid) QEL_PidHandlerMap_ReservePid(full.get(), pid);
    const ZPR_UInt32 count = full->used_pid_count;
    const ZPR_Int32 capacity = full->used_pid_capacity;
    // With no free PID, allocation returns QEL_PID_NULL without appending or growing the array.
    EXPECT_EQ(QEL_PidHandlerMap_AllocatePid(full.get()), QEL_PID_NULL);
    EXPECT_EQ(full->used_pid_count, count);
    EXPECT_EQ(full->used_pid_capacity, capacity);
}

TEST(PidHandlerMap, ClearAndDestroyFreeEveryValue) {
    // Static so that a captureless lambda can serve as the map's free callback.
    static int freed = 0;
    freed = 0;
    QEL_PidHandlerMap* map = nullptr;
    ASSERT_EQ(QEL_PidHandlerMap_Create([](void* value) { ++freed; QEL_PidHandlerMap_FreeValue(value); }, &map),
              ZPR_SUCCESS);
    Recorder recorder;
    QEL_PidHandlerMap_AddHandler(map, 1, &recorder, Handler<1>);
    QEL_PidHandlerMap_AddHandler(map, 2, &recorder, Handler<1>);
    // Replacing PID 2's handler frees the old pair at once.
    QEL_PidHandlerMap_AddHandler(map, 2, &recorder, Handler<2>);
    EXPECT_EQ(freed, 1) << "the replaced pair";
    QEL_PidHandlerMap_Clear(map);
    // Clear frees the pairs of PIDs 1 and 2, and the map stays usable afterwards.
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(QEL_PidHandlerMap_Find(map, 1), nullptr);
    QEL_PidHandlerMap_AddHandler(map, 7, &recorder, Handler<1>);
    // The map is held raw so that Destroy runs here. It frees the one pair added after Clear,
    // which brings the count to 4.
    QEL_PidHandlerMap_Destroy(map);
    EXPECT_EQ(freed, 4);
}

}  // namespace
