#include "QelEncryptingInputStream.h"

#include <array>
#include <cstring>
#include <new>

#include "QelKeyStreamEncrypter.h"
#include "QelProtectionTables.h"
#include "ZprString.h"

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

    void HoldAcrossInputs() { hold_across_inputs_ = true; }

protected:
    ZPR_Result ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) override;

private:
    using Self = QEL_BbtsEncryptingInputStream;

    ZPR_Result OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnCatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnEsPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnOtherPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);

    void RunCryptoPeriodTimer(const QEL_AdaptationField* adaptation_field);
    ZPR_Result ScheduleSections();
    ZPR_Result EncryptWrittenPayloads();
    ZPR_Result WritePayloadToEncrypt(ZPR_UInt8* payload, ZPR_Size size);
    ZPR_Result HandleDirectly(ZPR_UInt8* out, bool* handled);
    ZPR_Result FillHold();

    ZPR_UInt32 crypto_period_ = 0;
    float reference_time_ = -1.0f;
    float last_pcr_ = 0.0f;  // the PCR that last ran the timer
    ZPR_Int32 rotation_due_ = 0;
    // Its KSM PID is taken at the first PMT.
    QEL_ProtectionTables tables_;
    QEL_BbtsKeyStreamEncrypter* encrypter_ = nullptr;
    ZPR_Int32 skip_pusi_ = 0;
    // Payloads of packets already written out, encrypted together before any of their bytes
    // leaves the stream and before the key changes.
    std::array<QEL_AesCbcMessage, 8> written_payloads_{};
    ZPR_Size written_payload_count_ = 0;
    // The hold lasts past the end of a source that gave packets; packets read at the last end.
    bool hold_across_inputs_ = false;
    ZPR_UInt64 packets_at_last_end_ = 0;
};

QEL_BbtsEncryptingInputStream::~QEL_BbtsEncryptingInputStream() { QEL_BbtsKeyStreamEncrypter_Destroy(encrypter_); }

ZPR_Result QEL_BbtsEncryptingInputStream::Construct(ZPR_InputStream* source, const char* content_id,
                                                    const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
                                                    ZPR_Int32 protection, ZPR_UInt32 crypto_period,
                                                    const char* rights_issuer_url, const char* silent_rights_url,
                                                    const char* preview_rights_url, ZPR_Int32 skip_pusi,
                                                    ZPR_Int32 single_key_layer, const ZPR_UInt8* access_criteria,
                                                    ZPR_Size access_criteria_size) {
    crypto_period_ = crypto_period;

    ZPR_UInt8 cid_extension[QEL_KSM_CID_EXTENSION_SIZE] = {};
    ZPR_Int32 is_service = 0;
    ZPR_CHECK(QEL_ProtectionTables_ParseContentId(content_id, &tables_.middle, cid_extension, &is_service));
    if (is_service != 0 && single_key_layer != 0) return QEL_ERROR_INVALID_CONTENT_ID;
    // Receivers build the content id from the CA descriptor's string: without one they cannot.
    if (ZPR_String_GetLength(&tables_.middle) == 0) return QEL_ERROR_INVALID_CONTENT_ID;

    tables_.single_key_layer = single_key_layer;
    ZPR_CHECK(OpenReader(source));
    skip_pusi_ = skip_pusi;

    ZPR_CHECK(QEL_ProtectionTables_Init(&tables_, rights_issuer_url, silent_rights_url, preview_rights_url));

    tables_.protection = protection;
    tables_.announce_queue = &queue_;
    ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_Create(protection, drm_key, cid_extension, is_service, crypto_period,
                                                nullptr, 0, 0, iv, single_key_layer, &tables_.ksm, access_criteria,
                                                access_criteria_size, &encrypter_));

    QEL_PidHandlerMap* map = Map();
    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, QEL_PID_PAT, this, &HandlerThunk<Self, &Self::OnPatPacket>));
    if (QEL_ProtectionTables_HasRightsUrls(&tables_)) {
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, QEL_PID_CAT, this, &HandlerThunk<Self, &Self::OnCatPacket>));
    }
    ZPR_CHECK(QEL_PidHandlerMap_SetDefaultHandler(map, this, &HandlerThunk<Self, &Self::OnOtherPacket>));

    // Made without a source, the stream waits for its first one; else a successful creation
    // always has output waiting.
    if (source == nullptr) return ZPR_SUCCESS;
    ZPR_CHECK(FillQueue());
    return EncryptWrittenPayloads();
}

ZPR_Result QEL_BbtsEncryptingInputStream::OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    return QEL_ProtectionTables_HandlePat(&tables_, &queue_, map, packet, this,
                                          &HandlerThunk<Self, &Self::OnPmtPacket>, nullptr);
}

