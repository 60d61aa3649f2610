#include "QelUdpPacketJoiner.h"

#include <cstring>
#include <new>

#include "QelTsSync.h"

namespace {

constexpr ZPR_Size kPacketSize = QEL_MPEG2_TS_PACKET_SIZE;
constexpr ZPR_UInt8 kSync = QEL_MPEG2_TS_SYNC_BYTE;

// `record` is only scratch room, one for many packets: building one costs more than a parse.
bool Parses(const ZPR_UInt8* bytes, QEL_Mpeg2TsPacket& record) {
    return QEL_Mpeg2TsPacket_Parse(bytes, &record) == ZPR_SUCCESS;
}

// The quick check of a datagram in step: every whole packet starts with the sync byte and parses,
// and a trailing part packet starts with the sync byte.
bool PacketsAreSound(const ZPR_UInt8* bytes, ZPR_Size size) {
    QEL_Mpeg2TsPacket record;
    ZPR_Size at = 0;
    for (; at + kPacketSize <= size; at += kPacketSize) {
        if (bytes[at] != kSync || !Parses(bytes + at, record)) return false;
    }
    return at == size || bytes[at] == kSync;
}

}  // namespace

// One pass over the held bytes and a datagram's, laid out one after the other: packets found are
// gathered at the front (never past the bytes still to read), skipped bytes are counted, and what
// must wait for the next datagram is marked.
class UdpPacketJoiner::Pass {
public:
    Pass(ZPR_UInt8* bytes, ZPR_Size size, ZPR_Size datagram_start)
        : bytes_(bytes), size_(size), datagram_start_(datagram_start), hold_from_(size) {}

    // A packet is due at `at`: true when the bytes confirm it, and the packets from there are
    // taken. False, with nothing done, when they deny it.
    bool StartDue(ZPR_Size at) { return StartDue(at, Find(at)); }

    // From `at`, packets start where the scan confirms one.
    void Scan(ZPR_Size at) { Scan(at, Find(at)); }

    // A datagram's own bytes from `at`: packets are due there, else found by the scan (one scan
    // answers both).
    void StartDatagram(ZPR_Size at) {
        const QEL_TsSyncScan scan = Find(at);
        if (!StartDue(at, scan)) Scan(at, scan);
    }

    // The bytes of short datagrams on trial, held in [from, end) behind a part packet that does
    // not go on (none when `from` is 0): a packet that the scan confirms among them is taken, with
    // those after it; true when there was one. The part packet's own bytes are not searched: a
    // sync byte there on the grid of the datagram's packets would be confirmed by them alone.
    bool StartInside(ZPR_Size from, ZPR_Size end) {
        if (from == 0) return false;
        const QEL_TsSyncScan scan = Find(from);
        if (scan.verdict != QEL_TS_SYNC_CONFIRMED || scan.offset >= end) return false;
        Skip(0, scan.offset);
        Walk(scan.offset);
        return true;
    }

    // Packets follow one another from `at`, where one was found.
    void Walk(ZPR_Size at) {
        for (;;) {
            const ZPR_Size rest = size_ - at;
            if (rest < kPacketSize) {
                if (rest != 0) Hold(at, Held::kPartPacket);
                return;
            }
            if (rest == kPacketSize || bytes_[at + kPacketSize] == kSync) {
                Take(at);
                at += kPacketSize;
                continue;
            }
            // The next packet does not follow: when a confirmed start lies inside this packet, it
            // was cut short there.
            const QEL_TsSyncScan scan = OnGrid(at, Find(at + 1));
            if (scan.verdict != QEL_TS_SYNC_NONE && scan.offset < at + kPacketSize) {
                if (scan.verdict == QEL_TS_SYNC_NEED_MORE) {
                    Hold(at, Held::kSuspect);
                    return;
                }
                Skip(at, scan.offset);
                at = scan.offset;
                continue;
            }
            Take(at);
            if (!Resume(at + kPacketSize, scan)) return;
            at = scan.offset;
        }
    }

    bool Holds() const { return hold_from_ != size_; }
    ZPR_Size HoldFrom() const { return hold_from_; }
    Held HoldKind() const { return hold_kind_; }
    ZPR_Size Gathered() const { return out_; }
    ZPR_Size Skipped() const { return skipped_; }
    ZPR_Size SkippedOfDatagram() const { return skipped_of_datagram_; }

private:
    QEL_TsSyncScan Find(ZPR_Size from) const { return QEL_TsSync_Find({bytes_, size_}, from, false); }

