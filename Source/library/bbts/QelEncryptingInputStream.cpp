#include "QelEncryptingInputStream.h"

#include <array>
#include <cstring>
#include <new>

#include "QelCat.h"
#include "QelContentId.h"
#include "QelCryptoInterface.h"
#include "QelKeyStreamEncrypter.h"
#include "QelKsmSection.h"
#include "QelMarlinCaDescriptor.h"
#include "QelPat.h"
#include "QelPmt.h"
#include "QelRightsUrlTable.h"
#include "ZprList.h"
#include "ZprString.h"

namespace {

constexpr ZPR_UInt16 kNoPid = 0x1FFF;
constexpr ZPR_UInt16 kPatPid = 0;
constexpr ZPR_UInt16 kCatPid = 1;
constexpr ZPR_UInt32 kMinCryptoPeriod = 1;
constexpr ZPR_UInt32 kMaxCryptoPeriod = 120;

// A ZPR_String that frees itself.
struct OwnedString {
    ZPR_String value = nullptr;
    OwnedString() = default;
    OwnedString(const OwnedString&) = delete;
    OwnedString& operator=(const OwnedString&) = delete;
    ~OwnedString() { ZPR_String_Destruct(&value); }
};

// Emission states: what the scheduler queues when the queue has been read out.
enum EmissionState : ZPR_Int32 {
    kIdle = 0,            // rotate and queue the KSM when due, else read the next source packet
    kPmtQueued = 1,       // queue the CAT (with URLs) or the KSM
    kCatQueued = 2,       // queue the rights-URL table
    kRightsUrlsQueued = 3 // queue the KSM
};

ZPR_Result AppendDescriptor(ZPR_List* list, QEL_Descriptor* descriptor) {
    const ZPR_Result result = ZPR_List_AddData(list, descriptor);
    if (result != ZPR_SUCCESS) descriptor->Destroy(descriptor);
    return result;
}

}  // namespace

class QEL_BbtsEncryptingInputStream final : public QEL_PacketStream<QEL_DrmResetter> {
public:
    QEL_BbtsEncryptingInputStream() = default;
    ~QEL_BbtsEncryptingInputStream() override;

    ZPR_Result Construct(ZPR_InputStream* source, const char* content_id, const ZPR_UInt8* drm_key,
                         const ZPR_UInt8* iv, ZPR_Int32 protection, ZPR_UInt32 crypto_period,
                         const char* rights_issuer_url, const char* silent_rights_url,
                         const char* preview_rights_url, ZPR_Int32 skip_pusi, ZPR_Int32 single_key_layer,
                         const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size);

    ZPR_Result ResetDrm(const char* content_id, const ZPR_UInt8* drm_key, const ZPR_UInt8* access_criteria,
                        ZPR_Size access_criteria_size) override;

protected:
    ZPR_Result ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) override;

private:
    using Self = QEL_BbtsEncryptingInputStream;

    ZPR_Result OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnEsPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnOtherPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);

    void RunCryptoPeriodTimer(const QEL_AdaptationField* adaptation_field);
    ZPR_Result RegisterProgrammePids(QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid);
    ZPR_Result AnnounceRightsUrlTable(QEL_PidHandlerMap* map);
    ZPR_Result QueueKsm();
    ZPR_Result ScheduleSections();
    ZPR_Result EncryptWrittenPayloads();
    ZPR_Result WritePayloadToEncrypt(ZPR_UInt8* payload, ZPR_Size size);
    ZPR_Result HandleDirectly(ZPR_UInt8* out, bool* handled);
    bool HasRightsUrls() const { return QEL_RightsUrlTable_IsEmpty(&rights_urls_) == 0; }

    ZPR_Int32 protection_ = 0;
    ZPR_UInt16 pcr_pid_ = kNoPid;
    ZPR_UInt32 crypto_period_ = 0;
    float reference_time_ = -1.0f;
    ZPR_Int32 rotation_due_ = 0;
    QEL_Pat pat_{};
    ZPR_Int32 pat_cc_ = 0;
    QEL_Pmt pmt_{};
    ZPR_Int32 pmt_cc_ = 0;
    QEL_KsmTable ksm_{};
    ZPR_Int32 ksm_cc_ = 0;
    QEL_Cat cat_{};
    ZPR_Int32 cat_cc_ = 0;
    QEL_RightsUrlTable rights_urls_{};
    ZPR_Int32 rights_urls_cc_ = 0;
    ZPR_UInt16 ksm_pid_ = kNoPid;
    ZPR_UInt16 rights_urls_pid_ = kNoPid;
    QEL_BbtsKeyStreamEncrypter* encrypter_ = nullptr;
    ZPR_Int32 emission_state_ = kIdle;
    ZPR_String middle_ = nullptr;
    ZPR_Int32 skip_pusi_ = 0;
    ZPR_Int32 single_key_layer_ = 0;
    // Payloads of packets already written out, encrypted together before any of their bytes
    // leaves the stream and before the key changes.
    std::array<QEL_AesCbcMessage, 8> written_payloads_{};
    ZPR_Size written_payload_count_ = 0;
};

