#include "QelDecryptingInputStream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "QelAesCbc.h"
#include "QelCat.h"
#include "QelContentId.h"
#include "QelDescriptors.h"
#include "QelKeyStreamDecrypter.h"
#include "QelKsmSection.h"
#include "QelMarlinCaDescriptor.h"
#include "QelNotice.h"
#include "QelOutputMarks.h"
#include "QelPidHandlerMap.h"
#include "QelPmt.h"
#include "QelPsiSection.h"
#include "QelRightsUrlTable.h"
#include "ZprString.h"

namespace {

// A section's raw bytes: a 3-byte header and a 12-bit section_length.
constexpr ZPR_Size kMaxSectionSize = 3 + QEL_PSI_MAX_LENGTH_FIELD;

// Scrambling control that no key stands for: a packet carrying it came damaged.
constexpr ZPR_UInt8 kReservedScramblingControl = 1;

// Output held while the stream waits to know which key serves a scrambled packet: the next PCR
// decides within 100 ms, so the hold is bounded by bytes (100 ms of a stream of 80 Mbit/s), not by
// a count of packets. Its room grows as a hold needs it, from room for a few hundred packets.
constexpr ZPR_Size kHoldLimit = 1024 * 1024;
constexpr ZPR_Size kHoldFirstRoom = 64 * 1024;
// Decrypted packets that wait for a voucher: at most as many as the hold takes (100 ms at
// 80 Mbit/s); more than that without a PCR are trusted.
constexpr ZPR_Size kUndecidedRoom = kHoldLimit / QEL_MPEG2_TS_PACKET_SIZE;
// Output made at a time in the carry when the caller's buffer cannot take it behind the carry.
constexpr ZPR_Size kCarryStep = 348 * QEL_MPEG2_TS_PACKET_SIZE;
// Room a handler's output may take (a section of 4096 bytes takes 24 packets).
constexpr ZPR_Size kHandlerRoom = 24 * QEL_MPEG2_TS_PACKET_SIZE;
constexpr ZPR_UInt8 kNoContinuityCounter = 0xFF;
// Bytes in which two KSMs of different crypto periods differ at least: a wrapped key.
constexpr std::size_t kOtherKeysBytes = 16;
// The last bytes of a packet, which tell a duplicate (the same packet sent twice) from another
// packet whose counter happens to repeat: a payload's end, never a PCR.
constexpr ZPR_Size kTailOffset = QEL_MPEG2_TS_PACKET_SIZE - 8;

ZPR_UInt64 TailOf(const ZPR_UInt8* packet) {
    ZPR_UInt64 tail;
    std::memcpy(&tail, packet + kTailOffset, sizeof(tail));
    return tail;
}

// Whether a payload starts with the PES start code 00 00 01 (at least 3 bytes).
bool StartsPes(const ZPR_UInt8* payload) { return payload[0] == 0 && payload[1] == 0 && payload[2] == 1; }

// The 4-byte header of a decrypted packet: as read, with transport_scrambling_control cleared.
void CopyHeaderUnscrambled(const ZPR_UInt8* in, ZPR_UInt8* out) {
    std::memcpy(out, in, 3);
    out[3] = static_cast<ZPR_UInt8>(in[3] & 0x3F);
}

class DecryptingStream final : public QEL_PacketStream<> {
public:
    DecryptingStream(const QEL_CryptoInterface& crypto, const QEL_RightsUrlCallback* callback) : crypto_(crypto) {
        if (callback != nullptr) callback_ = *callback;
    }
    ~DecryptingStream() override;

