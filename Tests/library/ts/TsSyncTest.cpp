/*
 * Checks the sync scan and the grid preference of the packet reader. QEL_TsSync_Find looks from a
 * given offset for a sync byte that is confirmed by sync bytes one and two packets later, and
 * returns the offset reached with a verdict. Near the end of the buffer it either waits for more
 * data or, once at_end is set, accepts packets that end at the end and gives up on partial ones.
 * QEL_TsSync_PreferGrid decides between a confirmed start and the next start on an earlier packet
 * grid.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "QelTsSync.h"
#include "TsTestSupport.h"

using ts_test::Bytes;

namespace {

// `size` zero bytes with a sync byte at each of `syncs`.
Bytes WithSyncs(ZPR_Size size, std::initializer_list<ZPR_Size> syncs) {
    // The zero fill means any byte not listed in syncs can never look like a sync byte.
    Bytes bytes(size, 0);
    for (ZPR_Size at : syncs) bytes[at] = QEL_MPEG2_TS_SYNC_BYTE;
    return bytes;
}

// One scan expectation: the input, where to start, whether more data can come, and the offset and
// verdict expected back.
struct SyncCase {
    const char* name;
    Bytes bytes;
    ZPR_Size from;
    bool at_end;
    ZPR_Size offset;
    QEL_TsSyncVerdict verdict;
};

TEST(TsSyncTest, FindsTheFirstConfirmedPacketStart) {
    // Confirmation needs sync bytes at both +188 and +376 while they are in the buffer: 5 with
    // only 193, or only 381, is passed over in favor of 20. With no candidate the offset is the
    // buffer size, and from is clamped to it. At the end, {0, 112, 188} in 300 bytes gives 112,
    // since 112 + 188 = 300 ends exactly at the end. {0, 188} in 250 bytes gives 0. In {0, 150}, 0
    // is contradicted at 188 and 150 is only a partial packet, so the verdict is NONE.
    const SyncCase cases[] = {
        {"aligned packets", WithSyncs(600, {0, 188, 376, 564}), 0, false, 0, QEL_TS_SYNC_CONFIRMED},
        {"garbage before the packets", WithSyncs(603, {3, 191, 379, 567}), 0, false, 3, QEL_TS_SYNC_CONFIRMED},
        {"a stray sync byte is passed over", WithSyncs(603, {1, 3, 191, 379, 567}), 0, false, 3, QEL_TS_SYNC_CONFIRMED},
        {"one confirmation is not enough", WithSyncs(700, {5, 193, 20, 208, 396, 584}), 0, false, 20,
         QEL_TS_SYNC_CONFIRMED},
        {"the second confirmation alone is not enough", WithSyncs(700, {5, 381, 20, 208, 396, 584}), 0, false, 20,
         QEL_TS_SYNC_CONFIRMED},
        {"starts at from", WithSyncs(800, {0, 188, 376, 564}), 1, false, 188, QEL_TS_SYNC_CONFIRMED},
        {"nothing at all", WithSyncs(500, {}), 0, false, 500, QEL_TS_SYNC_NONE},
        {"nothing at all at the end", WithSyncs(500, {}), 0, true, 500, QEL_TS_SYNC_NONE},
        {"empty", Bytes{}, 0, true, 0, QEL_TS_SYNC_NONE},
        {"from past the end", WithSyncs(10, {0}), 20, false, 10, QEL_TS_SYNC_NONE},
        {"confirmations past the end wait for more", WithSyncs(300, {10, 198}), 0, false, 10, QEL_TS_SYNC_NEED_MORE},
        {"a contradicted candidate does not wait", WithSyncs(300, {10, 250}), 0, false, 250, QEL_TS_SYNC_NEED_MORE},
        {"a part packet waits for more", WithSyncs(200, {100}), 0, false, 100, QEL_TS_SYNC_NEED_MORE},
        {"at the end a part packet is no packet", WithSyncs(200, {100}), 0, true, 200, QEL_TS_SYNC_NONE},
        {"at the end the last whole packets are taken", WithSyncs(376, {0, 188}), 0, true, 0, QEL_TS_SYNC_CONFIRMED},
        {"at the end the packets ending at the end win over a torn one", WithSyncs(300, {0, 112, 188}), 0, true, 112,
         QEL_TS_SYNC_CONFIRMED},
        {"at the end a packet before a part packet is taken", WithSyncs(250, {0, 188}), 0, true, 0,
         QEL_TS_SYNC_CONFIRMED},
        {"at the end a contradicted candidate is not", WithSyncs(300, {0, 150}), 0, true, 300, QEL_TS_SYNC_NONE},
    };
    for (const SyncCase& c : cases) {
        // The test vector is passed straight to QEL_TsSync_Find.
        const QEL_TsSyncScan scan = QEL_TsSync_Find(c.bytes, c.from, c.at_end);
        EXPECT_EQ(scan.offset, c.offset) << c.name;
        EXPECT_EQ(scan.verdict, c.verdict) << c.name;
    }
}

// On a real stream every packet start is confirmed, and the scan lands on the next one.
TEST(TsSyncTest, FollowsTheGridOfRealStreams) {
    for (const char* name : ts_test::kFixtures) {
        const Bytes stream = ts_test::LoadData(name);
        ASSERT_GE(stream.size(), 4 * QEL_MPEG2_TS_PACKET_SIZE) << name;
        // Starts just after a packet start and just before and after the second one must each land
        // on the next multiple of 188, less than one packet ahead.
        for (ZPR_Size from : {ZPR_Size{0}, ZPR_Size{1}, ZPR_Size{187}, ZPR_Size{189}}) {
            const QEL_TsSyncScan scan = QEL_TsSync_Find(stream, from, true);
            EXPECT_EQ(scan.verdict, QEL_TS_SYNC_CONFIRMED) << name;
            EXPECT_EQ(scan.offset % QEL_MPEG2_TS_PACKET_SIZE, 0u) << name << " from " << from;
            EXPECT_LT(scan.offset - from, QEL_MPEG2_TS_PACKET_SIZE) << name << " from " << from;
        }
        const std::span<const ZPR_UInt8> last(stream.data() + stream.size() - 200, 200);
        // In the last 200 bytes of a file of whole packets, the final packet starts at 200 - 188 =
        // 12, and at_end accepts it.
        EXPECT_EQ(QEL_TsSync_Find(last, 0, true).offset, 12u) << name;
    }
}

// A confirmed start off the grid of the packets before damage gives way to the next start on it
// only when that one is confirmed too.
TEST(TsSyncTest, PrefersTheGridOfThePacketsBeforeDamage) {
    // In the cases, phase is how far at lies past the grid. With 0 the start is already on the
    // grid, and with 100 the grid points are 0, 188, 376, and so on.
    struct GridCase {
        const char* name;
        Bytes bytes;
        ZPR_Size at;
        ZPR_Size phase;
        ZPR_Size expected;
    };
    // The grid start at 188 wins only with sync bytes at both 376 and 564. A second confirmation
    // past the end of the buffer does not count, so 100 is kept.
    const GridCase cases[] = {
        {"on the grid already", WithSyncs(800, {100, 288, 476}), 100, 0, 100},
        {"the grid confirmed", WithSyncs(800, {100, 288, 476, 188, 376, 564}), 100, 100, 188},
        {"the grid confirmed once only", WithSyncs(800, {100, 288, 476, 188, 376}), 100, 100, 100},
        {"the grid's confirmation past the end", WithSyncs(564, {100, 288, 476, 188, 376}), 100, 100, 100},
    };
    for (const GridCase& c : cases) EXPECT_EQ(QEL_TsSync_PreferGrid(c.bytes, c.at, c.phase), c.expected) << c.name;
}

}  // namespace