QEL_BbtsEncryptingInputStream::~QEL_BbtsEncryptingInputStream() {
    // The KSM's MAC key is derived from the DRM key: wipe it before the section frees it.
    if (ksm_.ksm != nullptr && ksm_.ksm->base.mac_key != nullptr) {
        QEL_WipeKeyMaterial(ksm_.ksm->base.mac_key, ksm_.ksm->base.mac_key_size);
    }
    // Section objects that were never initialised are zero, which clearing accepts.
    for (QEL_PsiSection* section : {&pat_.base, &pmt_.base, &ksm_.base, &cat_.base, &rights_urls_.base}) {
        QEL_PsiSection_Clear(section);
    }
    QEL_BbtsKeyStreamEncrypter_Destroy(encrypter_);
    ZPR_String_Destruct(&middle_);
}

ZPR_Result QEL_BbtsEncryptingInputStream::Construct(ZPR_InputStream* source, const char* content_id,
                                                    const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
                                                    ZPR_Int32 protection, ZPR_UInt32 crypto_period,
                                                    const char* rights_issuer_url, const char* silent_rights_url,
                                                    const char* preview_rights_url, ZPR_Int32 skip_pusi,
                                                    ZPR_Int32 single_key_layer, const ZPR_UInt8* access_criteria,
                                                    ZPR_Size access_criteria_size) {
    crypto_period_ = crypto_period;

    OwnedString content_id_text;
    ZPR_CHECK(ZPR_String_Assign(&content_id_text.value, content_id));
    ZPR_UInt8 cid_extension[4] = {};
    ZPR_Int32 is_service = 0;
    ZPR_CHECK(QEL_MarlinContentId_Parse(&content_id_text.value, &middle_, cid_extension, &is_service));
    if (is_service != 0 && single_key_layer != 0) return QEL_ERROR_INVALID_CONTENT_ID;

    single_key_layer_ = single_key_layer;
    ZPR_CHECK(OpenReader(source));
    skip_pusi_ = skip_pusi;

    ZPR_CHECK(QEL_Pat_Init(&pat_));
    ZPR_CHECK(QEL_Pmt_Init(&pmt_));
    ZPR_CHECK(QEL_KsmTable_Init(&ksm_));
    ZPR_CHECK(QEL_Cat_Init(&cat_));
    ZPR_CHECK(QEL_RightsUrlTable_Init(&rights_urls_));

    ZPR_CHECK(ZPR_String_Assign(&rights_urls_.rights_issuer_url, rights_issuer_url));
    ZPR_CHECK(ZPR_String_Assign(&rights_urls_.silent_rights_url, silent_rights_url));
    ZPR_CHECK(ZPR_String_Assign(&rights_urls_.preview_rights_url, preview_rights_url));
    // A URL too long for its TLV is refused now rather than at the first PMT, mid-stream.
    ZPR_CHECK(QEL_RightsUrlTable_CheckLengths(&rights_urls_));

    protection_ = protection;
    ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_Create(protection, drm_key, cid_extension, is_service, crypto_period,
                                                nullptr, 0, 0, iv, single_key_layer, &ksm_, access_criteria,
                                                access_criteria_size, &encrypter_));

    QEL_PidHandlerMap* map = Map();
    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, kPatPid, this, &HandlerThunk<Self, &Self::OnPatPacket>));
    ZPR_CHECK(QEL_PidHandlerMap_SetDefaultHandler(map, this, &HandlerThunk<Self, &Self::OnOtherPacket>));

    // A successful creation always has output waiting.
    ZPR_CHECK(FillQueue());
    return EncryptWrittenPayloads();
}

ZPR_Result QEL_BbtsEncryptingInputStream::OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    return QEL_PacketStream_HandlePat(&pat_, &pat_cc_, &queue_, map, packet, this,
                                      &HandlerThunk<Self, &Self::OnPmtPacket>, nullptr);
}