    ZPR_Result Open(ZPR_InputStream* source);
    bool HoldsOutput() const { return hold_ != Hold::kNone || carry_end_ != carry_begin_; }
    QEL_OutputMarks* OutputMarks() { return &marks_; }

protected:
    ZPR_Result ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) override;
    void InputStreamSet() override { marks_.StartPiece(); }

private:
    ZPR_Result OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnKsmPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnEsPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnCatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnOtherPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);

    ZPR_Result Produce(ZPR_UInt8* target, ZPR_Size room, ZPR_Size* count);
    void NoteUndecided(const ZPR_UInt8* at);
    void Vouch() { undecided_count_ = 0; }
    void Doom();
    ZPR_Size DropDoomed(ZPR_UInt8* region, ZPR_UInt64 region_at, ZPR_Size size);
    void DecideAtEnd(const ZPR_UInt8* region, ZPR_UInt64 region_at, ZPR_Size size);
    void LearnPes(const ZPR_UInt8* packet);
    ZPR_UInt64 DecidedEnd() const { return undecided_count_ != 0 ? undecided_[0] : produced_; }
    ZPR_Result MakeCarryRoom(ZPR_Size bytes);
    ZPR_Result HandleDirectly(ZPR_UInt8* out, bool* handled);
    ZPR_Result DecryptWrittenPayloads();
    ZPR_Result HandleCompletePmt(QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid);
    ZPR_Result UseContentId(const QEL_Descriptor* marlin);
    ZPR_Result HandleCompleteKsm(ZPR_UInt16 pid);
    ZPR_Result RefuseKsm(ZPR_Result result, ZPR_UInt16 pid);
    void ClearHeldKsmFailure(bool damaged);
    ZPR_Result NameKeyFailure(const char* content_id, ZPR_Result result);
    ZPR_Result SkipDamagedPacket(ZPR_UInt16 pid);
    ZPR_UInt64 DamageSigns() const;
    bool ContinuityBroken(const QEL_Mpeg2TsPacket* packet);
    void KeysConfirmed();
    ZPR_Result NotePcr(const QEL_AdaptationField* adaptation_field);
    ZPR_Result StartHold(bool gap);
    ZPR_Result HoldScrambled(const QEL_Mpeg2TsPacket* packet);
    ZPR_Result DecideParityHold(ZPR_UInt32 scrambling_control);
    ZPR_Result EndHold(bool keys_hold, bool suspend, bool parity_confirmed = false, ZPR_UInt32 only_parity = 0);
    void DropHeld(bool damaged);
    void DropRun(ZPR_Size end);
    void DropPending(ZPR_Size end, bool damaged);
    ZPR_Result FillHold();
    ZPR_Result MakeHoldRoom(ZPR_Size bytes);
    bool HeldPesStartDecrypts() const;
    ZPR_Result HandleCompleteCat(QEL_PidHandlerMap* map);
    // Removes the PID's handler when it is still `handler`.
    void ReleasePid(QEL_PidHandlerMap* map, ZPR_UInt16 pid, QEL_PidHandler handler) {
        const auto* entry = static_cast<const QEL_PidHandlerPair*>(QEL_PidHandlerMap_Find(map, pid));
        if (pid != QEL_PID_NULL && entry != nullptr && entry->handler == handler && entry->context == this) {
            QEL_PidHandlerMap_RemoveHandler(map, pid);
        }
    }

    static constexpr auto kPatHandler = &HandlerThunk<DecryptingStream, &DecryptingStream::OnPatPacket>;
    static constexpr auto kPmtHandler = &HandlerThunk<DecryptingStream, &DecryptingStream::OnPmtPacket>;
    static constexpr auto kKsmHandler = &HandlerThunk<DecryptingStream, &DecryptingStream::OnKsmPacket>;
    static constexpr auto kEsHandler = &HandlerThunk<DecryptingStream, &DecryptingStream::OnEsPacket>;
    static constexpr auto kCatHandler = &HandlerThunk<DecryptingStream, &DecryptingStream::OnCatPacket>;
    static constexpr auto kOtherHandler = &HandlerThunk<DecryptingStream, &DecryptingStream::OnOtherPacket>;

    QEL_CryptoInterface crypto_;
    QEL_RightsUrlCallback callback_{};
    bool sections_ready_ = false;
    QEL_Pat pat_{};
    ZPR_Int32 pat_continuity_counter_ = 0;
    QEL_Pmt pmt_{};
    ZPR_Int32 pmt_continuity_counter_ = 0;
    QEL_KsmTable ksm_{};
    QEL_Cat cat_{};
    ZPR_Int32 cat_continuity_counter_ = 0;
    QEL_RightsUrlTable rights_urls_{};
    ZPR_UInt16 rights_url_pid_ = QEL_PID_NULL;
    ZPR_UInt16 ksm_pid_ = QEL_PID_NULL;
    QEL_BbtsKeyStreamDecrypter* decrypter_ = nullptr;
    ZPR_String content_id_middle_ = nullptr;
    // The section bytes of the last KSM that verified under the current key stream decrypter
    // (none while the size is 0): a KSM with the same bytes repeats it and is not looked at again;
    // any other is verified, whatever its table_id.
    std::array<ZPR_UInt8, kMaxSectionSize> verified_ksm_{};
    ZPR_Size verified_ksm_size_ = 0;
    ZPR_OwnedString verified_content_id_;  // of that KSM
    // A KSM that failed under another content id than the one that verified (or before any did):
    // it may have come damaged, or the content id changed to one without a good key. The next KSM
    // decides: one that fails under the same content id with the same bytes ends the run.
    bool failed_ksm_held_ = false;
    ZPR_OwnedString failed_content_id_;
    ZPR_UInt16 failed_ksm_pid_ = QEL_PID_NULL;
    ZPR_Result failed_ksm_result_ = ZPR_SUCCESS;
    std::array<ZPR_UInt8, kMaxSectionSize> failed_ksm_{};  // its section bytes
    ZPR_Size failed_ksm_size_ = 0;
    ZPR_UInt64 failed_ksm_damage_ = 0;  // DamageSigns() when it failed
    ZPR_UInt64 lost_or_damaged_ = 0;    // continuity breaks and packets with a transport error
    // Whether a key serves a packet. One rule: a key serves only where the stream has vouched for
    // it since the last sign of a break, and OnEsPacket applies it to every scrambled packet. The
    // signs, each noted where it is seen: a continuity counter that skips on any PID of the
    // programme (gap_seen_, ContinuityBroken), a PCR a crypto period or more ahead (NotePcr,
    // suspending the keys), a PCR that goes back or is marked discontinuous (await_ksm_), a KSM
    // refused as stale (stale_pending_), packets that change parity with no KSM in between
    // (Hold::kParity). After a sign the scrambled packets are held (StartHold) until a voucher
    // decides (EndHold, DropHeld): a PCR a crypto period or less ahead (not after a new time base),
    // a repetition of the KSM in force or a new KSM that follows on (HandleCompleteKsm), at the end
    // of the input a PES start that decrypts (HeldPesStartDecrypts). Bounds: the next PCR and
    // kHoldLimit bytes (FillHold).
    //
    // Continuity counters of the programme's PIDs (kNoContinuityCounter before their first
    // payload) and the last PCR: a counter that skips tells of lost packets, and a PCR that moved a
    // whole crypto period or more tells that key changes may have been lost with them.
    std::array<ZPR_UInt8, QEL_PID_NULL + 1> continuity_counters_{};
    std::array<ZPR_UInt64, QEL_PID_NULL + 1> last_tails_{};  // TailOf the last packet with payload
    // Packets were lost on a PID of the programme (media, PCR or KSM): the next scrambled packet of
    // any of its PIDs waits for the next PCR or KSM to tell whether the keys still serve.
    bool gap_seen_ = false;
    ZPR_UInt16 pcr_pid_ = QEL_PID_NULL;
    bool pcr_known_ = false;
    float last_pcr_ = 0.0f;
    bool gap_open_ = false;  // the keys are suspended after lost packets until the next PCR or KSM
    // KSM packets were lost before the KSM being gathered: once it verifies, the losses the other
    // PIDs show next are those before it, which it has made good.
    bool ksm_lost_ = false;
    // A KSM was refused as stale: until the next PCR shows whether the stream started over (a
    // joined clip brings its first keys back) or it was an old copy, scrambled packets are held.
    bool stale_pending_ = false;
    // The time base started over with no KSM to vouch for the keys (a stretch replayed or swapped,
    // a sender that restarted, a clip joined): scrambled packets are held until a KSM decides.
    bool await_ksm_ = false;
    bool pcr_decides_ = false;  // EndHold is called for a PCR, which confirms a change of parity
    // Output held from a scrambled packet on whose key the stream waits: one that leaves the
    // current key with no KSM in between (the next scrambled packet confirms the change or shows it
    // came damaged), or the first after lost packets (the next PCR or KSM tells whether the keys
    // still hold). The held packets are whole output packets; the scrambled ones wait in pending_.
    enum class Hold { kNone, kParity, kGap };
    struct PendingPacket {
        ZPR_Size offset;  // of the packet in held_
        ZPR_UInt16 pid;
        ZPR_UInt8 scrambling_control;
        ZPR_UInt8 payload_offset;
        bool dropped;
    };
    Hold hold_ = Hold::kNone;
    std::unique_ptr<ZPR_UInt8[]> held_;
    ZPR_Size held_size_ = 0;  // bytes
    ZPR_Size held_room_ = 0;  // bytes held_ can take
    std::unique_ptr<PendingPacket[]> pending_;  // every scrambled packet held, in order (room for
                                                // as many packets as held_ takes)
    ZPR_Size held_count_ = 0;
    ZPR_Size pending_from_ = 0;  // those before it are decided
    // Payloads of packets already written out (all but the payload), decrypted together from the
    // reader's bytes into place before any of their bytes leaves the stream, before the reader
    // reads on and before a KSM or PMT can change the ciphers. Only with the software interface's
    // decrypters, whose work cannot fail.
    std::array<QEL_AesCbcMessage, 8> written_payloads_{};
    ZPR_Size written_payload_count_ = 0;
    const QEL_AesCbcDecrypter* written_payload_decrypter_ = nullptr;
    // Output no voucher has reached yet. A cut whose continuity counters follow on on every PID
    // shows only at the next PCR, a crypto period or more ahead: the packets decrypted since the
    // last voucher may be of another period. Their positions (output bytes before them) are noted
    // in undecided_; the output from the first of them on waits in the carry until a PCR or KSM
    // vouches for it or a counter places the break after it (Vouch), or the PCR shows the break
    // (Doom: the decrypted ones are dropped).
    // At the end of the input a PES start decides (DecideAtEnd).
    std::array<ZPR_UInt64, kUndecidedRoom> undecided_{};
    // PIDs seen to carry PES: one of their PES starts decrypted to 00 00 01 (a PID of sections
    // never does, so its starts tell nothing at the end). pes_probe_: a PES start of a PID not
    // yet seen, in the batch of written payloads, looked at once they are decrypted.
    std::array<bool, QEL_PID_NULL + 1> pes_pids_{};
    const ZPR_UInt8* pes_probe_ = nullptr;
    ZPR_Size undecided_count_ = 0;
    std::array<ZPR_UInt64, 2 * kUndecidedRoom> doomed_{};  // dropped once the output is made
    ZPR_Size doomed_count_ = 0;
    ZPR_UInt8* target_ = nullptr;  // where the output being made goes
    ZPR_UInt64 target_at_ = 0;     // and its position
    ZPR_UInt64 produced_ = 0;      // output bytes made so far
    // Output made and not given out: carry_[carry_begin_, carry_end_), the bytes just before
    // position produced_.
    std::unique_ptr<ZPR_UInt8[]> carry_;
    ZPR_Size carry_room_ = 0;
    ZPR_Size carry_begin_ = 0;
    ZPR_Size carry_end_ = 0;
    ZPR_Result carry_result_ = ZPR_SUCCESS;  // a failure that comes after the output given out
    // Where the output of each input piece ends (positions as produced_ counts them; a piece's
    // end reached during a hold lies behind the bytes held).
    QEL_OutputMarks marks_;
};

DecryptingStream::~DecryptingStream() {
    if (sections_ready_) {
        QEL_PsiSection_Clear(&pat_.base);
        QEL_PsiSection_Clear(&pmt_.base);
        QEL_PsiSection_Clear(&ksm_.base);
        QEL_PsiSection_Clear(&cat_.base);
        QEL_PsiSection_Clear(&rights_urls_.base);
    }
    QEL_BbtsKeyStreamDecrypter_Destroy(decrypter_);
    ZPR_String_Destruct(&content_id_middle_);
}

ZPR_Result DecryptingStream::Open(ZPR_InputStream* source) {
    ZPR_CHECK(OpenReader(source));
    continuity_counters_.fill(kNoContinuityCounter);
    sections_ready_ = true;
    ZPR_CHECK(QEL_Pat_Init(&pat_));
    ZPR_CHECK(QEL_Pmt_Init(&pmt_));
    ZPR_CHECK(QEL_KsmTable_Init(&ksm_));
    ZPR_CHECK(QEL_Cat_Init(&cat_));
    ZPR_CHECK(QEL_RightsUrlTable_Init(&rights_urls_));
    QEL_PidHandlerMap* map = Map();
    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, QEL_PID_PAT, this, kPatHandler));
    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, QEL_PID_CAT, this, kCatHandler));
    ZPR_CHECK(QEL_PidHandlerMap_SetDefaultHandler(map, this, kOtherHandler));
    if (source == nullptr) return ZPR_SUCCESS;
    const ZPR_Result result = FillQueue();
    return result == ZPR_ERROR_END_OF_STREAM ? ZPR_SUCCESS : result;
}

// Makes output into `target` (room for whole packets) as the stream's steps make it.
ZPR_Result DecryptingStream::Produce(ZPR_UInt8* target, ZPR_Size room, ZPR_Size* count) {
    target_ = target;
    target_at_ = produced_;
    if (hold_ != Hold::kNone) {
        *count = 0;
        ZPR_CHECK(FillHold());
    }
    const QEL_PacketStreamSteps steps{
        this,
        nullptr,
        [](void* self) { return static_cast<DecryptingStream*>(self)->DecryptWrittenPayloads(); },
        [](void* self, ZPR_UInt8* out, bool* handled) {
            return static_cast<DecryptingStream*>(self)->HandleDirectly(out, handled);
        },
    };
    const ZPR_Result result = QEL_PacketStream_ReadPackets(steps, reader_, &queue_, &pending_result_, target, room, count);
    if (result == ZPR_ERROR_END_OF_STREAM && failed_ksm_held_ && report_.decrypted_packets == 0 &&
        report_.dropped_scrambled != 0 && QEL_Mpeg2TsPacketReader_InputEnded(reader_)) {
        // The input ended on a failed KSM with none after it to tell damage from a wrong key, and
        // none of the scrambled packets could be decrypted: the run ends with that KSM's failure.
        const ZPR_Result failure = NameKeyFailure(ZPR_String_GetText(&failed_content_id_.value), failed_ksm_result_);
        ClearHeldKsmFailure(false);
        return failure;
    }
    return result;
}

