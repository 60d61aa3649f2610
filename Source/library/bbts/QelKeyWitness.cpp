#include "QelKeyWitness.h"

#include <algorithm>

namespace {

constexpr std::size_t kFirstRoom = 1024;
constexpr std::size_t kMostSigns = 256;

// Key changes a start of a later key vouches across (a crypto period may be a single packet).
constexpr int kMostSuccessions = 3;

ZPR_UInt32 NextOf(const QEL_BbtsKeyWitness::Keys& keys, ZPR_UInt32 id) {
    return id == 0 ? 0 : keys.next(keys.keys, id);
}

// Whether `later` is `key` or comes after it within a few announced key changes.
bool LeadsTo(const QEL_BbtsKeyWitness::Keys& keys, ZPR_UInt32 key, ZPR_UInt32 later) {
    for (int i = 0; i <= kMostSuccessions && key != 0; ++i, key = NextOf(keys, key)) {
        if (key == later) return true;
    }
    return false;
}

}  // namespace

QEL_BbtsKeyWitness::QEL_BbtsKeyWitness() {
    entries_.resize(kFirstRoom);
    signs_.reserve(kMostSigns);
}

void QEL_BbtsKeyWitness::Restart(const Keys& keys, ZPR_UInt64 seq) {
    DecideAll(keys);
    count_ = 0;
    first_waiting_ = 0;
    signs_.clear();
    last_good_seq_ = seq;
    last_good_key_ = 0;
    witnessing_ = false;
    lost_[0] = lost_[1] = false;
    failing_[0] = failing_[1] = false;
}

void QEL_BbtsKeyWitness::Drop(Entry& entry, bool damaged) {
    entry.state = kDecided;
    mixed_ = true;
    dropped_.push_back({entry.position, entry.pid, damaged});
}

// Whether a sign of lost packets (with `breaks_only`, of more than one packet) ends after input
// packet `from` and no later than `to`.
bool QEL_BbtsKeyWitness::SignBetween(ZPR_UInt64 from, ZPR_UInt64 to, bool breaks_only) const {
    return std::any_of(signs_.begin(), signs_.end(), [&](const Sign& s) {
        return !(breaks_only && s.one_lost) && s.end > from && s.end <= to;
    });
}

// Whether two breaks the counters place apart may enclose the packet: one shown after the last
// start that decrypted before it and by the packet, one wholly between the packet and `until`. The
// stretch between them may be of another period whose key has the packet's parity. (A counter that
// skipped one packet shows that packet lost, no break.)
bool QEL_BbtsKeyWitness::EnclosedByBreaks(const Entry& entry, ZPR_UInt64 until) const {
    bool before = false;
    bool after = false;
    for (const Sign& s : signs_) {
        if (s.one_lost) continue;
        before = before || (s.end > entry.since && s.end <= entry.seq);
        after = after || (s.begin >= entry.seq && s.end <= until);
    }
    return before && after;
}

// Whether the packet follows a start that decrypted under its own key (or one before it) with no
// sign of lost packets between.
bool QEL_BbtsKeyWitness::FollowsItsStart(const Entry& entry, const Keys& keys) const {
    return LeadsTo(keys, entry.since_key, entry.key) && !SignBetween(entry.since, entry.seq, true);
}

// Whether a sign of a break (more than one packet lost) lies wholly after input packet `from` and
// ends no later than `to`: the break it shows came after `from`.
bool QEL_BbtsKeyWitness::BreakAfter(ZPR_UInt64 from, ZPR_UInt64 to) const {
    return std::any_of(signs_.begin(), signs_.end(),
                       [&](const Sign& s) { return !s.one_lost && s.begin >= from && s.end <= to; });
}


// Whether the packet lies before a break: it follows a start of its key, and every sign of a break
// since that start lies wholly after it, one of them before `until`. (A counter that skips places
// the break after the previous packet of its own PID.)
bool QEL_BbtsKeyWitness::BeforeABreak(const Entry& entry, ZPR_UInt64 until, const Keys& keys) const {
    if (!LeadsTo(keys, entry.since_key, entry.key)) return false;
    bool after = false;
    for (const Sign& s : signs_) {
        if (s.one_lost || s.end <= entry.since) continue;
        // A sign since the last start whose packets lost may lie before the packet: the break
        // may lie before it too.
        if (s.begin < entry.seq) return false;
        after = after || s.end <= until;
    }
    return after;
}

