#include "QelDecryptingInputStream.h"

#include <array>
#include <cstring>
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

protected:
    ZPR_Result ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) override;

private:
    ZPR_Result OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnKsmPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnEsPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnCatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnOtherPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);

    ZPR_Result HandleDirectly(ZPR_UInt8* out, bool* handled);
    ZPR_Result DecryptWrittenPayloads();
    ZPR_Result HandleCompletePmt(QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid);
    ZPR_Result UseContentId(const QEL_Descriptor* marlin);
    ZPR_Result HandleCompleteKsm(ZPR_UInt16 pid);
    ZPR_Result RefuseKsm(ZPR_Result result, ZPR_UInt16 pid);
    void ClearHeldKsmFailure(bool damaged);
    void NameKeyFailure(const char* content_id);
    ZPR_Result SkipDamagedPacket(ZPR_UInt16 pid);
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
    // decides: one that fails under the same content id ends the run.
    bool failed_ksm_held_ = false;
    ZPR_OwnedString failed_content_id_;
    ZPR_UInt16 failed_ksm_pid_ = QEL_PID_NULL;
    ZPR_Result failed_ksm_result_ = ZPR_SUCCESS;
    // Payloads of packets already written out (all but the payload), decrypted together from the
    // reader's bytes into place before any of their bytes leaves the stream, before the reader
    // reads on and before a KSM or PMT can change the ciphers. Only with the software interface's
    // decrypters, whose work cannot fail.
    std::array<QEL_AesCbcMessage, 8> written_payloads_{};
    ZPR_Size written_payload_count_ = 0;
    const QEL_AesCbcDecrypter* written_payload_decrypter_ = nullptr;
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

ZPR_Result DecryptingStream::ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) {
    const QEL_PacketStreamSteps steps{
        this,
        nullptr,
        [](void* self) { return static_cast<DecryptingStream*>(self)->DecryptWrittenPayloads(); },
        [](void* self, ZPR_UInt8* out, bool* handled) {
            return static_cast<DecryptingStream*>(self)->HandleDirectly(out, handled);
        },
    };
    const ZPR_Result result = QEL_PacketStream_ReadPackets(steps, reader_, &queue_, &pending_result_, buffer, size, count);
    if (result == ZPR_ERROR_END_OF_STREAM && failed_ksm_held_ && report_.decrypted_packets == 0 &&
        report_.dropped_scrambled != 0 && QEL_Mpeg2TsPacketReader_InputEnded(reader_)) {
        // The input ended on a failed KSM with none after it to tell damage from a wrong key, and
        // none of the scrambled packets could be decrypted: the run ends with that KSM's failure.
        NameKeyFailure(ZPR_String_GetText(&failed_content_id_.value));
        const ZPR_Result failure = failed_ksm_result_;
        ClearHeldKsmFailure(false);
        return failure;
    }
    return result;
}

// A payload-only packet of a programme PID, without transport error, comes out as it came in,
// scrambled ones with their payload decrypted (straight from the bytes read) and their scrambling
// control cleared: exactly what OnEsPacket makes of it. The rarer cases go to OnEsPacket.
ZPR_Result DecryptingStream::HandleDirectly(ZPR_UInt8* out, bool* handled) {
    const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_PeekPacket(reader_);
    if (in == nullptr || !IsDirectPacket(in, this, kEsHandler)) return ZPR_SUCCESS;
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
        } else {
            const ZPR_Result result = cipher->Process(cipher->state, in + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY, out + 4);
            if (result != ZPR_SUCCESS) {
                QEL_Mpeg2TsPacketReader_SkipPeekedPacket(reader_);
                return result;
            }
            CopyHeaderUnscrambled(in, out);
        }
        ++report_.decrypted_packets;
    }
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
        // A KSM PID that moved goes back to the stream's other packets.
        if (ksm_pid_ != ksm_pid) ReleasePid(map, ksm_pid_, kKsmHandler);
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
    if (!reserved(pmt_.pcr_pid)) ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pmt_.pcr_pid, this, kEsHandler));

    ZPR_CHECK(QEL_PsiSection_Serialize(&pmt_.base));
    return QEL_PacketQueue_PutSection(&queue_, &pmt_.base, pmt_pid, &pmt_continuity_counter_, nullptr);
}