// Gives out the output that is decided: all of it but what waits for a voucher, which stays in
// the carry. The output is made straight into the caller's buffer behind what the carry holds when
// both fit there with room to spare, otherwise in the carry.
ZPR_Result DecryptingStream::ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) {
    *count = 0;
    auto* out = static_cast<ZPR_UInt8*>(buffer);
    const ZPR_Size whole = size - size % QEL_MPEG2_TS_PACKET_SIZE;
    for (;;) {
        const ZPR_Size carried = carry_end_ - carry_begin_;
        // The carry holds the output from position produced_ - carried on.
        const ZPR_UInt64 decided = std::min<ZPR_UInt64>(DecidedEnd() - (produced_ - carried), carried);
        if (decided != 0) {
            const ZPR_Size n = decided < size ? static_cast<ZPR_Size>(decided) : size;
            std::memcpy(out, carry_.get() + carry_begin_, n);
            carry_begin_ += n;
            if (carry_begin_ == carry_end_) carry_begin_ = carry_end_ = 0;
            *count = n;
            return ZPR_SUCCESS;
        }
        if (carry_result_ != ZPR_SUCCESS) {
            const ZPR_Result failure = carry_result_;
            carry_result_ = ZPR_SUCCESS;
            return failure;
        }
        const bool in_buffer = whole >= 2 * carried + QEL_MPEG2_TS_PACKET_SIZE;
        ZPR_UInt8* region = out;
        ZPR_Size room = whole - carried;
        if (in_buffer) {
            if (carried != 0) std::memcpy(out, carry_.get() + carry_begin_, carried);
            carry_begin_ = carry_end_ = 0;
        } else {
            ZPR_CHECK(MakeCarryRoom(kCarryStep));
            region = carry_.get();
            room = kCarryStep;
        }
        const ZPR_UInt64 region_at = produced_ - carried;
        // The caller's buffer is filled whole (a run of output stops at every section), so that
        // only what waits at its end goes to the carry.
        ZPR_Size made = carried;
        ZPR_Result result = ZPR_SUCCESS;
        do {
            ZPR_Size got = 0;
            result = Produce(region + made, room - (made - carried), &got);
            produced_ += got;
            made += got;
        } while (in_buffer && result == ZPR_SUCCESS && room - (made - carried) >= QEL_MPEG2_TS_PACKET_SIZE);
        if (result == ZPR_ERROR_END_OF_STREAM) marks_.NoteEnd(produced_ + (hold_ != Hold::kNone ? held_size_ : 0));
        if (result == ZPR_ERROR_END_OF_STREAM && QEL_Mpeg2TsPacketReader_InputEnded(reader_)) {
            DecideAtEnd(region, region_at, made);
        }
        if (doomed_count_ != 0) made = DropDoomed(region, region_at, made);
        // Output that waits past the hold's bound (a stream whose PCRs stopped) is trusted.
        if (undecided_count_ != 0 && produced_ - undecided_[0] > kHoldLimit) Vouch();
        const auto ready = static_cast<ZPR_Size>(std::min<ZPR_UInt64>(DecidedEnd() - region_at, made));
        if (in_buffer) {
            if (ready < made) {
                ZPR_CHECK(MakeCarryRoom(made - ready));
                std::memcpy(carry_.get(), out + ready, made - ready);
                carry_end_ = made - ready;
            }
            *count = ready;
        } else {
            carry_end_ = made;
        }
        // Decided output in the carry goes out on the next turn; a failure comes after it.
        const bool waiting = !in_buffer && ready != 0;
        if (result != ZPR_SUCCESS && result != ZPR_ERROR_END_OF_STREAM && (*count != 0 || waiting)) {
            carry_result_ = result;
        } else if (result != ZPR_SUCCESS && *count == 0 && !waiting) {
            return result;
        }
        if (*count != 0) return ZPR_SUCCESS;
    }
}

// Notes a decrypted packet written at `at` in the target as waiting for a voucher. Before the
// first PCR none is due: the next PCR cannot show a break.
void DecryptingStream::NoteUndecided(const ZPR_UInt8* at) {
    if (!pcr_known_) return;
    if (undecided_count_ == kUndecidedRoom) Vouch();  // past the bound: trusted
    undecided_[undecided_count_++] = target_at_ + static_cast<ZPR_UInt64>(at - target_);
}

// A PCR showed that key changes may have been lost since the last voucher: the packets decrypted
// since are dropped once the output is made.
void DecryptingStream::Doom() {
    const ZPR_Size n = undecided_count_ < doomed_.size() - doomed_count_ ? undecided_count_
                                                                          : static_cast<ZPR_Size>(doomed_.size() - doomed_count_);
    std::memcpy(doomed_.data() + doomed_count_, undecided_.data(), n * sizeof(ZPR_UInt64));
    doomed_count_ += n;
    undecided_count_ = 0;
}

// Drops the doomed packets from the output made, `size` bytes at `region` from position
// `region_at`, counting them as dropped for want of a usable key; gives the bytes left. The
// positions after them move up.
ZPR_Size DecryptingStream::DropDoomed(ZPR_UInt8* region, ZPR_UInt64 region_at, ZPR_Size size) {
    ZPR_Size kept = 0;
    ZPR_Size from = 0;
    ZPR_Size dropped = 0;
    marks_.StartDrops();
    for (ZPR_Size i = 0; i < doomed_count_; ++i) {
        if (doomed_[i] < region_at + from || doomed_[i] + QEL_MPEG2_TS_PACKET_SIZE > region_at + size) continue;
        marks_.Drop(doomed_[i]);
        const auto at = static_cast<ZPR_Size>(doomed_[i] - region_at);
        std::memmove(region + kept, region + from, at - from);
        kept += at - from;
        from = at + QEL_MPEG2_TS_PACKET_SIZE;
        ++dropped;
    }
    doomed_count_ = 0;
    marks_.FinishDrops();
    std::memmove(region + kept, region + from, size - from);
    kept += size - from;
    // Packets noted after a PCR that dooms come after every doomed one.
    const ZPR_UInt64 shift = static_cast<ZPR_UInt64>(dropped) * QEL_MPEG2_TS_PACKET_SIZE;
    for (ZPR_Size i = 0; i < undecided_count_; ++i) undecided_[i] -= shift;
    produced_ -= shift;
    report_.decrypted_packets -= dropped;
    report_.dropped_scrambled += dropped;
    return kept;
}

// At the end of the input no PCR comes: the PES starts decide. A packet that starts a PES
// decrypts to the start code 00 00 01 with its own key, and to it one time in 2^24 with a key of
// another period. Packets of a cut show as a PID seen to carry PES whose last PES start waiting
// does not decrypt; a PID none of whose starts ever decrypted carries sections and tells nothing.
void DecryptingStream::DecideAtEnd(const ZPR_UInt8* region, ZPR_UInt64 region_at, ZPR_Size size) {
    // Per PID: 0 no PES start waiting, 1 its last one decrypted, 2 it did not.
    std::array<ZPR_UInt8, QEL_PID_NULL + 1> starts{};
    ZPR_Size failing = 0;  // PIDs at 2
    for (ZPR_Size i = 0; i < undecided_count_; ++i) {
        if (undecided_[i] < region_at || undecided_[i] + QEL_MPEG2_TS_PACKET_SIZE > region_at + size) continue;
        const ZPR_UInt8* packet = region + (undecided_[i] - region_at);
        if ((packet[1] & 0x40) == 0 || (packet[3] & 0x10) == 0) continue;
        const ZPR_Size payload = (packet[3] & 0x20) != 0 ? 5u + packet[4] : 4u;
        if (payload + 3 > QEL_MPEG2_TS_PACKET_SIZE) continue;
        const auto pid = static_cast<ZPR_UInt16>(((packet[1] & 0x1F) << 8) | packet[2]);
        const bool decrypts = StartsPes(packet + payload);
        if (decrypts) pes_pids_[pid] = true;
        if (!pes_pids_[pid]) continue;
        ZPR_UInt8& state = starts[pid];
        if (state == 2) --failing;
        state = decrypts ? 1 : 2;
        if (state == 2) ++failing;
    }
    if (failing != 0) {
        Doom();
    } else {
        Vouch();
    }
}