// With rights URLs the source's CAT goes out with the Marlin descriptor added, as one CAT.
ZPR_Result QEL_BbtsEncryptingInputStream::OnCatPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    return QEL_ProtectionTables_HandleSourceCat(&tables_, &queue_, packet, nullptr);
}

ZPR_Result QEL_BbtsEncryptingInputStream::OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    // The PCR PID is encrypted too: its packets run the crypto-period timer.
    const ZPR_Result result = QEL_ProtectionTables_HandlePmt(&tables_, &queue_, map, packet, this,
                                                             &HandlerThunk<Self, &Self::OnEsPacket>, true, nullptr);
    if (result == ZPR_SUCCESS && queue_.ready != 0) ++report_.programmes;
    return result;
}

void QEL_BbtsEncryptingInputStream::RunCryptoPeriodTimer(const QEL_AdaptationField* adaptation_field) {
    // Stream time in single precision, as receivers of this format measure it.
    const float t = QEL_AdaptationField_GetPcrSeconds(adaptation_field);
    if (reference_time_ == -1.0f) {
        reference_time_ = t;
        last_pcr_ = t;
        return;
    }
    const bool discontinuity = (adaptation_field->flags & QEL_AF_FLAG_DISCONTINUITY) != 0;
    const double plausible_gap = static_cast<double>(crypto_period_) + 1.0;
    const double wrapped_gap = static_cast<double>(t) + QEL_BBTS_PCR_WRAP_SECONDS - static_cast<double>(last_pcr_);
    const bool went_back = t < last_pcr_;
    const bool wrapped = went_back && wrapped_gap <= plausible_gap;
    const bool jumped = static_cast<double>(t) - static_cast<double>(last_pcr_) > plausible_gap;
    if (discontinuity || (went_back && !wrapped) || jumped) {
        // The time base changed (joined clips, a restarted encoder): the period keeps what it had
        // run so far and goes on from this PCR.
        reference_time_ = static_cast<float>(static_cast<double>(t) -
                                             (static_cast<double>(last_pcr_) - static_cast<double>(reference_time_)));
        last_pcr_ = t;
        return;
    }
    last_pcr_ = t;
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
    if (QEL_ProtectionTables_CameScrambled(packet)) ZPR_CHECK(QEL_ProtectionTables_RefuseScrambled(packet, &report_));
    if (tables_.ksm.ksm == nullptr) return ZPR_ERROR_INVALID_STATE;
    const QEL_AdaptationField* adaptation_field = packet->adaptation_field;
    if (packet->pid == tables_.pcr_pid && adaptation_field != nullptr &&
        (adaptation_field->flags & QEL_AF_FLAG_PCR) != 0) {
        RunCryptoPeriodTimer(adaptation_field);
    }
    if (encrypter_ == nullptr) return ZPR_ERROR_INVALID_STATE;
    const bool encrypt = packet->payload_size != 0 &&
                         (skip_pusi_ == 0 || (packet->header_flags & QEL_TS_FLAG_PAYLOAD_UNIT_START) == 0);
    if (!encrypt) {
        ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
        tables_.emission_state = QEL_EMISSION_IDLE;
        return ZPR_SUCCESS;
    }
    // The packet goes out with its clear payload, which is encrypted in place later together with
    // its neighbours. The packet that ends a crypto period is still encrypted with the old key:
    // the rotation encrypts what was written before it changes the key.
    packet->transport_scrambling_control = QEL_BbtsKeyStreamEncrypter_GetScramblingControl(encrypter_);
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    tables_.emission_state = QEL_EMISSION_IDLE;
    ZPR_UInt8* bytes = queue_.last_packet;
    const ZPR_Size payload_offset = (bytes[3] & 0x20) != 0 ? 5u + bytes[4] : 4u;
    return WritePayloadToEncrypt(bytes + payload_offset, packet->payload_size);
}

ZPR_Result QEL_BbtsEncryptingInputStream::WritePayloadToEncrypt(ZPR_UInt8* payload, ZPR_Size size) {
    written_payloads_[written_payload_count_++] = {payload, payload, size};
    if (written_payload_count_ == written_payloads_.size()) return EncryptWrittenPayloads();
    return ZPR_SUCCESS;
}