ZPR_Result QEL_BbtsEncryptingInputStream::RegisterProgrammePids(QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid) {
    // The KSM and rights-URL table PIDs belong to this stream: a PMT that names either as a
    // programme PID would mix media and key messages on one PID.
    auto collides = [this](ZPR_UInt16 pid) {
        return (ksm_pid_ != kNoPid && pid == ksm_pid_) || (rights_urls_pid_ != kNoPid && pid == rights_urls_pid_);
    };
    // Null packets, the PAT, the CAT and the PMT itself are never encrypted.
    auto encryptable = [pmt_pid](ZPR_UInt16 pid) {
        return pid != kNoPid && pid != kPatPid && pid != kCatPid && pid != pmt_pid;
    };

    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt_.elementary_streams); item != nullptr; item = item->next) {
        const auto* entry = static_cast<const QEL_PmtEsEntry*>(item->data);
        if (collides(entry->elementary_pid)) return ZPR_ERROR_INVALID_FORMAT;
    }
    if (collides(pmt_.pcr_pid)) return ZPR_ERROR_INVALID_FORMAT;

    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt_.elementary_streams); item != nullptr; item = item->next) {
        const auto* entry = static_cast<const QEL_PmtEsEntry*>(item->data);
        if (!encryptable(entry->elementary_pid)) continue;
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, entry->elementary_pid, this,
                                               &HandlerThunk<Self, &Self::OnEsPacket>));
    }
    // PCR_PID 0x1FFF means the programme has no PCR.
    pcr_pid_ = pmt_.pcr_pid;
    if (encryptable(pcr_pid_)) {
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pcr_pid_, this, &HandlerThunk<Self, &Self::OnEsPacket>));
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsEncryptingInputStream::AnnounceRightsUrlTable(QEL_PidHandlerMap* map) {
    const ZPR_UInt16 pid = QEL_PidHandlerMap_AllocatePid(map);
    if (pid == kNoPid) return ZPR_ERROR_NOT_ENOUGH_SPACE;
    QEL_Descriptor* descriptor = nullptr;
    ZPR_CHECK(QEL_MarlinCaDescriptor_Create(pid, nullptr, 0, protection_, &descriptor));
    ZPR_CHECK(AppendDescriptor(cat_.descriptors, descriptor));
    rights_urls_pid_ = pid;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsEncryptingInputStream::OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    ZPR_CHECK(QEL_PsiSection_AddPacket(&pmt_.base, packet));
    queue_.ready = 0;
    if (pmt_.base.complete == 0) return ZPR_SUCCESS;

    ZPR_CHECK(RegisterProgrammePids(map, packet->pid));

    if (ksm_pid_ == kNoPid) {
        const ZPR_UInt16 pid = QEL_PidHandlerMap_AllocatePid(map);
        // Announcing the KSM on the null PID would make receivers discard it.
        if (pid == kNoPid) return ZPR_ERROR_NOT_ENOUGH_SPACE;
        ksm_pid_ = pid;
    }
    if (HasRightsUrls() && rights_urls_pid_ == kNoPid) ZPR_CHECK(AnnounceRightsUrlTable(map));

    // Appended behind any CA descriptors the source PMT already has.
    QEL_Descriptor* descriptor = nullptr;
    ZPR_CHECK(QEL_MarlinCaDescriptor_Create(ksm_pid_, ZPR_String_GetText(&middle_), single_key_layer_, protection_,
                                            &descriptor));
    ZPR_CHECK(AppendDescriptor(pmt_.descriptors, descriptor));

    ZPR_CHECK(QEL_PsiSection_Serialize(&pmt_.base));
    ZPR_CHECK(QEL_PacketQueue_PutSection(&queue_, &pmt_.base, packet->pid, &pmt_cc_, nullptr));
    emission_state_ = kPmtQueued;

    QEL_PsiSection_Clear(&pmt_.base);
    return QEL_Pmt_Init(&pmt_);
}

void QEL_BbtsEncryptingInputStream::RunCryptoPeriodTimer(const QEL_AdaptationField* adaptation_field) {
    // Stream time in single precision, as receivers of this format measure it.
    const float t = QEL_AdaptationField_GetPcrSeconds(adaptation_field);
    if ((adaptation_field->flags & QEL_AF_FLAG_DISCONTINUITY) != 0 || reference_time_ == -1.0f) {
        reference_time_ = t;
        return;
    }
    if (reference_time_ > t) {
        reference_time_ = static_cast<float>(static_cast<double>(reference_time_) - QEL_BBTS_PCR_WRAP_SECONDS);
    }
    const float elapsed = t - reference_time_;
    if (elapsed > static_cast<float>(crypto_period_)) {
        reference_time_ = t;
        rotation_due_ = 1;
    }
}