// Makes room in the carry for `bytes` more behind what it holds, which moves to its start.
ZPR_Result DecryptingStream::MakeCarryRoom(ZPR_Size bytes) {
    const ZPR_Size carried = carry_end_ - carry_begin_;
    if (carry_begin_ != 0) {
        std::memmove(carry_.get(), carry_.get() + carry_begin_, carried);
        carry_begin_ = 0;
        carry_end_ = carried;
    }
    if (carried + bytes <= carry_room_) return ZPR_SUCCESS;
    ZPR_Size room = carry_room_ == 0 ? kCarryStep : carry_room_;
    while (room < carried + bytes) room *= 2;
    std::unique_ptr<ZPR_UInt8[]> grown(new (std::nothrow) ZPR_UInt8[room]);
    if (!grown) return ZPR_ERROR_OUT_OF_MEMORY;
    if (carried != 0) std::memcpy(grown.get(), carry_.get(), carried);
    carry_ = std::move(grown);
    carry_room_ = room;
    return ZPR_SUCCESS;
}

// A payload-only packet of a programme PID, without transport error, comes out as it came in,
// scrambled ones with their payload decrypted (straight from the bytes read) and their scrambling
// control cleared: exactly what OnEsPacket makes of it. The rarer cases go to OnEsPacket.
ZPR_Result DecryptingStream::HandleDirectly(ZPR_UInt8* out, bool* handled) {
    const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_PeekPacket(reader_);
    if (in == nullptr || hold_ != Hold::kNone || stale_pending_ || gap_seen_ || await_ksm_ ||
        !IsDirectPacket(in, this, kEsHandler))
        return ZPR_SUCCESS;
    // A counter that does not follow on is OnEsPacket's to look at.
    const auto pid = static_cast<ZPR_UInt16>(((in[1] & 0x1F) << 8) | in[2]);
    ZPR_UInt8& last_counter = continuity_counters_[pid];
    const ZPR_UInt8 counter = in[3] & 0x0F;
    const ZPR_UInt64 tail = TailOf(in);
    // The next counter, or a repeated one on a duplicate of the last packet.
    const ZPR_UInt32 step = (counter - last_counter) & 0x0F;
    if (step > 1 || (step == 0 && tail != last_tails_[pid])) return ZPR_SUCCESS;
    const ZPR_UInt32 scrambling_control = in[3] >> 6;
    if (scrambling_control == 0) {
        std::memcpy(out, in, QEL_MPEG2_TS_PACKET_SIZE);
    } else {
        // Another parity than the last packet's may end a crypto period: OnEsPacket sees to it.
        if (decrypter_ == nullptr || scrambling_control != decrypter_->packet_parity) return ZPR_SUCCESS;
        const QEL_CryptoCipher* cipher = scrambling_control == 2 ? decrypter_->even.cipher : decrypter_->odd.cipher;
        if (cipher == nullptr) return ZPR_SUCCESS;  // dropped by OnEsPacket
        if (cipher->Process == QEL_SoftwareCrypto_DecrypterProcess) {
            const auto* decrypter = static_cast<const QEL_AesCbcDecrypter*>(cipher->state);
            if (written_payload_count_ == written_payloads_.size() ||
                (written_payload_count_ != 0 && decrypter != written_payload_decrypter_)) {
                ZPR_CHECK(DecryptWrittenPayloads());
            }
            CopyHeaderUnscrambled(in, out);
            written_payload_decrypter_ = decrypter;
            written_payloads_[written_payload_count_++] = {in + 4, out + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY};
            if ((in[1] & 0x40) != 0 && !pes_pids_[pid]) pes_probe_ = out;
        } else {
            const ZPR_Result result = cipher->Process(cipher->state, in + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY, out + 4);
            if (result != ZPR_SUCCESS) {
                QEL_Mpeg2TsPacketReader_SkipPeekedPacket(reader_);
                return result;
            }
            CopyHeaderUnscrambled(in, out);
            LearnPes(out);
        }
        ++report_.decrypted_packets;
        NoteUndecided(out);
    }
    last_counter = counter;
    last_tails_[pid] = tail;
    QEL_Mpeg2TsPacketReader_SkipPeekedPacket(reader_);
    *handled = true;
    return ZPR_SUCCESS;
}

ZPR_Result DecryptingStream::DecryptWrittenPayloads() {
    const ZPR_Size count = written_payload_count_;
    written_payload_count_ = 0;
    if (count == 0) return ZPR_SUCCESS;
    const ZPR_Result result =
        QEL_AesCbcDecrypter_DecryptMessages(written_payload_decrypter_, written_payloads_.data(), count);
    if (pes_probe_ != nullptr) {
        LearnPes(pes_probe_);
        pes_probe_ = nullptr;
    }
    return result;
}

// Notes the PID of a decrypted payload-only packet that starts a PES with its start code.
void DecryptingStream::LearnPes(const ZPR_UInt8* packet) {
    if ((packet[1] & 0x40) != 0 && StartsPes(packet + 4)) pes_pids_[((packet[1] & 0x1F) << 8) | packet[2]] = true;
}

ZPR_Result DecryptingStream::OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    return QEL_PacketStream_HandlePat(&pat_, &pat_continuity_counter_, &queue_, map, packet, this, kPmtHandler,
                                      nullptr);
}

ZPR_Result DecryptingStream::OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    // A new content id replaces the key stream decrypter and its ciphers.
    ZPR_CHECK(DecryptWrittenPayloads());
    queue_.ready = 0;
    ZPR_CHECK(QEL_PacketStream_AddTablePacket(&pmt_.base, packet, QEL_PacketStream_InitTable<QEL_Pmt, QEL_Pmt_Init>,
                                              "PMT", &report_.damaged_sections));
    if (pmt_.base.complete == 0) return ZPR_SUCCESS;
    const ZPR_Result result = HandleCompletePmt(map, packet->pid);
    if (result == ZPR_SUCCESS) ++report_.programmes;
    // The PMT object is made ready for the next PMT whatever became of this one.
    QEL_PsiSection_Clear(&pmt_.base);
    const ZPR_Result init = QEL_Pmt_Init(&pmt_);
    return result != ZPR_SUCCESS ? result : init;
}

// Takes the content id's middle part from the Marlin CA descriptor; a new one gets a new key
// stream decrypter, which starts without keys and so must see the next KSM whatever its bytes.
ZPR_Result DecryptingStream::UseContentId(const QEL_Descriptor* marlin) {
    ZPR_String middle = nullptr;
    ZPR_Int32 protection = 0;
    ZPR_Int32 kdf_id = 0;
    QEL_MarlinCaDescriptor_ParsePrivateData(marlin, &middle, &protection, &kdf_id);
    const char* text = ZPR_String_GetText(&middle);
    ZPR_Result result = ZPR_SUCCESS;
    if (text[0] != '\0' && !ZPR_String_Equals(&content_id_middle_, text, 0)) {
        QEL_BbtsKeyStreamDecrypter* created = nullptr;
        result = QEL_BbtsKeyStreamDecrypter_Create(protection, kdf_id, text, nullptr, nullptr, &crypto_, &created);
        if (result == ZPR_SUCCESS) {
            // Packets held for the keys of the content id that ends can no longer be decrypted.
            if (hold_ != Hold::kNone) DropHeld(false);
            Vouch();
            gap_open_ = false;
            gap_seen_ = false;
            stale_pending_ = false;
            await_ksm_ = false;
            QEL_BbtsKeyStreamDecrypter_Destroy(decrypter_);
            decrypter_ = created;
            ZPR_String_Destruct(&content_id_middle_);
            content_id_middle_ = middle;
            middle = nullptr;
            verified_ksm_size_ = 0;
            ClearHeldKsmFailure(false);
        }
    }
    ZPR_String_Destruct(&middle);
    return result;
}

ZPR_Result DecryptingStream::HandleCompletePmt(QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid) {
    // PIDs that never carry this programme's media: the PAT, the CAT, the PMT itself and null
    // packets (a PCR_PID of 0x1FFF means the programme has no PCR).
    const auto reserved = [pmt_pid](ZPR_UInt16 pid) {
        return pid == QEL_PID_PAT || pid == QEL_PID_CAT || pid == pmt_pid || pid == QEL_PID_NULL;
    };
    ZPR_UInt16 ksm_pid = QEL_PID_NULL;
    const QEL_Descriptor* marlin = QEL_Pmt_FindMarlinCaDescriptor(&pmt_);
    if (marlin != nullptr) {
        ksm_pid = reinterpret_cast<const QEL_CaDescriptor*>(marlin)->ca_pid;
        // KSM and media packets on one PID, or KSMs on a table PID, cannot be told apart.
        if (reserved(ksm_pid)) return ZPR_ERROR_INVALID_FORMAT;
        for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt_.elementary_streams); item != nullptr;
             item = ZPR_ListItem_GetNext(item)) {
            if (static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item))->elementary_pid == ksm_pid)
                return ZPR_ERROR_INVALID_FORMAT;
        }
        if (pmt_.pcr_pid == ksm_pid) return ZPR_ERROR_INVALID_FORMAT;
        ZPR_CHECK(UseContentId(marlin));
        // A KSM PID that moved goes back to the stream's other packets, and both PIDs count anew.
        if (ksm_pid_ != ksm_pid) {
            ReleasePid(map, ksm_pid_, kKsmHandler);
            if (ksm_pid_ != QEL_PID_NULL) continuity_counters_[ksm_pid_] = kNoContinuityCounter;
            continuity_counters_[ksm_pid] = kNoContinuityCounter;
        }
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, ksm_pid, this, kKsmHandler));
        ksm_pid_ = ksm_pid;
        ZPR_CHECK(QEL_Pmt_RemoveCaDescriptors(&pmt_));
    }
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt_.elementary_streams); item != nullptr;
         item = ZPR_ListItem_GetNext(item)) {
        const ZPR_UInt16 pid = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item))->elementary_pid;
        // A protected stream moves its rights-URL table off a PID its input takes: the PMT, which
        // comes before the CAT that names the new PID, wins.
        if (pid == rights_url_pid_) rights_url_pid_ = QEL_PID_NULL;
        if (!reserved(pid)) ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pid, this, kEsHandler));
    }
    if (pmt_.pcr_pid == rights_url_pid_) rights_url_pid_ = QEL_PID_NULL;
    if (pmt_.pcr_pid != pcr_pid_) pcr_known_ = false;
    pcr_pid_ = pmt_.pcr_pid;
    if (!reserved(pmt_.pcr_pid)) ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pmt_.pcr_pid, this, kEsHandler));

    ZPR_CHECK(QEL_PsiSection_Serialize(&pmt_.base));
    return QEL_PacketQueue_PutSection(&queue_, &pmt_.base, pmt_pid, &pmt_continuity_counter_, nullptr);
}

