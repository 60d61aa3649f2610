#include "QelAdaptiveAwareEncryptingInputStream.h"

#include <cstdint>
#include <new>

#include "QelKeyStreamEncrypter.h"
#include "QelProtectionTables.h"

namespace {

constexpr ZPR_UInt16 kFirstKsmPid = 16;
constexpr ZPR_UInt32 kMinLifetime = 2;
constexpr ZPR_UInt32 kMaxLifetime = 120;

}  // namespace

class QEL_AdaptiveAwareEncryptingInputStream final : public QEL_PacketStream<> {
public:
    QEL_AdaptiveAwareEncryptingInputStream() = default;
    ~QEL_AdaptiveAwareEncryptingInputStream() override;

    ZPR_Result Construct(ZPR_InputStream* source, const char* content_id, const ZPR_UInt8* drm_key,
                         const ZPR_UInt8* iv, ZPR_Int32 protection, ZPR_UInt32 traffic_key_lifetime,
                         const ZPR_UInt8* seed, ZPR_Size seed_size, ZPR_UInt32 first_segment_index,
                         QEL_RotationPointArray* rotation_points, ZPR_UInt16 ksm_pid, const char* rights_issuer_url,
                         const char* silent_rights_url, const char* preview_rights_url,
                         const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size);

protected:
    ZPR_Result ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) override;

private:
    using Self = QEL_AdaptiveAwareEncryptingInputStream;

    ZPR_Result OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnCatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnEsPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnOtherPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);

    ZPR_Result CheckRotationPoint();
    ZPR_Result NextRotationPoint(ZPR_UInt32* point);
    ZPR_Result FillHold();

    // Its KSM PID is the caller's.
    QEL_ProtectionTables tables_;
    QEL_BbtsKeyStreamEncrypter* encrypter_ = nullptr;
    QEL_RotationPointArray* points_ = nullptr;
    // The caller's first point: packets are compared with it after item 0 became an output index.
    bool has_first_point_ = false;
    ZPR_UInt32 first_point_ = 0;
    ZPR_UInt32 last_matched_point_ = 0;
    ZPR_UInt32 input_count_ = 0;
    ZPR_UInt32 output_count_ = 0;
    ZPR_UInt32 rotation_index_ = 0;
};

QEL_AdaptiveAwareEncryptingInputStream::~QEL_AdaptiveAwareEncryptingInputStream() {
    QEL_BbtsKeyStreamEncrypter_Destroy(encrypter_);
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::Construct(
    ZPR_InputStream* source, const char* content_id, const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
    ZPR_Int32 protection, ZPR_UInt32 traffic_key_lifetime, const ZPR_UInt8* seed, ZPR_Size seed_size,
    ZPR_UInt32 first_segment_index, QEL_RotationPointArray* rotation_points, ZPR_UInt16 ksm_pid,
    const char* rights_issuer_url, const char* silent_rights_url, const char* preview_rights_url,
    const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size) {
    tables_.protection = protection;
    points_ = rotation_points;
    ZPR_Int32 first_point = 0;
    has_first_point_ = QEL_RotationPointArray_GetItem(points_, 0, &first_point) == ZPR_SUCCESS;
    first_point_ = static_cast<ZPR_UInt32>(first_point);

    ZPR_UInt8 cid_extension[QEL_KSM_CID_EXTENSION_SIZE] = {};
    ZPR_Int32 is_service = 0;
    ZPR_CHECK(QEL_ProtectionTables_ParseContentId(content_id, &tables_.middle, cid_extension, &is_service));
    // Receivers build the content id from the CA descriptor's string: without one they cannot.
    if (ZPR_String_GetLength(&tables_.middle) == 0) return QEL_ERROR_INVALID_CONTENT_ID;

    ZPR_CHECK(OpenReader(source));
    ZPR_CHECK(QEL_ProtectionTables_Init(&tables_, rights_issuer_url, silent_rights_url, preview_rights_url));

    // The KSM PID is the caller's: no table of this stream is put on it, and the input may not
    // use it.
    QEL_PidHandlerMap* map = Map();
    ZPR_CHECK(QEL_ProtectionTables_FixKsmPid(&tables_, map, ksm_pid));
    tables_.announce_queue = &queue_;
    tables_.ksm_follows_pmt = false;

    ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_Create(protection, drm_key, cid_extension, is_service, traffic_key_lifetime,
                                                seed, seed_size, first_segment_index, iv, 0, &tables_.ksm,
                                                access_criteria, access_criteria_size, &encrypter_));

    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, QEL_PID_PAT, this, &HandlerThunk<Self, &Self::OnPatPacket>));
    if (QEL_ProtectionTables_HasRightsUrls(&tables_)) {
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, QEL_PID_CAT, this, &HandlerThunk<Self, &Self::OnCatPacket>));
    }
    return QEL_PidHandlerMap_SetDefaultHandler(map, this, &HandlerThunk<Self, &Self::OnOtherPacket>);
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    ZPR_UInt32 written = 0;
    ZPR_CHECK(QEL_ProtectionTables_HandlePat(&tables_, &queue_, map, packet, this,
                                             &HandlerThunk<Self, &Self::OnPmtPacket>, &written));
    output_count_ += written;
    return ZPR_SUCCESS;
}