    // A confirmed start off the grid of the packet at `grid` gives way to the next start on it
    // that the sync bytes confirm as well.
    QEL_TsSyncScan OnGrid(ZPR_Size grid, QEL_TsSyncScan scan) const {
        if (scan.verdict == QEL_TS_SYNC_CONFIRMED) {
            scan.offset = QEL_TsSync_PreferGrid({bytes_, size_}, scan.offset, (scan.offset - grid) % kPacketSize);
        }
        return scan;
    }

    // `scan` is Find(at). A due packet whose next sync bytes are damaged is still in step when
    // the packets after the damage are confirmed on its grid (a candidate alone may be a stray
    // sync byte).
    bool StartDue(ZPR_Size at, const QEL_TsSyncScan& scan) {
        if (scan.verdict == QEL_TS_SYNC_NONE || bytes_[at] != kSync) return false;
        if (scan.offset != at) {
            if (scan.verdict != QEL_TS_SYNC_CONFIRMED || (OnGrid(at, scan).offset - at) % kPacketSize != 0) {
                return false;
            }
            Walk(at);
            return true;
        }
        if (scan.verdict == QEL_TS_SYNC_CONFIRMED || size_ - at >= kPacketSize) {
            Walk(at);
        } else {
            Hold(at, Held::kPartPacket);
        }
        return true;
    }

    void Scan(ZPR_Size at, const QEL_TsSyncScan& scan) {
        if (Resume(at, scan)) Walk(scan.offset);
    }

    // Skips from `from` to the scan's answer; true when it confirmed a packet there.
    bool Resume(ZPR_Size from, const QEL_TsSyncScan& scan) {
        Skip(from, scan.offset);
        if (scan.verdict == QEL_TS_SYNC_CONFIRMED) return true;
        if (scan.verdict == QEL_TS_SYNC_NEED_MORE) Hold(scan.offset, Held::kCandidate);
        return false;
    }

    // A packet that does not parse is skipped like damage.
    void Take(ZPR_Size at) {
        if (!Parses(bytes_ + at, record_)) {
            Skip(at, at + kPacketSize);
            return;
        }
        if (out_ != at) std::memmove(bytes_ + out_, bytes_ + at, kPacketSize);
        out_ += kPacketSize;
    }

    void Skip(ZPR_Size from, ZPR_Size to) {
        skipped_ += to - from;
        if (to > datagram_start_) skipped_of_datagram_ += to - (from > datagram_start_ ? from : datagram_start_);
    }

    void Hold(ZPR_Size from, Held kind) {
        hold_from_ = from;
        hold_kind_ = kind;
    }

    ZPR_UInt8* bytes_;
    ZPR_Size size_;
    ZPR_Size datagram_start_;
    ZPR_Size out_ = 0;
    ZPR_Size skipped_ = 0;
    ZPR_Size skipped_of_datagram_ = 0;
    ZPR_Size hold_from_;
    Held hold_kind_ = Held::kPartPacket;
    QEL_Mpeg2TsPacket record_;
};

ZPR_Result UdpPacketJoiner::Create(ZPR_Size max_payload_size) {
    work_.reset(new (std::nothrow) ZPR_UInt8[kMaxHeld + max_payload_size]);
    return work_ == nullptr ? ZPR_ERROR_OUT_OF_MEMORY : ZPR_SUCCESS;
}

UdpPacketJoiner::Packets UdpPacketJoiner::Take(std::span<const ZPR_UInt8> payload) {
    ZPR_Size superseded = 0;
    return TakeAside(payload, &superseded);
}