ZPR_Result DecryptingStream::OnKsmPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    // A new KSM replaces ciphers.
    ZPR_CHECK(DecryptWrittenPayloads());
    queue_.ready = 0;  // KSM packets never reach the output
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
        // A repetition of the KSM in force: the stream still carries its content id.
        ClearHeldKsmFailure(true);
        return ZPR_SUCCESS;
    }
    const ZPR_Result result = QEL_BbtsKeyStreamDecrypter_ProcessKsm(decrypter_, ksm_.ksm);
    if (result != ZPR_SUCCESS) return RefuseKsm(result, pid);
    std::memcpy(verified_ksm_.data(), ksm_.base.raw, size);
    verified_ksm_size_ = size;
    ZPR_String_Destruct(&verified_content_id_.value);
    QEL_MarlinContentId_Build(ZPR_String_GetText(&content_id_middle_), ksm_.ksm, &verified_content_id_.value);
    ClearHeldKsmFailure(true);
    return ZPR_SUCCESS;
}

// A KSM that fails under the content id that verified last is a damaged repetition: the keys in
// force stay and the next good one serves. One that fails under another content id is held
// until the next KSM shows whether it came damaged or the keys for that content id do not fit.
ZPR_Result DecryptingStream::RefuseKsm(ZPR_Result result, ZPR_UInt16 pid) {
    if (result == ZPR_ERROR_OUT_OF_MEMORY) return result;
    ZPR_OwnedString content_id;
    QEL_MarlinContentId_Build(ZPR_String_GetText(&content_id_middle_), ksm_.ksm, &content_id.value);
    const char* text = ZPR_String_GetText(&content_id.value);
    if (verified_ksm_size_ != 0 && ZPR_String_Equals(&verified_content_id_.value, text, 0)) {
        QEL_PacketStream_NoteDamagedSection(&report_.damaged_ksms, "key stream message", pid);
        return ZPR_SUCCESS;
    }
    if (failed_ksm_held_ && text[0] != '\0' && ZPR_String_Equals(&failed_content_id_.value, text, 0)) {
        NameKeyFailure(text);
        return result;
    }
    ClearHeldKsmFailure(true);
    failed_ksm_held_ = true;
    failed_ksm_result_ = result;
    std::swap(failed_content_id_.value, content_id.value);
    failed_ksm_pid_ = pid;
    return ZPR_SUCCESS;
}

// Lets go of the held failed KSM, counting it as damaged when the KSMs after it showed it was.
void DecryptingStream::ClearHeldKsmFailure(bool damaged) {
    if (failed_ksm_held_ && damaged) {
        QEL_PacketStream_NoteDamagedSection(&report_.damaged_ksms, "key stream message", failed_ksm_pid_);
    }
    failed_ksm_held_ = false;
    ZPR_String_Destruct(&failed_content_id_.value);
}

// Says why two KSMs of one content id failed: the key given for it does not verify them, or no
// key was given for it.
void DecryptingStream::NameKeyFailure(const char* content_id) {
    QEL_CryptoKey* key = nullptr;
    const bool given = crypto_.GetKey(crypto_.user_data, content_id, &key) == ZPR_SUCCESS && key != nullptr;
    if (key != nullptr && crypto_.FreeKey != nullptr) crypto_.FreeKey(crypto_.user_data, key);
    if (given) {
        QEL_Notice_Post("the key given for content id %s does not verify its key stream messages (a wrong key)\n",
                        content_id);
    } else {
        QEL_Notice_Post("no key was given for content id %s\n", content_id);
    }
}

// A packet that came damaged is left out, as the packet reader leaves out one that does not parse.
ZPR_Result DecryptingStream::SkipDamagedPacket(ZPR_UInt16 pid) {
    QEL_PacketStream_NoteDamagedSection(&report_.damaged_packets, "packet", pid);
    return ZPR_SUCCESS;
}

ZPR_Result DecryptingStream::OnEsPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    if (packet->transport_scrambling_control == 0) return QEL_PacketQueue_PutPacket(&queue_, packet);
    if (packet->transport_scrambling_control == kReservedScramblingControl) return SkipDamagedPacket(packet->pid);
    if (decrypter_ == nullptr) {
        ++report_.dropped_scrambled;
        return ZPR_SUCCESS;
    }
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
