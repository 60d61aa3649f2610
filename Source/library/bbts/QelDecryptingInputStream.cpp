#include "QelDecryptingInputStream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "QelAesCbc.h"
#include "QelCat.h"
#include "QelContentId.h"
#include "QelDescriptors.h"
#include "QelKeyStreamDecrypter.h"
#include "QelKeyWitness.h"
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

// Output made at a time in the carry when the caller's buffer cannot take it behind the carry.
constexpr ZPR_Size kCarryStep = 348 * QEL_MPEG2_TS_PACKET_SIZE;
constexpr ZPR_UInt8 kNoContinuityCounter = 0xFF;
// Bytes in which two KSMs of different crypto periods differ at least: a wrapped key.
constexpr std::size_t kOtherKeysBytes = 16;
// The last bytes of a packet, which tell a duplicate (the same packet sent twice) from another
// packet whose counter happens to repeat: a payload's end, never a PCR.
constexpr ZPR_Size kTailOffset = QEL_MPEG2_TS_PACKET_SIZE - 8;
// Packets a counter may skip and still tell of packets lost, no break.
constexpr ZPR_UInt32 kFewLost = 1;
// A PES start is judged by the first block of its payload, which the cipher decrypts on its own.
constexpr ZPR_Size kStartBlock = 16;

ZPR_UInt64 TailOf(const ZPR_UInt8* packet) {
    ZPR_UInt64 tail;
    std::memcpy(&tail, packet + kTailOffset, sizeof(tail));
    return tail;
}

// Whether decrypted payload bytes start a PES: the start code 00 00 01 and a PES stream_id.
bool StartsPes(const ZPR_UInt8* payload) {
    return payload[0] == 0 && payload[1] == 0 && payload[2] == 1 && payload[3] >= 0xBC;
}

// The 4-byte header of a decrypted packet: as read, with transport_scrambling_control cleared.
void CopyHeaderUnscrambled(const ZPR_UInt8* in, ZPR_UInt8* out) {
    std::memcpy(out, in, 3);
    out[3] = static_cast<ZPR_UInt8>(in[3] & 0x3F);
}

ZPR_UInt32 NextKeyOf(const void* keys, ZPR_UInt32 id) {
    const QEL_BbtsOfferedKey* key =
        QEL_BbtsKeyStreamDecrypter_FindKey(static_cast<const QEL_BbtsKeyStreamDecrypter*>(keys), id);
    return key != nullptr ? key->next : 0;
}

class DecryptingStream final : public QEL_PacketStream<> {
public:
    DecryptingStream(const QEL_CryptoInterface& crypto, const QEL_RightsUrlCallback* callback) : crypto_(crypto) {
        if (callback != nullptr) callback_ = *callback;
    }
    ~DecryptingStream() override;