void QEL_BbtsKeyWitness::OnGoodStart(std::size_t note, const Keys& keys) {
    Entry& start = entries_[note];
    // The stream runs on a key again: packets of the other parity come with the next key change,
    // whose key comes in force as the packets take that parity, and their own starts witness it.
    lost_[(start.parity & 1) ^ 1] = false;
    if (!mixed_ && start.key == run_key_ && signs_.empty() && note + 1 == count_) {
        // The common case: all that waits is of this start's key, with nothing lost about.
        failing_[start.parity & 1] = false;
        last_good_seq_ = start.seq;
        last_good_key_ = start.key;
        count_ = 0;
        first_waiting_ = 0;
        return;
    }
    const ZPR_UInt32 key = start.key;
    const ZPR_UInt32 next = NextOf(keys, key);
    failing_[start.parity & 1] = false;
    for (std::size_t i = first_waiting_; i < note; ++i) {
        Entry& e = entries_[i];
        if (e.state == kDecided) continue;
        if (e.state == kLeft) {
            // A packet of its PID came after the start that proved the break, following on: the
            // break lay before it.
            if (keys.last_seen[e.pid] > taken_seq_) Drop(e, false);
            continue;
        }
        if (e.state == kFailingStart) {
            // A start that decrypted under no key, before one of its parity that decrypts: damaged.
            if (e.parity == start.parity) Drop(e, true);
            continue;
        }
        if (LeadsTo(keys, e.key, key)) {
            if (EnclosedByBreaks(e, start.seq)) {
                Drop(e, false);
            } else {
                Vouch(e);
            }
        } else if (e.key == next) {
            // The packets went back to this start's key. With nothing lost between, the packet of
            // the key after it came damaged (its parity flipped). Otherwise either it came before
            // its time (a replay) or this start came late (a late datagram, after which the
            // packets go on with the key after): it waits for a start of its own key while this
            // key's starts come on other PIDs only.
            if (!SignBetween(e.seq, start.seq)) {
                Drop(e, true);
            } else if (e.passed_by == QEL_PID_NONE) {
                e.passed_by = start.pid;
                mixed_ = true;
            } else if (e.passed_by == start.pid || EnclosedByBreaks(e, start.seq)) {
                Drop(e, false);
            }
        } else if (BeforeABreak(e, start.seq, keys)) {
            Vouch(e);
        } else {
            Drop(e, false);
        }
    }
    Vouch(start);
    last_good_seq_ = start.seq;
    last_good_key_ = key;
    Advance();
}

void QEL_BbtsKeyWitness::OnTakenStart(std::size_t note, ZPR_UInt32 left, ZPR_UInt32 taken, const Keys& keys) {
    Entry& start = entries_[note];
    for (std::size_t i = first_waiting_; i < note; ++i) {
        Entry& e = entries_[i];
        if (e.state == kDecided || e.parity != start.parity || (e.key != left && e.state != kFailingStart)) continue;
        const auto own_pid_broke_after = [&] {
            return std::any_of(signs_.begin(), signs_.end(),
                               [&](const Sign& g) { return !g.one_lost && g.pid == e.pid && g.begin >= e.seq; });
        };
        if (e.state == kWaiting && (BeforeABreak(e, start.seq, keys) || (FollowsItsStart(e, keys) && own_pid_broke_after()))) {
            Vouch(e);
        } else if (e.state == kWaiting && FollowsItsStart(e, keys)) {
            e.state = kLeft;  // its PID's next packet tells on which side of the break it lies
            mixed_ = true;
        } else {
            Drop(e, false);
        }
    }
    start.key = taken;
    taken_seq_ = start.seq;
    OnGoodStart(note, keys);
}

void QEL_BbtsKeyWitness::OnFailingStart(std::size_t note, const Keys& keys) {
    Entry& start = entries_[note];
    const std::size_t p = start.parity & 1;
    start.state = kFailingStart;
    mixed_ = true;
    if (!failing_[p]) {
        failing_[p] = true;
        return;
    }
    // A second start of the parity that decrypts under no key: the stream broke since the last
    // start that decrypted. Its packets since then are dropped, and so are those after it until a
    // start decrypts under a key a KSM offers.
    for (std::size_t i = first_waiting_; i <= note; ++i) {
        Entry& e = entries_[i];
        if (e.state == kDecided || e.parity != start.parity) continue;
        if (e.state == kWaiting && BeforeABreak(e, start.seq, keys)) {
            Vouch(e);
        } else {
            Drop(e, false);
        }
    }
    failing_[p] = false;
    lost_[p] = true;
    Advance();
}

void QEL_BbtsKeyWitness::NoteSign(ZPR_UInt16 pid, ZPR_UInt64 begin, ZPR_UInt64 end, bool one_lost) {
    bool vouched = false;
    for (std::size_t i = first_waiting_; i < count_; ++i) {
        Entry& e = entries_[i];
        if (e.state != kLeft || e.pid != pid || begin < e.seq) continue;
        // The PID's first packet after the start that proved the break shows it: the packet lay
        // before it. One that came later shows another break: the packet's PID followed on past
        // the first.
        if (begin <= taken_seq_ && !one_lost) {
            Vouch(e);
        } else {
            Drop(e, false);
        }
        vouched = true;
    }
    if (vouched) Advance();
    if (!Waiting()) {
        // Nothing waits: only signs after the next start that decrypts can matter.
        signs_.clear();
    }
    if (signs_.size() == kMostSigns) signs_.erase(signs_.begin());
    signs_.push_back({pid, begin, end, one_lost});
}