ZPR_Result DecryptingStream::OnKsmPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    // A new KSM replaces ciphers.
    ZPR_CHECK(DecryptWrittenPayloads());
    queue_.ready = 0;  // KSM packets never reach the output
    if (ContinuityBroken(packet)) ksm_lost_ = true;
    // A KSM that does not parse came damaged: the keys in force stay, the next repetition serves.
    ZPR_CHECK(QEL_PacketStream_AddTablePacket(&ksm_.base, packet,
                                              QEL_PacketStream_InitTable<QEL_KsmTable, QEL_KsmTable_Init>,
                                              "key stream message", &report_.damaged_ksms));
    if (ksm_.base.complete == 0) return ZPR_SUCCESS;
    // The KSM's MACs cover bytes inside the section: it is processed before the section is cleared.
    const ZPR_Result result = HandleCompleteKsm(packet->pid);
    QEL_PsiSection_Clear(&ksm_.base);
    const ZPR_Result init = QEL_KsmTable_Init(&ksm_);
    return result != ZPR_SUCCESS ? result : init;
}

ZPR_Result DecryptingStream::HandleCompleteKsm(ZPR_UInt16 pid) {
    if (decrypter_ == nullptr || ksm_.ksm == nullptr) return ZPR_ERROR_INVALID_STATE;
    const ZPR_Size size = static_cast<ZPR_Size>(ksm_.base.header.section_length) + 3;
    if (size == verified_ksm_size_ && std::memcmp(ksm_.base.raw, verified_ksm_.data(), size) == 0) {
        // A repetition of the KSM in force: the stream still carries its content id, and after lost
        // packets its keys still serve; keys a damaged packet took from the slots come back.
        ClearHeldKsmFailure(true);
        const bool awaited = await_ksm_;
        KeysConfirmed();
        ZPR_CHECK(QEL_BbtsKeyStreamDecrypter_RestoreKeys(decrypter_, ksm_.ksm));
        if (hold_ != Hold::kGap) return ZPR_SUCCESS;
        // After a new time base it vouches for the packets of its own parity only: those of the
        // other parity held before it may be of the period before it (replayed) as well as of the
        // next.
        return EndHold(true, false, false, awaited ? decrypter_->current_parity : 0);
    }
    decrypter_->keys_followed = 1;
    const ZPR_Result result = QEL_BbtsKeyStreamDecrypter_ProcessKsm(decrypter_, ksm_.ksm);
    if (result == QEL_ERROR_STALE_KSM) {
        ++report_.stale_ksms;
        stale_pending_ = true;
        return ZPR_SUCCESS;
    }
    stale_pending_ = false;
    if (result != ZPR_SUCCESS) return RefuseKsm(result, pid);
    std::memcpy(verified_ksm_.data(), ksm_.base.raw, size);
    verified_ksm_size_ = size;
    ZPR_String_Destruct(&verified_content_id_.value);
    QEL_MarlinContentId_Build(ZPR_String_GetText(&content_id_middle_), ksm_.ksm, &verified_content_id_.value);
    ClearHeldKsmFailure(true);
    KeysConfirmed();
    // The first packet of a period comes after its KSM: a lone packet of this KSM's parity held
    // from before it came damaged (its parity bit flipped on the last packets of the period
    // before). A run of them started the period, whose first KSM was lost: this one confirms it.
    if (hold_ == Hold::kParity && pending_from_ < held_count_ &&
        pending_[pending_from_].scrambling_control == decrypter_->current_parity) {
        if (pending_from_ + 1 == held_count_) {
            DropHeld(true);
        } else {
            ZPR_CHECK(EndHold(true, false, true));
        }
    }
    // Packets held after lost ones are of this KSM's period or the one before it when its current
    // key follows on from the keys in force.
    return hold_ == Hold::kGap ? EndHold(decrypter_->keys_followed != 0, false) : ZPR_SUCCESS;
}

// A KSM verified or repeated the one in force: suspended keys serve again. When KSM packets were
// lost before it, the counters and the PCR start over from here, so that the losses it made good
// do not hold or drop the packets after it.
void DecryptingStream::KeysConfirmed() {
    QEL_BbtsKeyStreamDecrypter_Resume(decrypter_);
    Vouch();
    gap_open_ = false;
    gap_seen_ = false;
    await_ksm_ = false;
    if (!ksm_lost_) return;
    ksm_lost_ = false;
    const ZPR_UInt8 ksm_counter = continuity_counters_[ksm_pid_];
    continuity_counters_.fill(kNoContinuityCounter);
    continuity_counters_[ksm_pid_] = ksm_counter;
    pcr_known_ = false;
}

// A KSM that fails under the content id that verified last is a damaged repetition: the keys in
// force stay and the next good one serves. One that fails under another content id is held
// until the next KSM shows whether it came damaged or the keys for that content id do not fit: a
// wrong key fails every repetition alike, so only a failing KSM with the held one's bytes ends the
// run; one with other bytes came damaged.
ZPR_Result DecryptingStream::RefuseKsm(ZPR_Result result, ZPR_UInt16 pid) {
    if (result == ZPR_ERROR_OUT_OF_MEMORY) return result;
    ZPR_OwnedString content_id;
    QEL_MarlinContentId_Build(ZPR_String_GetText(&content_id_middle_), ksm_.ksm, &content_id.value);
    const char* text = ZPR_String_GetText(&content_id.value);
    if (verified_ksm_size_ != 0 && ZPR_String_Equals(&verified_content_id_.value, text, 0)) {
        QEL_PacketStream_NoteDamagedSection(&report_.damaged_ksms, "key stream message", pid);
        return ZPR_SUCCESS;
    }
    const ZPR_Size size = static_cast<ZPR_Size>(ksm_.base.header.section_length) + 3;
    const ZPR_UInt64 damage = DamageSigns();
    if (failed_ksm_held_ && text[0] != '\0' && ZPR_String_Equals(&failed_content_id_.value, text, 0)) {
        // The same bytes failing again, or the KSM of another crypto period (another table_id and
        // other keys, not a few bytes flipped) failing with no sign of damage in the stream since
        // the one held: a wrong key.
        const bool same = size == failed_ksm_size_ && std::memcmp(ksm_.base.raw, failed_ksm_.data(), size) == 0;
        std::size_t differing = size == failed_ksm_size_ ? 0 : kOtherKeysBytes;
        for (std::size_t i = 0; i < size && i < failed_ksm_size_ && differing < kOtherKeysBytes; ++i) {
            differing += ksm_.base.raw[i] != failed_ksm_[i] ? 1 : 0;
        }
        const bool next_period = ksm_.base.raw[0] != failed_ksm_[0] && differing >= kOtherKeysBytes &&
                                 damage == failed_ksm_damage_;
        if (same || next_period) return NameKeyFailure(text, result);
    }
    ClearHeldKsmFailure(true);
    failed_ksm_held_ = true;
    failed_ksm_result_ = result;
    std::swap(failed_content_id_.value, content_id.value);
    failed_ksm_pid_ = pid;
    std::memcpy(failed_ksm_.data(), ksm_.base.raw, size);
    failed_ksm_size_ = size;
    failed_ksm_damage_ = damage;
    return ZPR_SUCCESS;
}

// Signs of damage in the stream so far: bytes the reader skipped, packets lost or damaged, sections
// that came damaged. Two readings that are equal saw no damage in between.
ZPR_UInt64 DecryptingStream::DamageSigns() const {
    return QEL_Mpeg2TsPacketReader_GetDamage(reader_).regions + lost_or_damaged_ + report_.damaged_packets +
           report_.damaged_sections + report_.damaged_ksms;
}

// Lets go of the held failed KSM, counting it as damaged when the KSMs after it showed it was.
void DecryptingStream::ClearHeldKsmFailure(bool damaged) {
    if (failed_ksm_held_ && damaged) {
        QEL_PacketStream_NoteDamagedSection(&report_.damaged_ksms, "key stream message", failed_ksm_pid_);
    }
    failed_ksm_held_ = false;
    ZPR_String_Destruct(&failed_content_id_.value);
}