// A part packet set aside goes on in this datagram when the part packet held since does not;
// `superseded` then counts what the datagram in between left held, which is skipped. Short
// datagrams on trial are strays when the datagram goes on from the bytes before them and not from
// them; bytes that cannot show the next sync byte decide nothing yet. When neither goes on, they
// stay on trial in the part packet set aside.
UdpPacketJoiner::Packets UdpPacketJoiner::TakeAside(std::span<const ZPR_UInt8> payload, ZPR_Size* superseded) {
    const bool trial_decided = state_.on_trial_from != 0 && state_.size + payload.size() > kPacketSize;
    ZPR_Size given_up = 0;
    // A packet that short datagrams completed exactly is decided by the datagram alone (see
    // Resynchronise): after a loss, a part packet whose rest is lost may go on, on the grid, in the
    // datagram after short bytes of exactly the length it lacks, which no sync byte tells from a
    // stray datagram.
    if (trial_decided && state_.size != kPacketSize) {
        const ZPR_Size going_on = BytesGoingOn({state_.bytes.data(), state_.size}, state_.on_trial_from, payload, true);
        if (going_on != 0) {
            *superseded += state_.size - going_on;
            state_.size = going_on;
            state_.on_trial_from = 0;
        }
    }
    if (state_.aside_size != 0) {
        const ZPR_Size aside = state_.aside_size;
        const ZPR_Size aside_trial_from = state_.aside_on_trial_from;
        state_.aside_size = 0;
        state_.aside_on_trial_from = 0;
        // A part packet found in step competes, and so does a packet found again after the loss:
        // bytes that tell nothing leave either in place, as the datagram that did not go on from
        // the part set aside came after it.
        const bool held_part = state_.size != 0 && state_.kind == Held::kPartPacket;
        const bool held_found = state_.size != 0 && state_.kind == Held::kCandidate;
        const bool held_goes_on = (held_part || held_found) && GoesOn({state_.bytes.data(), state_.size}, payload, true);
        const ZPR_Size going_on =
            held_goes_on ? 0 : BytesGoingOn({state_.aside.data(), aside}, aside_trial_from, payload, !held_part);
        if (going_on != 0) {
            *superseded += state_.size + aside - going_on;
            std::memcpy(state_.bytes.data(), state_.aside.data(), going_on);
            state_.size = going_on;
            state_.kind = Held::kPartPacket;
        } else {
            given_up += aside;
        }
    }
    Packets found = TakeHeld(payload);
    if (trial_decided) state_.on_trial_from = 0;
    found.skipped += *superseded;
    found.given_up += given_up;
    return found;
}

// Of a part packet whose bytes from `trial_from` (0: none) came in short datagrams on trial, how
// many go on in the datagram: all, those before the ones on trial, or none.
ZPR_Size UdpPacketJoiner::BytesGoingOn(std::span<const ZPR_UInt8> part, ZPR_Size trial_from,
                                       std::span<const ZPR_UInt8> payload, bool unopposed) {
    if (GoesOn(part, payload, unopposed)) return static_cast<ZPR_Size>(part.size());
    if (trial_from != 0 && GoesOn(part.first(trial_from), payload, unopposed)) return trial_from;
    return 0;
}

// Whether the part packet goes on in the datagram: the sync bytes due after it are there. Bytes
// that end before the next one is due tell nothing; `unopposed` takes them as going on.
bool UdpPacketJoiner::GoesOn(std::span<const ZPR_UInt8> part, std::span<const ZPR_UInt8> payload, bool unopposed) {
    std::memcpy(work_.get(), part.data(), part.size());
    std::memcpy(work_.get() + part.size(), payload.data(), payload.size());
    const auto size = static_cast<ZPR_Size>(part.size() + payload.size());
    const QEL_TsSyncScan scan = QEL_TsSync_Find({work_.get(), size}, 0, false);
    if (scan.offset != 0 || scan.verdict == QEL_TS_SYNC_NONE) return false;
    return scan.verdict == QEL_TS_SYNC_CONFIRMED || size > kPacketSize || unopposed;
}

UdpPacketJoiner::Packets UdpPacketJoiner::TakeHeld(std::span<const ZPR_UInt8> payload) {
    const ZPR_Size held = state_.size;
    const auto size = static_cast<ZPR_Size>(held + payload.size());
    const bool in_step = held == 0 || state_.kind == Held::kPartPacket;
    if (in_step) {
        const ZPR_UInt8* bytes = payload.data();
        if (held != 0) {
            std::memcpy(work_.get(), state_.bytes.data(), held);
            std::memcpy(work_.get() + held, payload.data(), payload.size());
            bytes = work_.get();
        }
        if (PacketsAreSound(bytes, size)) {
            const ZPR_Size whole = size - size % kPacketSize;
            state_.size = size - whole;
            state_.kind = Held::kPartPacket;
            std::memcpy(state_.bytes.data(), bytes + whole, state_.size);
            return {{bytes, whole}};
        }
        if (held == 0) std::memcpy(work_.get(), payload.data(), payload.size());
    } else {
        std::memcpy(work_.get(), state_.bytes.data(), held);
        std::memcpy(work_.get() + held, payload.data(), payload.size());
    }
    return Resynchronise(held, size);
}

