#pragma once
// Where the output of each input piece ends. A stream fed its input in pieces (one memory stream
// per buffer or datagram) notes, when its reader reaches the end of a piece, the output position
// reached so far: every output byte of the packets completed within that piece lies before it,
// whether it is given out already, waits for a voucher or is held. Output that is dropped before
// it is given out moves the marks after it down, as it moves the bytes. The output given out is a
// prefix of the positions: a piece is decided once the bytes given out reach its mark.

#include <cstddef>
#include <deque>

#include "QelTsPacket.h"
#include "ZprResults.h"

class QEL_OutputMarks {
public:
    struct Mark {
        ZPR_UInt64 piece;     // the piece's number: the count of pieces started, from 1
        ZPR_UInt64 position;  // output bytes before the end of its output
    };

    // A new piece of the input starts (a new source was set).
    void StartPiece() { ++pieces_; }
    ZPR_UInt64 CurrentPiece() const { return pieces_; }

    // The reader reached the end of the current piece with `position` output bytes made or held;
    // a piece is marked once, where its end was first reached.
    void NoteEnd(ZPR_UInt64 position) {
        if (noted_ == pieces_) return;
        noted_ = pieces_;
        marks_.push_back({pieces_, position});
    }

    // Dropping output packets: the positions (as they were before this pass) come in ascending
    // order, and each packet dropped moves the marks after it down a packet.
    void StartDrops() {
        next_ = 0;
        dropped_ = 0;
    }
    void Drop(ZPR_UInt64 at) {
        for (; next_ < marks_.size() && marks_[next_].position <= at; ++next_) Shift(marks_[next_]);
        ++dropped_;
    }
    void FinishDrops() {
        if (dropped_ == 0) return;
        for (; next_ < marks_.size(); ++next_) Shift(marks_[next_]);
        dropped_ = 0;
    }

    // The first piece not taken yet, or null.
    const Mark* First() const { return marks_.empty() ? nullptr : &marks_.front(); }
    void TakeFirst() { marks_.pop_front(); }

private:
    void Shift(Mark& mark) const { mark.position -= dropped_ * QEL_MPEG2_TS_PACKET_SIZE; }

    std::deque<Mark> marks_;
    ZPR_UInt64 pieces_ = 0;
    ZPR_UInt64 noted_ = 0;
    std::size_t next_ = 0;     // the first mark the drop pass has not placed yet
    ZPR_UInt64 dropped_ = 0;   // packets dropped so far in the pass
};