// Says why two KSMs of one content id failed, and gives the result the run ends with: the key
// given for it does not verify them, or no key was given for it (-120012, whatever the MACs said).
ZPR_Result DecryptingStream::NameKeyFailure(const char* content_id, ZPR_Result result) {
    QEL_CryptoKey* key = nullptr;
    const bool given = crypto_.GetKey(crypto_.user_data, content_id, &key) == ZPR_SUCCESS && key != nullptr;
    if (key != nullptr && crypto_.FreeKey != nullptr) crypto_.FreeKey(crypto_.user_data, key);
    if (given) {
        QEL_Notice_Post("the key given for content id %s does not verify its key stream messages (a wrong key)\n",
                        content_id);
        return result;
    }
    QEL_Notice_Post("no key was given for content id %s\n", content_id);
    return QEL_ERROR_NO_KEY;
}

// A packet that came damaged is left out, as the packet reader leaves out one that does not parse.
ZPR_Result DecryptingStream::SkipDamagedPacket(ZPR_UInt16 pid) {
    QEL_PacketStream_NoteDamagedSection(&report_.damaged_packets, "packet", pid);
    return ZPR_SUCCESS;
}

// Whether a packet with payload does not follow on from the last of its PID: packets were lost,
// which is noted in gap_seen_ for the whole programme. A first packet, a marked discontinuity and
// a duplicate (a repeated counter on the same bytes) follow on; a repeated counter on other bytes
// does not.
bool DecryptingStream::ContinuityBroken(const QEL_Mpeg2TsPacket* packet) {
    if ((packet->adaptation_field_control & QEL_TS_AFC_PAYLOAD) == 0) return false;
    ZPR_UInt8& last = continuity_counters_[packet->pid];
    const ZPR_UInt8 counter = packet->continuity_counter;
    const bool marked = packet->adaptation_field != nullptr &&
                        (packet->adaptation_field->flags & QEL_AF_FLAG_DISCONTINUITY) != 0;
    const ZPR_UInt8* bytes = QEL_Mpeg2TsPacketReader_GetPacketBytes(reader_);
    ZPR_UInt64& last_tail = last_tails_[packet->pid];
    const bool duplicate = counter == last && (bytes == nullptr || TailOf(bytes) == last_tail);
    const bool broken = last != kNoContinuityCounter && !marked && counter != ((last + 1) & 0x0F) && !duplicate;
    last = counter;
    if (bytes != nullptr) last_tail = TailOf(bytes);
    if (broken) {
        gap_seen_ = decrypter_ != nullptr;  // a clear programme has no keys to doubt
        ++lost_or_damaged_;
        // The counter puts the break here: the packets decrypted before it stand. (Those after it
        // wait in the hold, or for a KSM once a PCR has shown keys lost.)
        Vouch();
    }
    return broken;
}

// A PCR that moved forward by the shortest crypto period the KSM allows, or more, may have lost
// two key changes in between: the keys wait for a KSM. A PCR that went back or is marked
// discontinuous starts a new time base, which keeps the crypto period running (as the encrypting
// side keeps it). It also decides the packets held after lost ones.
ZPR_Result DecryptingStream::NotePcr(const QEL_AdaptationField* adaptation_field) {
    const float t = QEL_AdaptationField_GetPcrSeconds(adaptation_field);
    const bool marked = (adaptation_field->flags & QEL_AF_FLAG_DISCONTINUITY) != 0;
    const ZPR_UInt32 shortest = QEL_BbtsKeyStreamDecrypter_ShortestPeriod(decrypter_);
    bool far = pcr_known_ && !marked && shortest != 0 && t >= last_pcr_ &&
               static_cast<double>(t) - static_cast<double>(last_pcr_) >= static_cast<double>(shortest);
    const bool starts_over = pcr_known_ && (marked || t < last_pcr_);
    // A PCR less than a period ahead vouches for the packets decrypted since the last voucher; one
    // a period or more ahead may have a cut behind it that no counter showed: they are dropped. A
    // new time base keeps them (a joined clip's last packets).
    if (far) {
        Doom();
    } else {
        Vouch();
    }
    if (starts_over) {
        // Keys left before a new time base may serve again, and a KSM just refused as stale was the
        // first of the clip that starts here.
        if (stale_pending_) --report_.stale_ksms;
        // Without such a KSM, nothing vouches for the keys in force: the packets wait for one.
        if (decrypter_->stale.held == 0) await_ksm_ = true;
        ZPR_CHECK(QEL_BbtsKeyStreamDecrypter_StartOver(decrypter_));
    } else if (far && stale_pending_ && decrypter_->stale.held != 0) {
        // The KSM refused as stale came after packets lost over a crypto period or more: it was
        // the first after the break, and its keys serve.
        --report_.stale_ksms;
        ZPR_CHECK(QEL_BbtsKeyStreamDecrypter_TakeStale(decrypter_));
        far = false;
    } else {
        QEL_BbtsKeyStreamDecrypter_ForgetStale(decrypter_);
    }
    stale_pending_ = false;
    pcr_known_ = true;
    last_pcr_ = t;
    if (far) {
        QEL_BbtsKeyStreamDecrypter_Suspend(decrypter_);
    } else if (gap_open_) {
        QEL_BbtsKeyStreamDecrypter_Resume(decrypter_);
    }
    gap_open_ = false;
    gap_seen_ = false;
    return ZPR_SUCCESS;
}

ZPR_Result DecryptingStream::OnEsPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    // A packet the link marked damaged never touches the keys of a protected programme.
    // Its counter may be damaged too: the next packet of its PID starts the count again, so that
    // the packet left out costs no other.
    if (decrypter_ != nullptr && (packet->header_flags & QEL_TS_FLAG_TRANSPORT_ERROR) != 0) {
        continuity_counters_[packet->pid] = kNoContinuityCounter;
        return SkipDamagedPacket(packet->pid);
    }
    ContinuityBroken(packet);
    const bool has_pcr = packet->pid == pcr_pid_ && packet->adaptation_field != nullptr &&
                         (packet->adaptation_field->flags & QEL_AF_FLAG_PCR) != 0;
    if (has_pcr && decrypter_ != nullptr) {
        ZPR_CHECK(NotePcr(packet->adaptation_field));
        pcr_decides_ = true;
        ZPR_Result result = ZPR_SUCCESS;
        if (hold_ == Hold::kGap && !await_ksm_) result = EndHold(decrypter_->suspended == 0, false);
        // Packets that stay on the parity they changed to with no KSM in between up to the PCR
        // started a period of their own; this packet, of the parity left, would show otherwise.
        if (result == ZPR_SUCCESS && hold_ == Hold::kParity && pending_from_ < held_count_ &&
            (packet->transport_scrambling_control < 2 ||
             packet->transport_scrambling_control == pending_[pending_from_].scrambling_control)) {
            result = EndHold(true, false, true);
        }
        pcr_decides_ = false;
        ZPR_CHECK(result);
    }
    if (packet->transport_scrambling_control == 0) return QEL_PacketQueue_PutPacket(&queue_, packet);
    if (packet->transport_scrambling_control == kReservedScramblingControl) return SkipDamagedPacket(packet->pid);
    if (decrypter_ == nullptr) {
        ++report_.dropped_scrambled;
        return ZPR_SUCCESS;
    }
    if (hold_ == Hold::kParity) ZPR_CHECK(DecideParityHold(packet->transport_scrambling_control));
    if (hold_ == Hold::kNone) {
        // Packets lost before this one, or a KSM refused as stale: the next PCR or KSM tells whether
        // the keys still serve. A PCR in this packet has told already.
        if ((await_ksm_ || ((gap_seen_ || stale_pending_) && !has_pcr)) && decrypter_->suspended == 0 &&
            decrypter_->current_parity != 0) {
            ZPR_CHECK(StartHold(true));
        } else if (QEL_BbtsKeyStreamDecrypter_IsUnannouncedChange(decrypter_, packet->transport_scrambling_control)) {
            ZPR_CHECK(StartHold(false));
        }
    }
    gap_seen_ = false;  // the hold, the suspended keys or the PCR in this packet answer for it
    if (hold_ != Hold::kNone) return HoldScrambled(packet);
    if (packet->adaptation_field_control == QEL_TS_AFC_PAYLOAD && packet->payload_size == QEL_MPEG2_TS_PAYLOAD_CAPACITY) {
        // A payload-only packet comes out as it came in with its scrambling control cleared and its
        // payload decrypted: straight from the bytes read to where the packet goes.
        const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_GetPacketBytes(reader_);
        ZPR_UInt8* out = QEL_PacketQueue_GetPacketSpace(&queue_);
        if (in != nullptr && out != nullptr) {
            const ZPR_Result result = QEL_BbtsKeyStreamDecrypter_DecryptPayload(
                decrypter_, packet->transport_scrambling_control, in + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY, out + 4);
            if (result == QEL_ERROR_NO_CIPHER) {  // no key for it yet: dropped
                ++report_.dropped_scrambled;
                return ZPR_SUCCESS;
            }
            ZPR_CHECK(result);
            CopyHeaderUnscrambled(in, out);
            LearnPes(out);
            if (out == queue_.direct_target) NoteUndecided(out);
            QEL_PacketQueue_CommitPacket(&queue_);
            ++report_.decrypted_packets;
            return ZPR_SUCCESS;
        }
    }
    const ZPR_Result result = QEL_BbtsKeyStreamDecrypter_DecryptPacket(decrypter_, packet);
    if (result == QEL_ERROR_NO_CIPHER) {  // no key for it yet: dropped
        ++report_.dropped_scrambled;
        return ZPR_SUCCESS;
    }
    ZPR_CHECK(result);
    ++report_.decrypted_packets;
    if ((packet->header_flags & QEL_TS_FLAG_PAYLOAD_UNIT_START) != 0 && packet->payload_size >= 3 &&
        StartsPes(packet->payload)) {
        pes_pids_[packet->pid] = true;
    }
    if (queue_.direct_target != nullptr) NoteUndecided(queue_.direct_target);
    return QEL_PacketQueue_PutPacket(&queue_, packet);
}