ZPR_Result QEL_BbtsEncryptingInputStream::OnEsPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    if (ksm_.ksm == nullptr) return ZPR_ERROR_INVALID_STATE;
    const QEL_AdaptationField* adaptation_field = packet->adaptation_field;
    if (packet->pid == pcr_pid_ && adaptation_field != nullptr && (adaptation_field->flags & QEL_AF_FLAG_PCR) != 0) {
        RunCryptoPeriodTimer(adaptation_field);
    }
    if (encrypter_ == nullptr) return ZPR_ERROR_INVALID_STATE;
    const bool encrypt = packet->payload_size != 0 &&
                         (skip_pusi_ == 0 || (packet->header_flags & QEL_TS_FLAG_PAYLOAD_UNIT_START) == 0);
    if (!encrypt) {
        ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
        emission_state_ = kIdle;
        return ZPR_SUCCESS;
    }
    // The packet goes out with its clear payload, which is encrypted in place later together with
    // its neighbours. The packet that ends a crypto period is still encrypted with the old key:
    // the rotation encrypts what was written before it changes the key.
    packet->transport_scrambling_control = QEL_BbtsKeyStreamEncrypter_GetScramblingControl(encrypter_);
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    emission_state_ = kIdle;
    ZPR_UInt8* bytes = queue_.last_packet;
    const ZPR_Size payload_offset = (bytes[3] & 0x20) != 0 ? 5u + bytes[4] : 4u;
    return WritePayloadToEncrypt(bytes + payload_offset, packet->payload_size);
}

ZPR_Result QEL_BbtsEncryptingInputStream::WritePayloadToEncrypt(ZPR_UInt8* payload, ZPR_Size size) {
    written_payloads_[written_payload_count_++] = {payload, payload, size};
    if (written_payload_count_ == written_payloads_.size()) return EncryptWrittenPayloads();
    return ZPR_SUCCESS;
}

// A payload-only packet of a programme PID, without transport error, is copied as it came and
// its payload queued for encryption with its scrambling control set: exactly what OnEsPacket
// makes of it (such a packet has no PCR for the crypto-period timer). The rarer cases go to
// OnEsPacket.
ZPR_Result QEL_BbtsEncryptingInputStream::HandleDirectly(ZPR_UInt8* out, bool* handled) {
    const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_PeekPacket(reader_);
    if (in == nullptr || (in[1] & 0x80) != 0 || (in[3] & 0x30) != 0x10) return ZPR_SUCCESS;
    const auto pid = static_cast<ZPR_UInt16>(((in[1] & 0x1F) << 8) | in[2]);
    const QEL_PidHandlerPair* entry = HandlerOf(pid);
    if (entry == nullptr || entry->handler != &HandlerThunk<Self, &Self::OnEsPacket> || entry->context != this) {
        return ZPR_SUCCESS;
    }
    if (ksm_.ksm == nullptr || encrypter_ == nullptr) return ZPR_SUCCESS;
    std::memcpy(out, in, QEL_MPEG2_TS_PACKET_SIZE);
    QEL_Mpeg2TsPacketReader_SkipPeekedPacket(reader_);
    *handled = true;
    emission_state_ = kIdle;
    if (skip_pusi_ != 0 && (in[1] & 0x40) != 0) return ZPR_SUCCESS;
    out[3] = static_cast<ZPR_UInt8>((in[3] & 0x3F) | (QEL_BbtsKeyStreamEncrypter_GetScramblingControl(encrypter_) << 6));
    return WritePayloadToEncrypt(out + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY);
}

ZPR_Result QEL_BbtsEncryptingInputStream::EncryptWrittenPayloads() {
    const ZPR_Size count = written_payload_count_;
    written_payload_count_ = 0;
    return QEL_BbtsKeyStreamEncrypter_EncryptPayloads(encrypter_, written_payloads_.data(), count);
}

ZPR_Result QEL_BbtsEncryptingInputStream::OnOtherPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    emission_state_ = kIdle;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsEncryptingInputStream::QueueKsm() {
    // The KSM goes out as last serialized; rotations and resets re-serialize it.
    return QEL_PacketQueue_PutSection(&queue_, &ksm_.base, ksm_pid_, &ksm_cc_, nullptr);
}