    ZPR_Result Open(ZPR_InputStream* source);
    bool HoldsOutput() const { return witness_.Waiting() || carry_end_ != carry_begin_; }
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
    QEL_BbtsKeyWitness::Keys WitnessKeys() const;
    void RestartWitness(const QEL_BbtsKeyWitness::Keys& before);
    static constexpr std::size_t kNotNoted = static_cast<std::size_t>(-1);
    std::size_t NoteDecrypted(const ZPR_UInt8* out, ZPR_UInt64 seq, ZPR_UInt16 pid, ZPR_UInt32 key,
                              ZPR_UInt32 scrambling_control);
    ZPR_Result ChooseKey(ZPR_UInt16 pid, ZPR_UInt32 scrambling_control, bool starts, const ZPR_UInt8* payload,
                         ZPR_Size payload_size, const ZPR_UInt8* out, ZPR_UInt64 seq, const QEL_CryptoCipher** cipher);
    const QEL_BbtsOfferedKey* KeyThatStarts(ZPR_UInt32 scrambling_control, const ZPR_UInt8* payload, ZPR_UInt32 skip,
                                            ZPR_UInt8* first);
    ZPR_Size DropWitnessed(ZPR_UInt8* region, ZPR_UInt64 region_at, ZPR_Size size);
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
    void NotePcr(const QEL_AdaptationField* adaptation_field, ZPR_UInt64 seq);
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
    // Which key serves a scrambled packet: the PES starts witness it (QEL_BbtsKeyWitness). Every
    // scrambled packet is decrypted with the key in force for its parity and noted there; a PES
    // start is judged by its first block. Continuity counters and PCRs only place breaks.
    QEL_BbtsKeyWitness witness_;
    // Continuity counters of the programme's PIDs (kNoContinuityCounter before their first
    // payload), the tails of their last packets, and the input packet that last came on each PID.
    std::array<ZPR_UInt8, QEL_PID_NULL + 1> continuity_counters_{};
    std::array<ZPR_UInt64, QEL_PID_NULL + 1> last_tails_{};  // TailOf the last packet with payload
    std::array<ZPR_UInt64, QEL_PID_NULL + 1> last_seen_{};   // its input packet number
    // PIDs seen to carry PES: one of their starts decrypted to a PES start. Only their starts that
    // decrypt under no key tell of a break (a PID of sections never decrypts to one).
    std::array<bool, QEL_PID_NULL + 1> pes_pids_{};
    ZPR_UInt16 pcr_pid_ = QEL_PID_NULL;
    bool pcr_known_ = false;
    float last_pcr_ = 0.0f;
    ZPR_UInt64 last_pcr_seen_ = 0;
    // Payloads of packets already written out (all but the payload), decrypted together from the
    // reader's bytes into place before any of their bytes leaves the stream, before the reader
    // reads on and before a KSM or PMT can change the ciphers. Only with the software interface's
    // decrypters, whose work cannot fail.
    std::array<QEL_AesCbcMessage, 8> written_payloads_{};
    ZPR_Size written_payload_count_ = 0;
    const QEL_AesCbcDecrypter* written_payload_decrypter_ = nullptr;
    ZPR_UInt8* target_ = nullptr;  // where the output being made goes
    ZPR_UInt64 target_at_ = 0;     // and its position
    ZPR_UInt64 produced_ = 0;      // output bytes made so far
    std::vector<ZPR_UInt64> drop_positions_;  // of DropWitnessed, kept for its room
    // Output made and not given out: carry_[carry_begin_, carry_end_), the bytes just before
    // position produced_.
    std::unique_ptr<ZPR_UInt8[]> carry_;
    ZPR_Size carry_room_ = 0;
    ZPR_Size carry_begin_ = 0;
    ZPR_Size carry_end_ = 0;
    ZPR_Result carry_result_ = ZPR_SUCCESS;  // a failure that comes after the output given out
    // Where the output of each input piece ends (positions as produced_ counts them).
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

// Another content id's stream starts (a clip stitched or joined under its own): what waits for the
// keys of the one before is decided as at the end of the input, and the continuity counters and the
// time base start over, as the clip's own do.
void DecryptingStream::RestartWitness(const QEL_BbtsKeyWitness::Keys& before) {
    witness_.Restart(before, QEL_Mpeg2TsPacketReader_GetPacketCount(reader_));
    continuity_counters_.fill(kNoContinuityCounter);
    pcr_known_ = false;
}

QEL_BbtsKeyWitness::Keys DecryptingStream::WitnessKeys() const {
    QEL_BbtsKeyWitness::Keys keys{decrypter_, &NextKeyOf, {0, 0}, last_seen_.data()};
    if (decrypter_ != nullptr) {
        keys.in_force[0] = decrypter_->in_force[0];
        keys.in_force[1] = decrypter_->in_force[1];
    }
    return keys;
}

// Gives out the output that is decided: all of it but what waits for a PES start to witness its
// key, which stays in the carry. The output is made straight into the caller's buffer behind what
// the carry holds when both fit there with room to spare, otherwise in the carry.
ZPR_Result DecryptingStream::ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) {
    *count = 0;
    auto* out = static_cast<ZPR_UInt8*>(buffer);
    const ZPR_Size whole = size - size % QEL_MPEG2_TS_PACKET_SIZE;
    for (;;) {
        const ZPR_Size carried = carry_end_ - carry_begin_;
        // The carry holds the output from position produced_ - carried on.
        const ZPR_UInt64 decided =
            std::min<ZPR_UInt64>(witness_.DecidedEnd(produced_) - (produced_ - carried), carried);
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
        if (result == ZPR_ERROR_END_OF_STREAM) marks_.NoteEnd(produced_);
        if (result == ZPR_ERROR_END_OF_STREAM && QEL_Mpeg2TsPacketReader_InputEnded(reader_)) {
            witness_.DecideAll(WitnessKeys());
        }
        witness_.Bound(produced_);
        made = DropWitnessed(region, region_at, made);
        const auto ready =
            static_cast<ZPR_Size>(std::min<ZPR_UInt64>(witness_.DecidedEnd(produced_) - region_at, made));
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

// Drops the packets the witness dropped from the output made, `size` bytes at `region` from
// position `region_at` (they all wait there), counting them; gives the bytes left. The positions
// after them move up.
ZPR_Size DecryptingStream::DropWitnessed(ZPR_UInt8* region, ZPR_UInt64 region_at, ZPR_Size size) {
    std::vector<QEL_BbtsKeyWitness::Dropped>& dropped = witness_.DroppedPackets();
    if (dropped.empty()) return size;
    drop_positions_.clear();
    for (const QEL_BbtsKeyWitness::Dropped& d : dropped) {
        if (d.damaged) {
            QEL_PacketStream_NoteDamagedSection(&report_.damaged_packets, "packet", d.pid);
        } else {
            ++report_.dropped_scrambled;
        }
        --report_.decrypted_packets;
        if (d.position >= region_at && d.position + QEL_MPEG2_TS_PACKET_SIZE <= region_at + size) {
            drop_positions_.push_back(d.position);
        }
    }
    dropped.clear();
    std::sort(drop_positions_.begin(), drop_positions_.end());
    ZPR_Size kept = 0;
    ZPR_Size from = 0;
    marks_.StartDrops();
    for (const ZPR_UInt64 position : drop_positions_) {
        marks_.Drop(position);
        const auto at = static_cast<ZPR_Size>(position - region_at);
        std::memmove(region + kept, region + from, at - from);
        kept += at - from;
        from = at + QEL_MPEG2_TS_PACKET_SIZE;
    }
    marks_.FinishDrops();
    std::memmove(region + kept, region + from, size - from);
    kept += size - from;
    witness_.Shift(drop_positions_);
    produced_ -= static_cast<ZPR_UInt64>(drop_positions_.size()) * QEL_MPEG2_TS_PACKET_SIZE;
    return kept;
}

// An offered key of the parity, other than `skip`, under which the payload's first block starts a
// PES (which it leaves decrypted in `first`); null when none.
const QEL_BbtsOfferedKey* DecryptingStream::KeyThatStarts(ZPR_UInt32 scrambling_control, const ZPR_UInt8* payload,
                                                          ZPR_UInt32 skip, ZPR_UInt8* first) {
    for (const QEL_BbtsOfferedKey& key : decrypter_->offered) {
        if (key.slot.cipher == nullptr || key.parity != scrambling_control || key.id == skip) continue;
        if (key.slot.cipher->Process(key.slot.cipher->state, payload, kStartBlock, first) == ZPR_SUCCESS &&
            StartsPes(first)) {
            return &key;
        }
    }
    return nullptr;
}

// Notes a decrypted packet written at `out` (null: not in the output made, as a packet that waits
// in the queue) with the witness; the note's number, or kNotNoted.
std::size_t DecryptingStream::NoteDecrypted(const ZPR_UInt8* out, ZPR_UInt64 seq, ZPR_UInt16 pid, ZPR_UInt32 key,
                                            ZPR_UInt32 scrambling_control) {
    if (out == nullptr || !witness_.Witnessing()) return kNotNoted;
    return witness_.Note(target_at_ + static_cast<ZPR_UInt64>(out - target_), seq, pid, key,
                         static_cast<ZPR_UInt8>(scrambling_control));
}

// Chooses the key for a scrambled packet and notes the packet with the witness (at `position` in
// the output, when it is known there). A PES start is judged by its first block: under the key in
// force, else under another offered key, which is then taken. *cipher is null when the packet is
// dropped for want of a key (counted).
ZPR_Result DecryptingStream::ChooseKey(ZPR_UInt16 pid, ZPR_UInt32 scrambling_control, bool starts,
                                       const ZPR_UInt8* payload, ZPR_Size payload_size, const ZPR_UInt8* out,
                                       ZPR_UInt64 seq, const QEL_CryptoCipher** cipher) {
    *cipher = nullptr;
    QEL_BbtsKeyStreamDecrypter_EnterParity(decrypter_, scrambling_control);
    const QEL_BbtsOfferedKey* key = QEL_BbtsKeyStreamDecrypter_InForce(decrypter_, scrambling_control);
    const bool judged = starts && payload_size >= kStartBlock;
    std::array<ZPR_UInt8, kStartBlock> first{};
    enum class Start { kNone, kGood, kTaken, kFailing } start = Start::kNone;
    ZPR_UInt32 left = 0;
    if (witness_.Lost(scrambling_control)) {
        // The parity's packets wait for a start that decrypts under a key a KSM offered.
        key = judged ? KeyThatStarts(scrambling_control, payload, 0, first.data()) : nullptr;
        if (key == nullptr) {
            ++report_.dropped_scrambled;
            return ZPR_SUCCESS;
        }
        witness_.Found(scrambling_control);
        QEL_BbtsKeyStreamDecrypter_Take(decrypter_, key->id);
        start = Start::kGood;
    } else if (key == nullptr) {
        ++report_.dropped_scrambled;
        return ZPR_SUCCESS;
    } else if (judged) {
        ZPR_CHECK(key->slot.cipher->Process(key->slot.cipher->state, payload, kStartBlock, first.data()));
        if (StartsPes(first.data())) {
            start = Start::kGood;
        } else if (const QEL_BbtsOfferedKey* other = KeyThatStarts(scrambling_control, payload, key->id, first.data())) {
            left = key->id;
            key = other;
            QEL_BbtsKeyStreamDecrypter_Take(decrypter_, key->id);
            start = Start::kTaken;
        } else if (pes_pids_[pid]) {
            start = Start::kFailing;
        }
    }
    if (start == Start::kGood || start == Start::kTaken) pes_pids_[pid] = true;
    QEL_WipeKeyMaterial(first.data(), first.size());
    *cipher = key->slot.cipher;
    ++report_.decrypted_packets;
    if (judged) witness_.SawScrambledStart();
    const std::size_t note = NoteDecrypted(out, seq, pid, key->id, scrambling_control);
    if (note == kNotNoted) return ZPR_SUCCESS;
    switch (start) {
        case Start::kGood:
            witness_.OnGoodStart(note, WitnessKeys());
            break;
        case Start::kTaken:
            witness_.OnTakenStart(note, left, key->id, WitnessKeys());
            break;
        case Start::kFailing:
            witness_.OnFailingStart(note, WitnessKeys());
            break;
        case Start::kNone:
            break;
    }
    return ZPR_SUCCESS;
}

// A payload-only packet of a programme PID, without transport error, comes out as it came in,
// scrambled ones with their payload decrypted (straight from the bytes read) and their scrambling
// control cleared: exactly what OnEsPacket makes of it. The rarer cases go to OnEsPacket.
ZPR_Result DecryptingStream::HandleDirectly(ZPR_UInt8* out, bool* handled) {
    const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_PeekPacket(reader_);
    if (in == nullptr || !IsDirectPacket(in, this, kEsHandler)) return ZPR_SUCCESS;
    // A counter that does not follow on is OnEsPacket's to look at.
    const auto pid = static_cast<ZPR_UInt16>(((in[1] & 0x1F) << 8) | in[2]);
    ZPR_UInt8& last_counter = continuity_counters_[pid];
    const ZPR_UInt8 counter = in[3] & 0x0F;
    const ZPR_UInt64 tail = TailOf(in);
    // The next counter, or a repeated one on a duplicate of the last packet.
    const ZPR_UInt32 step = (counter - last_counter) & 0x0F;
    if (step > 1 || (step == 0 && tail != last_tails_[pid])) return ZPR_SUCCESS;
    const ZPR_UInt32 scrambling_control = in[3] >> 6;
    const ZPR_UInt64 seq = QEL_Mpeg2TsPacketReader_GetPacketCount(reader_) + 1;
    if (scrambling_control == 0) {
        std::memcpy(out, in, QEL_MPEG2_TS_PACKET_SIZE);
        last_seen_[pid] = seq;
    } else {
        // Another parity than the last packet's, a parity whose packets wait for a key, and
        // packets with no key go to OnEsPacket.
        if (decrypter_ == nullptr || scrambling_control != decrypter_->packet_parity ||
            witness_.Lost(scrambling_control) || decrypter_->in_force_key[scrambling_control & 1] == nullptr)
            return ZPR_SUCCESS;
        last_seen_[pid] = seq;  // before the start, if it is one, is judged
        const QEL_CryptoCipher* cipher = nullptr;
        if ((in[1] & 0x40) == 0) {
            // Not a start: the key in force, as ChooseKey takes it for such a packet.
            const QEL_BbtsOfferedKey* key = decrypter_->in_force_key[scrambling_control & 1];
            cipher = key->slot.cipher;
            ++report_.decrypted_packets;
            NoteDecrypted(out, seq, pid, key->id, scrambling_control);
        } else {
            ZPR_CHECK(ChooseKey(pid, scrambling_control, true, in + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY, out, seq,
                                &cipher));
        }
        if (cipher->Process == QEL_SoftwareCrypto_DecrypterProcess) {
            const auto* decrypter = static_cast<const QEL_AesCbcDecrypter*>(cipher->state);
            if (written_payload_count_ == written_payloads_.size() ||
                (written_payload_count_ != 0 && decrypter != written_payload_decrypter_)) {
                ZPR_CHECK(DecryptWrittenPayloads());
            }
            CopyHeaderUnscrambled(in, out);
            written_payload_decrypter_ = decrypter;
            written_payloads_[written_payload_count_++] = {in + 4, out + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY};
        } else {
            const ZPR_Result result = cipher->Process(cipher->state, in + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY, out + 4);
            if (result != ZPR_SUCCESS) {
                QEL_Mpeg2TsPacketReader_SkipPeekedPacket(reader_);
                return result;
            }
            CopyHeaderUnscrambled(in, out);
        }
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
    return QEL_AesCbcDecrypter_DecryptMessages(written_payload_decrypter_, written_payloads_.data(), count);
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
            // What waits for the keys of the content id that ends is decided as at the end of the
            // input.
            ZPR_CHECK(DecryptWrittenPayloads());
            RestartWitness(WitnessKeys());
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

ZPR_Result DecryptingStream::OnKsmPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    // A new KSM may add ciphers and take the place of old ones.
    ZPR_CHECK(DecryptWrittenPayloads());
    queue_.ready = 0;  // KSM packets never reach the output
    ContinuityBroken(packet);
    last_seen_[packet->pid] = QEL_Mpeg2TsPacketReader_GetPacketCount(reader_);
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

// A KSM offers its keys; the PES starts decide which serves. The first KSM of a content id (a
// clip stitched under its own) puts its keys in force: what waits for the keys of the content id
// before it is decided as at the end of the input.
ZPR_Result DecryptingStream::HandleCompleteKsm(ZPR_UInt16 pid) {
    if (decrypter_ == nullptr || ksm_.ksm == nullptr) return ZPR_ERROR_INVALID_STATE;
    const ZPR_Size size = static_cast<ZPR_Size>(ksm_.base.header.section_length) + 3;
    if (size == verified_ksm_size_ && std::memcmp(ksm_.base.raw, verified_ksm_.data(), size) == 0) {
        ClearHeldKsmFailure(true);  // a repetition of the KSM that verified last
        return ZPR_SUCCESS;
    }
    const QEL_BbtsKeyWitness::Keys before = WitnessKeys();
    ZPR_OwnedString content_before;
    ZPR_CHECK(ZPR_String_Copy(&content_before.value, &decrypter_->content_id));
    const ZPR_Result result = QEL_BbtsKeyStreamDecrypter_ProcessKsm(decrypter_, ksm_.ksm);
    if (result != ZPR_SUCCESS) return RefuseKsm(result, pid);
    if (!ZPR_String_Equals(&decrypter_->content_id, ZPR_String_GetText(&content_before.value), 0)) {
        RestartWitness(before);
    }
    std::memcpy(verified_ksm_.data(), ksm_.base.raw, size);
    verified_ksm_size_ = size;
    ZPR_String_Destruct(&verified_content_id_.value);
    QEL_MarlinContentId_Build(ZPR_String_GetText(&content_id_middle_), ksm_.ksm, &verified_content_id_.value);
    ClearHeldKsmFailure(true);
    return ZPR_SUCCESS;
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

// Whether a packet with payload does not follow on from the last of its PID: packets were lost
// between the two, which the witness is told. A first packet, a marked discontinuity and a
// duplicate (a repeated counter on the same bytes) follow on; a repeated counter on other bytes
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
    const ZPR_UInt8 last_counter = last;
    last = counter;
    if (bytes != nullptr) last_tail = TailOf(bytes);
    if (broken) {
        ++lost_or_damaged_;
        // A counter that skipped a few packets tells of packets lost, rather than of a stretch from
        // elsewhere, whose counter would follow on from its own packets.
        const ZPR_UInt32 skipped = ((counter - last_counter) & 0x0F) - 1u;
        witness_.NoteSign(packet->pid, last_seen_[packet->pid], QEL_Mpeg2TsPacketReader_GetPacketCount(reader_),
                          skipped >= 1 && skipped <= kFewLost);
    }
    return broken;
}

// A PCR that went back, is marked discontinuous or moved a whole crypto period or more shows a
// break since the PCR before it (or came damaged: like a counter, it only places breaks).
void DecryptingStream::NotePcr(const QEL_AdaptationField* adaptation_field, ZPR_UInt64 seq) {
    const float t = QEL_AdaptationField_GetPcrSeconds(adaptation_field);
    const bool marked = (adaptation_field->flags & QEL_AF_FLAG_DISCONTINUITY) != 0;
    const ZPR_UInt32 shortest = QEL_BbtsKeyStreamDecrypter_ShortestPeriod(decrypter_);
    if (pcr_known_) {
        const bool far = !marked && shortest != 0 && t >= last_pcr_ &&
                         static_cast<double>(t) - static_cast<double>(last_pcr_) >= static_cast<double>(shortest);
        if (far || marked || t < last_pcr_) witness_.NoteSign(pcr_pid_, last_pcr_seen_, seq);
    }
    pcr_known_ = true;
    last_pcr_ = t;
    last_pcr_seen_ = seq;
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
    const ZPR_UInt64 seq = QEL_Mpeg2TsPacketReader_GetPacketCount(reader_);
    last_seen_[packet->pid] = seq;
    if (decrypter_ != nullptr && packet->pid == pcr_pid_ && packet->adaptation_field != nullptr &&
        (packet->adaptation_field->flags & QEL_AF_FLAG_PCR) != 0) {
        NotePcr(packet->adaptation_field, seq);
    }
    if (packet->transport_scrambling_control == 0) return QEL_PacketQueue_PutPacket(&queue_, packet);
    if (packet->transport_scrambling_control == kReservedScramblingControl) return SkipDamagedPacket(packet->pid);
    if (decrypter_ == nullptr) {
        ++report_.dropped_scrambled;
        return ZPR_SUCCESS;
    }
    const QEL_CryptoCipher* cipher = nullptr;
    ZPR_CHECK(ChooseKey(packet->pid, packet->transport_scrambling_control,
                        (packet->header_flags & QEL_TS_FLAG_PAYLOAD_UNIT_START) != 0, packet->payload,
                        packet->payload_size, queue_.direct_target, seq, &cipher));
    if (cipher == nullptr) return ZPR_SUCCESS;  // dropped for want of a key
    ZPR_CHECK(DecryptWrittenPayloads());
    ZPR_CHECK(cipher->Process(cipher->state, packet->payload, packet->payload_size, packet->payload));
    packet->transport_scrambling_control = 0;
    return QEL_PacketQueue_PutPacket(&queue_, packet);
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