// Starts holding output. The read loop is told to stop by an empty queue made ready: FillHold
// goes on from the next packet.
ZPR_Result DecryptingStream::StartHold(bool gap) {
    if (!held_) ZPR_CHECK(MakeHoldRoom(kHandlerRoom));
    hold_ = gap ? Hold::kGap : Hold::kParity;
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(queue_.data, 0));
    queue_.read_offset = 0;
    queue_.ready = 1;
    return ZPR_SUCCESS;
}

// Grows the hold's room, keeping what it holds, so that `bytes` more fit (at most kHoldLimit in all).
ZPR_Result DecryptingStream::MakeHoldRoom(ZPR_Size bytes) {
    if (held_size_ + bytes <= held_room_) return ZPR_SUCCESS;
    if (held_size_ + bytes > kHoldLimit) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Size room = held_room_ == 0 ? kHoldFirstRoom : held_room_;
    while (room < held_size_ + bytes) room *= 2;
    if (room > kHoldLimit) room = kHoldLimit;
    const ZPR_Size packets = room / QEL_MPEG2_TS_PACKET_SIZE;
    std::unique_ptr<ZPR_UInt8[]> bytes_held(new (std::nothrow) ZPR_UInt8[room]);
    std::unique_ptr<PendingPacket[]> pending(new (std::nothrow) PendingPacket[packets]);
    if (!bytes_held || !pending) return ZPR_ERROR_OUT_OF_MEMORY;
    if (held_size_ != 0) std::memcpy(bytes_held.get(), held_.get(), held_size_);
    if (held_count_ != 0) std::memcpy(pending.get(), pending_.get(), held_count_ * sizeof(PendingPacket));
    held_ = std::move(bytes_held);
    pending_ = std::move(pending);
    held_room_ = room;
    return ZPR_SUCCESS;
}

// Puts a scrambled packet aside as it came, to be decrypted or dropped when the hold ends.
ZPR_Result DecryptingStream::HoldScrambled(const QEL_Mpeg2TsPacket* packet) {
    ZPR_CHECK(MakeHoldRoom(QEL_MPEG2_TS_PACKET_SIZE));
    ZPR_UInt8* at = held_.get() + held_size_;
    const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_GetPacketBytes(reader_);
    if (in != nullptr) {
        std::memcpy(at, in, QEL_MPEG2_TS_PACKET_SIZE);
    } else {
        ZPR_CHECK(QEL_Mpeg2TsPacket_Serialize(packet, at));
    }
    // The payload runs to the packet's end.
    const auto payload_offset = static_cast<ZPR_UInt8>(QEL_MPEG2_TS_PACKET_SIZE - packet->payload_size);
    pending_[held_count_++] = {held_size_, packet->pid, static_cast<ZPR_UInt8>(packet->transport_scrambling_control),
                               payload_offset, false};
    held_size_ += QEL_MPEG2_TS_PACKET_SIZE;
    return ZPR_SUCCESS;
}

// A scrambled packet while packets that left the current key with no KSM in between are held: of
// their parity it joins them (the next PCR confirms the change, which retires the key left); of the
// parity left it shows that they were no key change: one came damaged, more came late (a datagram
// reordered, from a period whose key is gone). They are dropped and the key stays.
ZPR_Result DecryptingStream::DecideParityHold(ZPR_UInt32 scrambling_control) {
    if (pending_from_ == held_count_) {
        hold_ = Hold::kNone;
        return ZPR_SUCCESS;
    }
    if (pending_[pending_from_].scrambling_control == scrambling_control) return ZPR_SUCCESS;
    DropRun(held_count_);
    hold_ = Hold::kNone;
    return ZPR_SUCCESS;
}

// Drops the held packets from pending_from_ up to `end`, counted as damaged or as dropped for want
// of a key.
void DecryptingStream::DropPending(ZPR_Size end, bool damaged) {
    for (; pending_from_ < end; ++pending_from_) {
        pending_[pending_from_].dropped = true;
        if (damaged) {
            QEL_PacketStream_NoteDamagedSection(&report_.damaged_packets, "packet", pending_[pending_from_].pid);
        } else {
            ++report_.dropped_scrambled;
        }
    }
}

// Drops a run of one parity that the packets after it left again with no KSM in between: a lone
// packet came damaged.
void DecryptingStream::DropRun(ZPR_Size end) { DropPending(end, end == pending_from_ + 1); }

// Ends a hold: with keys that still hold, the held scrambled packets are decrypted in order;
// otherwise they are dropped for want of a key, and with `suspend` the keys wait for a KSM.
// A held packet that leaves the current key with no KSM in between is judged as one outside a
// hold: the scrambled packet after it confirms the change or shows it came damaged; without one
// held after it, the hold goes on as a parity hold (unless `parity_confirmed`: its hold ended on
// the packet that confirmed it).
// With `only_parity`, held packets of the other parity are dropped.
ZPR_Result DecryptingStream::EndHold(bool keys_hold, bool suspend, bool parity_confirmed, ZPR_UInt32 only_parity) {
    hold_ = Hold::kNone;
    // Payloads of the parity running, with the software interface's decrypters, are decrypted
    // together; the batch is done before anything that may change the ciphers.
    std::array<QEL_AesCbcMessage, 8> batch{};
    ZPR_Size batched = 0;
    const QEL_AesCbcDecrypter* batch_decrypter = nullptr;
    const auto finish_batch = [&] {
        const ZPR_Size count = batched;
        batched = 0;
        return count == 0 ? ZPR_SUCCESS : QEL_AesCbcDecrypter_DecryptMessages(batch_decrypter, batch.data(), count);
    };
    for (; pending_from_ < held_count_; ++pending_from_) {
        PendingPacket& held = pending_[pending_from_];
        ZPR_UInt8* bytes = held_.get() + held.offset;
        ZPR_Result result = QEL_ERROR_NO_CIPHER;
        if (only_parity != 0 && held.scrambling_control != only_parity) {
            held.dropped = true;
            ++report_.dropped_scrambled;
            continue;
        }
        if (keys_hold && !parity_confirmed &&
            QEL_BbtsKeyStreamDecrypter_IsUnannouncedChange(decrypter_, held.scrambling_control)) {
            // The held packets go back to the parity left with no KSM in between: the run of the
            // other parity before that is no key change (see DecideParityHold). A run that the held
            // packets do not leave waits as a parity hold, unless a PCR decides now.
            ZPR_Size run_end = pending_from_ + 1;
            while (run_end < held_count_ && pending_[run_end].scrambling_control == held.scrambling_control) ++run_end;
            if (run_end < held_count_) {
                DropRun(run_end);
                --pending_from_;  // the loop steps past the run's last packet
                continue;
            }
            if (!pcr_decides_) {
                hold_ = Hold::kParity;
                return finish_batch();
            }
        }
        parity_confirmed = false;
        if (keys_hold) {
            ZPR_UInt8* payload = bytes + held.payload_offset;
            const ZPR_Size size = QEL_MPEG2_TS_PACKET_SIZE - held.payload_offset;
            const QEL_CryptoCipher* cipher = held.scrambling_control == 3 ? decrypter_->odd.cipher : decrypter_->even.cipher;
            if (held.scrambling_control == decrypter_->packet_parity && cipher != nullptr &&
                cipher->Process == QEL_SoftwareCrypto_DecrypterProcess) {
                const auto* decrypter = static_cast<const QEL_AesCbcDecrypter*>(cipher->state);
                if (batched == batch.size() || (batched != 0 && decrypter != batch_decrypter)) ZPR_CHECK(finish_batch());
                batch_decrypter = decrypter;
                batch[batched++] = {payload, payload, size};
                result = ZPR_SUCCESS;
            } else {
                ZPR_CHECK(finish_batch());
                result = QEL_BbtsKeyStreamDecrypter_DecryptPayload(decrypter_, held.scrambling_control, payload, size,
                                                                   payload);
            }
        }
        if (result == QEL_ERROR_NO_CIPHER) {
            held.dropped = true;
            ++report_.dropped_scrambled;
            continue;
        }
        ZPR_CHECK(result);
        bytes[3] = static_cast<ZPR_UInt8>(bytes[3] & 0x3F);
        ++report_.decrypted_packets;
    }
    ZPR_CHECK(finish_batch());
    if (!keys_hold && suspend) QEL_BbtsKeyStreamDecrypter_Suspend(decrypter_);
    return ZPR_SUCCESS;
}