ZPR_Result QEL_BbtsEncryptingInputStream::ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) {
    // What the scheduler owes after the last output comes before the next source packet. It runs
    // there rather than right after the queue was read out, so that a failing step is reported by
    // the next call and the bytes already delivered stay delivered.
    const QEL_PacketStreamSteps steps{
        this,
        [](void* self) { return static_cast<Self*>(self)->ScheduleSections(); },
        [](void* self) { return static_cast<Self*>(self)->EncryptWrittenPayloads(); },
        [](void* self, ZPR_UInt8* out, bool* handled) { return static_cast<Self*>(self)->HandleDirectly(out, handled); },
    };
    return QEL_PacketStream_ReadPackets(steps, reader_, &queue_, &pending_result_, buffer, size, count);
}

ZPR_Result QEL_BbtsEncryptingInputStream::ScheduleSections() {
    switch (emission_state_) {
        case kIdle:
            if (rotation_due_ != 0) {
                ZPR_CHECK(EncryptWrittenPayloads());
                ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_RotateKeys(encrypter_));
                ZPR_CHECK(QueueKsm());
                rotation_due_ = 0;
            }
            return ZPR_SUCCESS;
        case kPmtQueued:
            if (HasRightsUrls()) {
                ZPR_CHECK(QEL_PsiSection_Serialize(&cat_.base));
                ZPR_CHECK(QEL_PacketQueue_PutSection(&queue_, &cat_.base, kCatPid, &cat_cc_, nullptr));
                emission_state_ = kCatQueued;
            } else {
                ZPR_CHECK(QueueKsm());
                emission_state_ = kIdle;
            }
            return ZPR_SUCCESS;
        case kCatQueued:
            ZPR_CHECK(QEL_PsiSection_Serialize(&rights_urls_.base));
            ZPR_CHECK(QEL_PacketQueue_PutSection(&queue_, &rights_urls_.base, rights_urls_pid_, &rights_urls_cc_,
                                                 nullptr));
            emission_state_ = kRightsUrlsQueued;
            return ZPR_SUCCESS;
        case kRightsUrlsQueued:
            ZPR_CHECK(QueueKsm());
            emission_state_ = kIdle;
            return ZPR_SUCCESS;
        default:
            return ZPR_ERROR_INTERNAL;
    }
}

ZPR_Result QEL_BbtsEncryptingInputStream::ResetDrm(const char* content_id, const ZPR_UInt8* drm_key,
                                                   const ZPR_UInt8* access_criteria,
                                                   ZPR_Size access_criteria_size) {
    if (content_id == nullptr || drm_key == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Parsed aside and committed only when the key stream encrypter accepted the reset, so a
    // failed reset leaves the stream as it was.
    OwnedString content_id_text;
    ZPR_CHECK(ZPR_String_Assign(&content_id_text.value, content_id));
    OwnedString middle;
    ZPR_UInt8 cid_extension[4] = {};
    ZPR_Int32 is_service = 0;
    ZPR_CHECK(QEL_MarlinContentId_Parse(&content_id_text.value, &middle.value, cid_extension, &is_service));
    ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_ResetDrm(encrypter_, drm_key, cid_extension, is_service, access_criteria,
                                                  access_criteria_size));
    ZPR_String swapped = middle_;
    middle_ = middle.value;
    middle.value = swapped;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsEncryptingInputStream_Create(ZPR_InputStream* source, const char* content_id,
                                                const ZPR_UInt8* drm_key, const ZPR_UInt8* iv, ZPR_Int32 protection,
                                                ZPR_UInt32 crypto_period, const char* rights_issuer_url,
                                                const char* silent_rights_url, const char* preview_rights_url,
                                                ZPR_Int32 skip_pusi, ZPR_Int32 single_key_layer,
                                                const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size,
                                                ZPR_InputStream** stream) {
    if (stream == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *stream = nullptr;
    if (crypto_period < kMinCryptoPeriod || crypto_period > kMaxCryptoPeriod) return ZPR_ERROR_INVALID_PARAMETERS;
    if (source == nullptr || content_id == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;

    auto* created = new (std::nothrow) QEL_BbtsEncryptingInputStream();
    if (created == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Ref<ZPR_InputStream> holder(created->InputFace());
    ZPR_CHECK(created->Construct(source, content_id, drm_key, iv, protection, crypto_period, rights_issuer_url,
                                 silent_rights_url, preview_rights_url, skip_pusi, single_key_layer, access_criteria,
                                 access_criteria_size));
    *stream = holder.Detach();
    return ZPR_SUCCESS;
}