// With rights URLs the source's CAT goes out with the Marlin descriptor added, as one CAT.
ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnCatPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    ZPR_UInt32 written = 0;
    const ZPR_Result result = QEL_ProtectionTables_HandleSourceCat(&tables_, &queue_, packet, &written);
    output_count_ += written;
    return result;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    // The PCR PID gets no handler of its own: PCR packets on a PID of their own stay clear.
    ZPR_UInt32 written = 0;
    const ZPR_Result result = QEL_ProtectionTables_HandlePmt(&tables_, &queue_, map, packet, this,
                                                             &HandlerThunk<Self, &Self::OnEsPacket>, false, &written);
    // The PMT's packets count once queued, whatever follows.
    output_count_ += written;
    if (result == ZPR_SUCCESS && queue_.ready != 0) ++report_.programmes;
    return result;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnEsPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    if (QEL_ProtectionTables_CameScrambled(packet)) ZPR_CHECK(QEL_ProtectionTables_RefuseScrambled(packet, &report_));
    if (encrypter_ == nullptr) return ZPR_ERROR_INVALID_STATE;
    if (!has_first_point_) return ZPR_ERROR_OUT_OF_RANGE;
    // Packets before the first segment stay clear.
    if (input_count_ >= first_point_) ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_EncryptPacket(encrypter_, packet));
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    ++output_count_;
    tables_.emission_state = QEL_EMISSION_IDLE;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnOtherPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    QEL_ProtectionTables_NotePassedPacket(&tables_, packet);
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    ++output_count_;
    tables_.emission_state = QEL_EMISSION_IDLE;
    return ZPR_SUCCESS;
}

// The source packet index of the next rotation point; UINT32_MAX when none is left.
ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::NextRotationPoint(ZPR_UInt32* point) {
    *point = UINT32_MAX;
    if (rotation_index_ >= QEL_RotationPointArray_GetCount(points_)) return ZPR_SUCCESS;
    ZPR_Int32 item = 0;
    ZPR_CHECK(QEL_RotationPointArray_GetItem(points_, rotation_index_, &item));
    // The first point is compared as the caller gave it, even once replaced by an output index.
    *point = rotation_index_ == 0 ? first_point_ : static_cast<ZPR_UInt32>(item);
    return ZPR_SUCCESS;
}

// Runs when the queue has just been read out and no CAT or rights-URL table is due.
ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::CheckRotationPoint() {
    ZPR_UInt32 next_point = 0;
    ZPR_CHECK(NextRotationPoint(&next_point));
    if (next_point == UINT32_MAX) return ZPR_SUCCESS;
    // A point the stream has gone past, or one that does not rise, would leave packets encrypted
    // without a KSM for them or stop the key changes: refuse it rather than report success.
    if (input_count_ > next_point || (rotation_index_ != 0 && next_point <= last_matched_point_)) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    if (input_count_ != next_point) return ZPR_SUCCESS;
    // What is held goes out before the key change, whose output index counts it.
    if (tables_.holding) {
        ZPR_UInt32 written = 0;
        ZPR_CHECK(QEL_ProtectionTables_ReleaseHold(&tables_, &queue_, Map(), &written));
        output_count_ += written;
        return ZPR_SUCCESS;
    }

    // At the first point the keys of creation serve.
    if (rotation_index_ != 0) {
        QEL_BbtsKeyStreamEncrypter_NextCryptoPeriod(encrypter_);
        ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_RotateKeys(encrypter_));
    }
    ZPR_CHECK(QEL_RotationPointArray_SetItem(points_, rotation_index_, static_cast<ZPR_Int32>(output_count_)));
    last_matched_point_ = next_point;
    ++rotation_index_;
    // The CAT and the rights-URL table follow the PMTs before the first rotation point only.
    tables_.cat_follows_pmt = false;
    ZPR_UInt32 written = 0;
    ZPR_CHECK(QEL_ProtectionTables_QueueKsm(&tables_, &queue_, &written));
    output_count_ += written;
    return ZPR_SUCCESS;
}