// Ends a hold with no sign that the keys serve its scrambled packets: they are dropped, the one
// of a parity change that the packets after it did not confirm counted as damaged.
void DecryptingStream::DropHeld(bool damaged) {
    DropPending(held_count_, damaged);
    hold_ = Hold::kNone;
}

// Whether the keys in force serve the packets held: a held packet that starts a PES decrypts to
// the start code 00 00 01, which a key of another period gives one time in 2^24.
bool DecryptingStream::HeldPesStartDecrypts() const {
    for (ZPR_Size i = pending_from_; i < held_count_; ++i) {
        const PendingPacket& held = pending_[i];
        const ZPR_UInt8* bytes = held_.get() + held.offset;
        if ((bytes[1] & 0x40) == 0 || QEL_MPEG2_TS_PACKET_SIZE - held.payload_offset < 16) continue;
        const QEL_BbtsCipherSlot& slot = held.scrambling_control == 3 ? decrypter_->odd : decrypter_->even;
        if (decrypter_->suspended != 0 || slot.cipher == nullptr) return false;
        ZPR_UInt8 first[16];
        if (slot.cipher->Process(slot.cipher->state, bytes + held.payload_offset, sizeof(first), first) != ZPR_SUCCESS)
            return false;
        const bool starts = StartsPes(first);
        QEL_WipeKeyMaterial(first, sizeof(first));
        return starts;
    }
    return false;
}

// Reads on while output is held, gathering what the handlers queue behind the held packets, then
// queues all of it but the packets dropped. The end of a piece of the input keeps the hold for
// the next piece; the end of the input ends it, as does a hold about to fill up (its scrambled
// packets then wait for a KSM).
ZPR_Result DecryptingStream::FillHold() {
    queue_.ready = 0;
    while (hold_ != Hold::kNone) {
        if (held_size_ + kHandlerRoom > kHoldLimit) {
            // No sign in time: the scrambled packets held are dropped, and so are those after them
            // until a PCR or a KSM tells whether the keys still serve.
            if (hold_ == Hold::kParity) {
                DropHeld(true);
            } else {
                DropHeld(false);
                QEL_BbtsKeyStreamDecrypter_Suspend(decrypter_);
                gap_open_ = true;
            }
            break;
        }
        const ZPR_Result result = QEL_Mpeg2TsPacketReader_ReadPacket(reader_);
        if (queue_.ready != 0) {
            const ZPR_Size size = ZPR_DataBuffer_GetDataSize(queue_.data) - queue_.read_offset;
            ZPR_CHECK(MakeHoldRoom(size));
            std::memcpy(held_.get() + held_size_, ZPR_DataBuffer_GetData(queue_.data) + queue_.read_offset, size);
            held_size_ += size;
            queue_.ready = 0;
        }
        if (result == ZPR_ERROR_END_OF_STREAM && QEL_Mpeg2TsPacketReader_InputEnded(reader_)) {
            // Nothing after the held packets can vouch for them: the keys in force may be another
            // period's for those held after lost ones, unless a held packet that starts a PES
            // decrypts to its start code; a lone packet of the other parity stays unconfirmed.
            if (hold_ == Hold::kGap && HeldPesStartDecrypts()) {
                ZPR_CHECK(EndHold(true, false));
            } else {
                DropHeld(hold_ == Hold::kParity);
            }
            break;
        }
        if (result != ZPR_SUCCESS) return result;
    }
    // The packets dropped leave the held output; the rest goes out in order.
    ZPR_UInt8* bytes = held_.get();
    ZPR_Size kept = 0;
    ZPR_Size next_dropped = 0;
    // The held bytes lie from position produced_ on.
    marks_.StartDrops();
    for (ZPR_Size offset = 0; offset < held_size_; offset += QEL_MPEG2_TS_PACKET_SIZE) {
        while (next_dropped < held_count_ && !pending_[next_dropped].dropped) ++next_dropped;
        if (next_dropped < held_count_ && pending_[next_dropped].offset == offset) {
            ++next_dropped;
            marks_.Drop(produced_ + offset);
            continue;
        }
        if (kept != offset) std::memmove(bytes + kept, bytes + offset, QEL_MPEG2_TS_PACKET_SIZE);
        kept += QEL_MPEG2_TS_PACKET_SIZE;
    }
    marks_.FinishDrops();
    held_size_ = 0;
    held_count_ = 0;
    pending_from_ = 0;
    if (kept == 0) return ZPR_SUCCESS;
    ZPR_CHECK(ZPR_DataBuffer_SetData(queue_.data, bytes, kept));
    queue_.read_offset = 0;
    queue_.ready = 1;
    return ZPR_SUCCESS;
}

ZPR_Result DecryptingStream::HandleCompleteCat(QEL_PidHandlerMap* map) {
    QEL_Descriptor* marlin = QEL_Cat_FindMarlinCaDescriptor(&cat_);
    if (marlin != nullptr) {
        const ZPR_UInt16 pid = reinterpret_cast<const QEL_CaDescriptor*>(marlin)->ca_pid;
        if (pid != QEL_PID_PAT && pid != QEL_PID_CAT && pid != QEL_PID_NULL) {
            if (rights_url_pid_ != pid) ReleasePid(map, rights_url_pid_, kCatHandler);
            ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pid, this, kCatHandler));
            rights_url_pid_ = pid;
        }
        // The Marlin descriptor goes with the protection; a CAT that held nothing else goes too.
        ZPR_CHECK(ZPR_List_Remove(cat_.descriptors, marlin));
        QEL_Descriptor_Destroy(marlin);
        if (ZPR_List_GetItemCount(cat_.descriptors) == 0) return ZPR_SUCCESS;
    }
    // What the source's CAT carried stays.
    ZPR_CHECK(QEL_PsiSection_Serialize(&cat_.base));
    return QEL_PacketQueue_PutSection(&queue_, &cat_.base, QEL_PID_CAT, &cat_continuity_counter_, nullptr);
}

ZPR_Result DecryptingStream::OnCatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    if (packet->pid == QEL_PID_CAT) {
        ZPR_CHECK(QEL_PacketStream_AddTablePacket(&cat_.base, packet, QEL_PacketStream_InitTable<QEL_Cat, QEL_Cat_Init>,
                                                  "CAT", &report_.damaged_sections));
        if (cat_.base.complete == 0) return ZPR_SUCCESS;
        const ZPR_Result result = HandleCompleteCat(map);
        QEL_PsiSection_Clear(&cat_.base);
        const ZPR_Result init = QEL_Cat_Init(&cat_);
        return result != ZPR_SUCCESS ? result : init;
    }
    if (packet->pid != rights_url_pid_ || rights_url_pid_ == QEL_PID_NULL || callback_.function == nullptr)
        return ZPR_SUCCESS;
    ZPR_CHECK(QEL_PacketStream_AddTablePacket(&rights_urls_.base, packet,
                                              QEL_PacketStream_InitTable<QEL_RightsUrlTable, QEL_RightsUrlTable_Init>,
                                              "rights-URL table", &report_.damaged_sections));
    if (rights_urls_.base.complete == 0) return ZPR_SUCCESS;
    const QEL_RightsUrls urls{rights_urls_.rights_issuer_url, rights_urls_.silent_rights_url,
                              rights_urls_.preview_rights_url};
    callback_.function(callback_.user_data, &urls);
    QEL_PsiSection_Clear(&rights_urls_.base);
    return QEL_RightsUrlTable_Init(&rights_urls_);
}

ZPR_Result DecryptingStream::OnOtherPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    if (packet->transport_scrambling_control != 0) ++report_.passed_scrambled;
    return QEL_PacketQueue_PutPacket(&queue_, packet);
}

}  // namespace

ZPR_Result QEL_BbtsDecryptingInputStream_Create(ZPR_InputStream* source, QEL_CryptoInterface crypto,
                                                const QEL_RightsUrlCallback* callback, ZPR_InputStream** stream) {
    if (stream == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *stream = nullptr;
    DecryptingStream* created = new (std::nothrow) DecryptingStream(crypto, callback);
    if (created == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    const ZPR_Result result = created->Open(source);
    if (result != ZPR_SUCCESS) {
        created->Release();
        return result;
    }
    *stream = created->InputFace();
    return ZPR_SUCCESS;
}

bool QEL_BbtsDecryptingInputStream_HoldsOutput(ZPR_InputStream* stream) {
    const auto* decrypting = dynamic_cast<const DecryptingStream*>(stream);
    return decrypting != nullptr && decrypting->HoldsOutput();
}

QEL_OutputMarks* QEL_BbtsDecryptingInputStream_GetOutputMarks(ZPR_InputStream* stream) {
    auto* decrypting = dynamic_cast<DecryptingStream*>(stream);
    return decrypting != nullptr ? decrypting->OutputMarks() : nullptr;
}