// The slow path, over the held bytes and the datagram's in the work area.
UdpPacketJoiner::Packets UdpPacketJoiner::Resynchronise(ZPR_Size held, ZPR_Size size) {
    Pass pass(work_.get(), size, held);
    ZPR_Size unproven = 0;
    if (held == 0) {
        pass.StartDatagram(0);
    } else if (state_.kind == Held::kCandidate) {
        pass.Scan(0);
    } else if (state_.kind == Held::kSuspect) {
        pass.Walk(0);
    } else if (!pass.StartDue(0) && !pass.StartInside(state_.on_trial_from, held)) {
        // This datagram does not continue the part packet: it is taken on its own, and the part
        // packet is set aside for the next one. A packet completed on trial that a datagram of
        // packets does not go on from is no packet: its part is given up and the short bytes are
        // skipped (a datagram without one, a stray, leaves it to the next).
        pass.StartDatagram(held);
        if (held == kPacketSize && state_.on_trial_from != 0 && pass.Gathered() != 0) {
            unproven = state_.on_trial_from;
        } else {
            std::memcpy(state_.aside.data(), state_.bytes.data(), held);
            state_.aside_size = held;
            state_.aside_on_trial_from = state_.on_trial_from;
        }
    }
    Packets found;
    found.packets = {work_.get(), pass.Gathered()};
    found.skipped = pass.Skipped() + (unproven != 0 ? held - unproven : 0);
    found.given_up = unproven;
    skipped_of_datagram_ = pass.SkippedOfDatagram();
    found.all_skipped = size > held && pass.SkippedOfDatagram() == size - held;
    state_.size = size - pass.HoldFrom();
    state_.kind = pass.HoldKind();
    std::memcpy(state_.bytes.data(), work_.get() + pass.HoldFrom(), state_.size);
    return found;
}

// The datagram fits when it goes on from what is held: none of its bytes and none held are
// skipped (but what a stray datagram left, when it goes on from a part packet set aside, or short
// ones on trial), and nothing is set aside. Joined to a part packet that it does not complete, it
// shows no sync byte to tell it from a stray one: it is on trial until the next datagram.
bool UdpPacketJoiner::TakeContinuation(std::span<const ZPR_UInt8> payload, Packets* found) {
    // A packet completed on trial waits for the next datagram, as nothing would be held without it.
    if ((state_.size == 0 && state_.aside_size == 0) || state_.size == kPacketSize || payload.empty()) return false;
    const State saved = state_;
    ZPR_Size superseded = 0;
    skipped_of_datagram_ = 0;
    Packets joined = TakeAside(payload, &superseded);
    // Behind packets found again after a loss, the scan may pass over held bytes that the datagram
    // shows were no packet start; it goes on from the packet found when none of its own bytes is
    // skipped.
    const bool found_again = saved.size != 0 && saved.kind == Held::kCandidate && skipped_of_datagram_ == 0;
    if ((joined.skipped != superseded && !found_again) || state_.aside_size != 0) {
        state_ = saved;
        return false;
    }
    if (joined.packets.size() == kPacketSize && state_.size == 0 && payload.size() < kPacketSize) {
        // The datagram completes the packet held with exactly its missing bytes, which no sync byte
        // confirms: after a loss they may belong to another packet. The packet is held on trial
        // until the next datagram shows whether it goes on from it.
        std::memcpy(state_.bytes.data(), joined.packets.data(), kPacketSize);
        state_.size = kPacketSize;
        state_.kind = Held::kPartPacket;
        if (state_.on_trial_from == 0) state_.on_trial_from = kPacketSize - static_cast<ZPR_Size>(payload.size());
        joined.packets = {};
        *found = joined;
        return true;
    }
    if (!joined.packets.empty() || state_.kind != Held::kPartPacket) {
        state_.on_trial_from = 0;
    } else if (state_.on_trial_from == 0) {
        state_.on_trial_from = state_.size - static_cast<ZPR_Size>(payload.size());
    }
    *found = joined;
    return true;
}
