// Where each input piece's output ends, as output dropped before it is given out moves it.

#include "QelOutputMarks.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

constexpr ZPR_UInt64 kP = 188;

std::vector<std::pair<ZPR_UInt64, ZPR_UInt64>> Marks(QEL_OutputMarks marks) {
    std::vector<std::pair<ZPR_UInt64, ZPR_UInt64>> all;
    for (const QEL_OutputMarks::Mark* m = marks.First(); m != nullptr; m = marks.First()) {
        all.emplace_back(m->piece, m->position);
        marks.TakeFirst();
    }
    return all;
}

TEST(OutputMarksTest, APieceIsMarkedOnceWhereItsEndWasFirstReached) {
    QEL_OutputMarks marks;
    marks.NoteEnd(5 * kP);  // before any piece: nothing to mark
    marks.StartPiece();
    marks.NoteEnd(2 * kP);
    marks.NoteEnd(3 * kP);  // the end reached again
    marks.StartPiece();
    marks.StartPiece();  // a piece whose end was never reached (a failure) is not marked
    marks.NoteEnd(3 * kP);
    EXPECT_EQ(marks.CurrentPiece(), 3u);
    const std::vector<std::pair<ZPR_UInt64, ZPR_UInt64>> expected = {{1, 2 * kP}, {3, 3 * kP}};
    EXPECT_EQ(Marks(marks), expected);
}

// A packet dropped at `at` moves the marks after it (at or past its end) down a packet; the
// positions of one pass are those before it, and a mark at a packet's start stays.
TEST(OutputMarksTest, DroppedPacketsMoveTheMarksAfterThem) {
    QEL_OutputMarks marks;
    for (const ZPR_UInt64 end : {1 * kP, 3 * kP, 3 * kP, 6 * kP, 9 * kP}) {
        marks.StartPiece();
        marks.NoteEnd(end);
    }
    marks.StartDrops();
    marks.Drop(1 * kP);  // between the first mark and the second
    marks.Drop(3 * kP);  // right after the second and third, which stay after one drop
    marks.Drop(4 * kP);
    marks.FinishDrops();
    const std::vector<std::pair<ZPR_UInt64, ZPR_UInt64>> expected = {
        {1, 1 * kP}, {2, 2 * kP}, {3, 2 * kP}, {4, 3 * kP}, {5, 6 * kP}};
    EXPECT_EQ(Marks(marks), expected);
    // A pass without drops moves nothing.
    marks.StartDrops();
    marks.FinishDrops();
    EXPECT_EQ(Marks(marks), expected);
}

}  // namespace