// Reads source packets into the tables' hold until it ends; a rotation point ends it first (see
// CheckRotationPoint).
__attribute__((noinline)) ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::FillHold() {
    // Only CheckRotationPoint moves on to the next point.
    ZPR_UInt32 next_point = 0;
    ZPR_CHECK(NextRotationPoint(&next_point));
    while (tables_.holding) {
        if (input_count_ >= next_point) return CheckRotationPoint();
        const ZPR_Result read = QEL_Mpeg2TsPacketReader_ReadPacket(reader_);
        if (read == ZPR_SUCCESS) ++input_count_;
        ZPR_UInt32 written = 0;
        ZPR_CHECK(QEL_ProtectionTables_Hold(&tables_, &queue_, Map(), read, &written));
        output_count_ += written;
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) {
    *count = 0;
    if (tables_.holding) ZPR_CHECK(FillHold());
    // A handler sees the count of the source packets before its own.
    while (queue_.ready == 0) {
        ZPR_CHECK(QEL_Mpeg2TsPacketReader_ReadPacket(reader_));
        ++input_count_;
    }
    // A moved rights-URL table is announced with the packet that moved it.
    output_count_ += tables_.announced_packets;
    tables_.announced_packets = 0;
    ZPR_CHECK(QEL_PacketQueue_Read(size, &queue_, buffer, count));
    if (queue_.ready != 0) return ZPR_SUCCESS;

    // The CAT and the rights-URL table follow the PMTs before the first rotation point only.
    ZPR_UInt32 written = 0;
    if (tables_.emission_state == QEL_EMISSION_PMT_QUEUED && rotation_index_ == 0 &&
        QEL_ProtectionTables_HasRightsUrls(&tables_)) {
        ZPR_CHECK(QEL_ProtectionTables_QueueCat(&tables_, &queue_, &written));
    } else if (tables_.emission_state == QEL_EMISSION_CAT_QUEUED) {
        ZPR_CHECK(QEL_ProtectionTables_QueueRightsUrls(&tables_, &queue_, &written));
    } else {
        return CheckRotationPoint();
    }
    output_count_ += written;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream_Create(
    ZPR_InputStream* source, const char* content_id, const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
    ZPR_Int32 protection, ZPR_UInt32 traffic_key_lifetime, const ZPR_UInt8* seed, ZPR_Size seed_size,
    ZPR_UInt32 first_segment_index, QEL_RotationPointArray* rotation_points, ZPR_UInt16 ksm_pid,
    const char* rights_issuer_url, const char* silent_rights_url, const char* preview_rights_url,
    const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size, ZPR_InputStream** stream) {
    if (stream == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *stream = nullptr;
    if (traffic_key_lifetime < kMinLifetime || traffic_key_lifetime > kMaxLifetime) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    if (source == nullptr || content_id == nullptr || rotation_points == nullptr || ksm_pid < kFirstKsmPid ||
        ksm_pid >= QEL_PID_NULL) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    auto* created = new (std::nothrow) QEL_AdaptiveAwareEncryptingInputStream();
    if (created == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Ref<ZPR_InputStream> holder(created->InputFace());
    ZPR_CHECK(created->Construct(source, content_id, drm_key, iv, protection, traffic_key_lifetime, seed, seed_size,
                                 first_segment_index, rotation_points, ksm_pid, rights_issuer_url, silent_rights_url,
                                 preview_rights_url, access_criteria, access_criteria_size));
    *stream = holder.Detach();
    return ZPR_SUCCESS;
}