// A clear payload-only packet of a programme PID, without transport error, is copied as it came and
// its payload queued for encryption with its scrambling control set: exactly what OnEsPacket
// makes of it (such a packet has no PCR for the crypto-period timer). The rarer cases go to
// OnEsPacket.
ZPR_Result QEL_BbtsEncryptingInputStream::HandleDirectly(ZPR_UInt8* out, bool* handled) {
    const ZPR_UInt8* in = QEL_Mpeg2TsPacketReader_PeekPacket(reader_);
    // A packet that came scrambled is OnEsPacket's to refuse.
    if (in == nullptr || (in[3] & 0xC0) != 0 || !IsDirectPacket(in, this, &HandlerThunk<Self, &Self::OnEsPacket>)) {
        return ZPR_SUCCESS;
    }
    if (tables_.ksm.ksm == nullptr || encrypter_ == nullptr) return ZPR_SUCCESS;
    std::memcpy(out, in, QEL_MPEG2_TS_PACKET_SIZE);
    QEL_Mpeg2TsPacketReader_SkipPeekedPacket(reader_);
    *handled = true;
    tables_.emission_state = QEL_EMISSION_IDLE;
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
    QEL_ProtectionTables_NotePassedPacket(&tables_, packet);
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    tables_.emission_state = QEL_EMISSION_IDLE;
    return ZPR_SUCCESS;
}

// Reads source packets into the tables' hold until it ends. A key change ends it first: its KSM
// goes on a PID the hold has yet to take.
__attribute__((noinline)) ZPR_Result QEL_BbtsEncryptingInputStream::FillHold() {
    while (tables_.holding) {
        if (rotation_due_ != 0) return QEL_ProtectionTables_ReleaseHold(&tables_, &queue_, Map(), nullptr);
        const ZPR_Result read = QEL_Mpeg2TsPacketReader_ReadPacket(reader_);
        ZPR_CHECK(EncryptWrittenPayloads());
        if (read == ZPR_ERROR_END_OF_STREAM && hold_across_inputs_) {
            const ZPR_UInt64 packets = QEL_Mpeg2TsPacketReader_GetPacketCount(reader_);
            if (packets != packets_at_last_end_) {
                packets_at_last_end_ = packets;
                return read;
            }
        }
        ZPR_CHECK(QEL_ProtectionTables_Hold(&tables_, &queue_, Map(), read, nullptr));
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsEncryptingInputStream::ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) {
    if (tables_.holding) {
        *count = 0;
        ZPR_CHECK(FillHold());
    }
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
    switch (tables_.emission_state) {
        case QEL_EMISSION_IDLE:
            if (rotation_due_ != 0) {
                ZPR_CHECK(EncryptWrittenPayloads());
                ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_RotateKeys(encrypter_));
                ZPR_CHECK(QEL_ProtectionTables_QueueKsm(&tables_, &queue_, nullptr));
                rotation_due_ = 0;
            }
            return ZPR_SUCCESS;
        case QEL_EMISSION_PMT_QUEUED:
            if (QEL_ProtectionTables_HasRightsUrls(&tables_)) {
                return QEL_ProtectionTables_QueueCat(&tables_, &queue_, nullptr);
            }
            return QEL_ProtectionTables_QueueKsm(&tables_, &queue_, nullptr);
        case QEL_EMISSION_CAT_QUEUED:
            return QEL_ProtectionTables_QueueRightsUrls(&tables_, &queue_, nullptr);
        case QEL_EMISSION_RIGHTS_URLS_QUEUED:
            return QEL_ProtectionTables_QueueKsm(&tables_, &queue_, nullptr);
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
    ZPR_OwnedString middle;
    ZPR_UInt8 cid_extension[QEL_KSM_CID_EXTENSION_SIZE] = {};
    ZPR_Int32 is_service = 0;
    ZPR_CHECK(QEL_ProtectionTables_ParseContentId(content_id, &middle.value, cid_extension, &is_service));
    if (ZPR_String_GetLength(&middle.value) == 0) return QEL_ERROR_INVALID_CONTENT_ID;
    ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_ResetDrm(encrypter_, drm_key, cid_extension, is_service, access_criteria,
                                                  access_criteria_size));
    ZPR_String swapped = tables_.middle;
    tables_.middle = middle.value;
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
    if (crypto_period < QEL_BBTS_MIN_CRYPTO_PERIOD || crypto_period > QEL_BBTS_MAX_CRYPTO_PERIOD) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    if (content_id == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;

    auto* created = new (std::nothrow) QEL_BbtsEncryptingInputStream();
    if (created == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Ref<ZPR_InputStream> holder(created->InputFace());
    ZPR_CHECK(created->Construct(source, content_id, drm_key, iv, protection, crypto_period, rights_issuer_url,
                                 silent_rights_url, preview_rights_url, skip_pusi, single_key_layer, access_criteria,
                                 access_criteria_size));
    *stream = holder.Detach();
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsEncryptingInputStream_HoldAcrossInputs(ZPR_InputStream* stream) {
    auto* encrypting = dynamic_cast<QEL_BbtsEncryptingInputStream*>(stream);
    if (encrypting == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    encrypting->HoldAcrossInputs();
    return ZPR_SUCCESS;
}