void QEL_BbtsKeyWitness::DecideAll(const Keys& keys) {
    const ZPR_UInt64 end = count_ == 0 ? 0 : entries_[count_ - 1].seq + 1;
    // A start that decrypted under no key with none after it to show whether it came damaged: with
    // no sign of a break after the last start that decrypted, it did (only it is dropped);
    // otherwise the stream broke there, and what waits of its parity is dropped but for the
    // packets a sign places before the break.
    for (std::size_t i = first_waiting_; i < count_; ++i) {
        Entry& f = entries_[i];
        if (f.state != kFailingStart) continue;
        if (!BreakAfter(f.since, end)) {
            Drop(f, true);
            continue;
        }
        for (std::size_t j = first_waiting_; j < count_; ++j) {
            Entry& e = entries_[j];
            if (e.state == kDecided || e.parity != f.parity || e.seq < f.since) continue;
            if (e.state == kWaiting && BeforeABreak(e, f.seq, keys)) {
                Vouch(e);
            } else {
                Drop(e, false);
            }
        }
    }
    for (std::size_t i = first_waiting_; i < count_; ++i) {
        Entry& e = entries_[i];
        if (e.state == kDecided) continue;
        // A packet of the key after the one the packets went back to, with nothing lost between.
        bool went_back = false;
        for (std::size_t j = i + 1; j < count_; ++j) {
            const Entry& later = entries_[j];
            if (later.parity == e.parity) continue;
            went_back = NextOf(keys, later.key) == e.key && !SignBetween(e.seq, later.seq);
            break;
        }
        // No start after it: a packet after a break, or of a key that does not follow from the
        // last start's, has nothing to show its key.
        const bool unconfirmed =
            BreakAfter(e.since, e.seq) || (e.since_key != 0 && !LeadsTo(keys, e.since_key, e.key));
        if (went_back || e.passed_by != QEL_PID_NONE || e.state == kLeft) {
            Drop(e, went_back);
        } else if (unconfirmed || EnclosedByBreaks(e, end)) {
            Drop(e, false);
        } else {
            Vouch(e);
        }
    }
    failing_[0] = failing_[1] = false;
    Advance();
}

void QEL_BbtsKeyWitness::Bound(ZPR_UInt64 produced) {
    while (first_waiting_ < count_ && entries_[first_waiting_].position + kHoldLimit < produced) {
        Entry& e = entries_[first_waiting_];
        // No start came in time (a programme whose PES starts stopped): the key it was decrypted
        // with serves, unless a start showed it does not.
        if (e.state == kWaiting && e.passed_by == QEL_PID_NONE) {
            Vouch(e);
        } else {
            Drop(e, true);
        }
        Advance();
    }
}

ZPR_UInt64 QEL_BbtsKeyWitness::DecidedEnd(ZPR_UInt64 produced) const {
    return first_waiting_ < count_ ? entries_[first_waiting_].position : produced;
}

void QEL_BbtsKeyWitness::Shift(const std::vector<ZPR_UInt64>& sorted_positions) {
    if (sorted_positions.empty()) return;
    std::size_t passed = 0;
    for (std::size_t i = first_waiting_; i < count_; ++i) {
        Entry& e = entries_[i];
        while (passed < sorted_positions.size() && sorted_positions[passed] < e.position) ++passed;
        e.position -= static_cast<ZPR_UInt64>(passed) * 188;
    }
}

void QEL_BbtsKeyWitness::Advance() {
    while (first_waiting_ < count_ && entries_[first_waiting_].state == kDecided) ++first_waiting_;
    if (first_waiting_ == count_) {
        count_ = 0;
        first_waiting_ = 0;
        // Signs before the last start that decrypted tell nothing of the packets to come.
        std::erase_if(signs_, [&](const Sign& s) { return s.end <= last_good_seq_; });
    }
}

// Makes room for a note: the decided notes at the front are forgotten, and the room grows when
// that is not enough (the hold's bound keeps what waits small).
void QEL_BbtsKeyWitness::MakeRoom() {
    std::move(entries_.begin() + static_cast<std::ptrdiff_t>(first_waiting_),
              entries_.begin() + static_cast<std::ptrdiff_t>(count_), entries_.begin());
    count_ -= first_waiting_;
    first_waiting_ = 0;
    if (count_ == entries_.size()) entries_.resize(2 * entries_.size());
}
