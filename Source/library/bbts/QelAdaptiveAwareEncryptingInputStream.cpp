#include "QelAdaptiveAwareEncryptingInputStream.h"

#include <new>

#include "QelCat.h"
#include "QelContentId.h"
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
constexpr ZPR_UInt16 kFirstKsmPid = 16;
constexpr ZPR_UInt32 kMinLifetime = 2;
constexpr ZPR_UInt32 kMaxLifetime = 120;

enum EmissionState : ZPR_Int32 {
    kIdle = 0,             // check the next rotation point, else read the next source packet
    kPmtQueued = 1,        // before the first point and with URLs: queue the CAT
    kCatQueued = 2,        // queue the rights-URL table
    kRightsUrlsQueued = 3  // check the next rotation point
};

// Appends a Marlin CA descriptor to a descriptor list that owns it.
ZPR_Result AppendMarlinCaDescriptor(ZPR_List* list, ZPR_UInt16 ca_pid, const char* middle, ZPR_Int32 protection) {
    QEL_Descriptor* descriptor = nullptr;
    ZPR_CHECK(QEL_MarlinCaDescriptor_Create(ca_pid, middle, 0, protection, &descriptor));
    const ZPR_Result result = ZPR_List_AddData(list, descriptor);
    if (result != ZPR_SUCCESS) QEL_Descriptor_Destroy(descriptor);
    return result;
}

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
    ZPR_Result OnEsPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);
    ZPR_Result OnOtherPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet);

    ZPR_Result RegisterProgrammePids(QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid);
    ZPR_Result QueueSection(QEL_PsiSection* section, ZPR_UInt16 pid, ZPR_Int32* continuity_counter);
    ZPR_Result CheckRotationPoint();
    bool HasRightsUrls() const { return QEL_RightsUrlTable_IsEmpty(&rights_urls_) == 0; }

    ZPR_Int32 protection_ = 0;
    QEL_Pat pat_{};
    ZPR_Int32 pat_cc_ = 0;
    QEL_Pmt pmt_{};
    ZPR_Int32 pmt_cc_ = 0;
    QEL_KsmTable ksm_{};
    ZPR_Int32 ksm_cc_ = 0;
    ZPR_UInt16 ksm_pid_ = kNoPid;
    QEL_Cat cat_{};
    ZPR_Int32 cat_cc_ = 0;
    QEL_RightsUrlTable rights_urls_{};
    ZPR_Int32 rights_urls_cc_ = 0;
    ZPR_UInt16 rights_urls_pid_ = kNoPid;
    QEL_BbtsKeyStreamEncrypter* encrypter_ = nullptr;
    QEL_RotationPointArray* points_ = nullptr;
    // The caller's first point: packets are compared with it after item 0 became an output index.
    bool has_first_point_ = false;
    ZPR_UInt32 first_point_ = 0;
    ZPR_UInt32 last_matched_point_ = 0;
    ZPR_UInt32 input_count_ = 0;
    ZPR_UInt32 output_count_ = 0;
    ZPR_UInt32 rotation_index_ = 0;
    ZPR_Int32 emission_state_ = kIdle;
    ZPR_String middle_ = nullptr;
    int sections_initialised_ = 0;
};

QEL_AdaptiveAwareEncryptingInputStream::~QEL_AdaptiveAwareEncryptingInputStream() {
    QEL_BbtsKeyStreamEncrypter_Destroy(encrypter_);
    QEL_PsiSection* sections[] = {&pat_.base, &pmt_.base, &ksm_.base, &cat_.base, &rights_urls_.base};
    for (int i = 0; i < sections_initialised_; ++i) QEL_PsiSection_Clear(sections[i]);
    ZPR_String_Destruct(&middle_);
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::Construct(
    ZPR_InputStream* source, const char* content_id, const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
    ZPR_Int32 protection, ZPR_UInt32 traffic_key_lifetime, const ZPR_UInt8* seed, ZPR_Size seed_size,
    ZPR_UInt32 first_segment_index, QEL_RotationPointArray* rotation_points, ZPR_UInt16 ksm_pid,
    const char* rights_issuer_url, const char* silent_rights_url, const char* preview_rights_url,
    const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size) {
    protection_ = protection;
    points_ = rotation_points;
    ZPR_Int32 first_point = 0;
    has_first_point_ = QEL_RotationPointArray_GetItem(points_, 0, &first_point) == ZPR_SUCCESS;
    first_point_ = static_cast<ZPR_UInt32>(first_point);

    ZPR_String content_id_text = ZPR_String_Create(content_id);
    ZPR_UInt8 cid_extension[4] = {};
    ZPR_Int32 is_service = 0;
    const ZPR_Result parsed = QEL_MarlinContentId_Parse(&content_id_text, &middle_, cid_extension, &is_service);
    ZPR_String_Destruct(&content_id_text);
    ZPR_CHECK(parsed);

    ZPR_CHECK(OpenReader(source));
    ZPR_CHECK(QEL_Pat_Init(&pat_));
    sections_initialised_ = 1;
    ZPR_CHECK(QEL_Pmt_Init(&pmt_));
    sections_initialised_ = 2;
    ZPR_CHECK(QEL_KsmTable_Init(&ksm_));
    sections_initialised_ = 3;
    ZPR_CHECK(QEL_Cat_Init(&cat_));
    sections_initialised_ = 4;
    ZPR_CHECK(QEL_RightsUrlTable_Init(&rights_urls_));
    sections_initialised_ = 5;
    ZPR_CHECK(ZPR_String_Assign(&rights_urls_.rights_issuer_url, rights_issuer_url));
    ZPR_CHECK(ZPR_String_Assign(&rights_urls_.silent_rights_url, silent_rights_url));
    ZPR_CHECK(ZPR_String_Assign(&rights_urls_.preview_rights_url, preview_rights_url));
    ZPR_CHECK(QEL_RightsUrlTable_CheckLengths(&rights_urls_));

    // The KSM PID is the caller's: reserved so that no table of this stream is put on it.
    ksm_pid_ = ksm_pid;
    QEL_PidHandlerMap* map = Map();
    if (QEL_PidHandlerMap_ReservePid(map, ksm_pid_) < 0) return ZPR_ERROR_OUT_OF_MEMORY;

    ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_Create(protection, drm_key, cid_extension, is_service, traffic_key_lifetime,
                                                seed, seed_size, first_segment_index, iv, 0, &ksm_, access_criteria,
                                                access_criteria_size, &encrypter_));

    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, kPatPid, this, &HandlerThunk<Self, &Self::OnPatPacket>));
    return QEL_PidHandlerMap_SetDefaultHandler(map, this, &HandlerThunk<Self, &Self::OnOtherPacket>);
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::QueueSection(QEL_PsiSection* section, ZPR_UInt16 pid,
                                                                ZPR_Int32* continuity_counter) {
    ZPR_UInt32 written = 0;
    ZPR_CHECK(QEL_PacketQueue_PutSection(&queue_, section, pid, continuity_counter, &written));
    output_count_ += written;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnPatPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    ZPR_UInt32 written = 0;
    ZPR_CHECK(QEL_PacketStream_HandlePat(&pat_, &pat_cc_, &queue_, map, packet, this,
                                         &HandlerThunk<Self, &Self::OnPmtPacket>, &written));
    output_count_ += written;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::RegisterProgrammePids(QEL_PidHandlerMap* map,
                                                                         ZPR_UInt16 pmt_pid) {
    // KSM packets and media packets on one PID could not be told apart.
    auto collides = [this](ZPR_UInt16 pid) {
        return pid == ksm_pid_ || (rights_urls_pid_ != kNoPid && pid == rights_urls_pid_);
    };
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt_.elementary_streams); item != nullptr; item = item->next) {
        if (collides(static_cast<const QEL_PmtEsEntry*>(item->data)->elementary_pid)) return ZPR_ERROR_INVALID_FORMAT;
    }
    if (collides(pmt_.pcr_pid)) return ZPR_ERROR_INVALID_FORMAT;

    // The PCR PID gets no handler of its own: PCR packets on a PID of their own stay clear.
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt_.elementary_streams); item != nullptr; item = item->next) {
        const ZPR_UInt16 pid = static_cast<const QEL_PmtEsEntry*>(item->data)->elementary_pid;
        if (pid == kNoPid || pid == kPatPid || pid == kCatPid || pid == pmt_pid) continue;
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pid, this, &HandlerThunk<Self, &Self::OnEsPacket>));
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnPmtPacket(QEL_PidHandlerMap* map, QEL_Mpeg2TsPacket* packet) {
    ZPR_CHECK(QEL_PsiSection_AddPacket(&pmt_.base, packet));
    queue_.ready = 0;
    if (pmt_.base.complete == 0) return ZPR_SUCCESS;

    ZPR_CHECK(RegisterProgrammePids(map, packet->pid));
    if (HasRightsUrls() && rights_urls_pid_ == kNoPid) {
        const ZPR_UInt16 pid = QEL_PidHandlerMap_AllocatePid(map);
        if (pid == kNoPid) return ZPR_ERROR_NOT_ENOUGH_SPACE;
        ZPR_CHECK(AppendMarlinCaDescriptor(cat_.descriptors, pid, nullptr, protection_));
        rights_urls_pid_ = pid;
    }
    ZPR_CHECK(AppendMarlinCaDescriptor(pmt_.descriptors, ksm_pid_, ZPR_String_GetText(&middle_), protection_));
    ZPR_CHECK(QEL_PsiSection_Serialize(&pmt_.base));
    ZPR_CHECK(QueueSection(&pmt_.base, packet->pid, &pmt_cc_));
    emission_state_ = kPmtQueued;

    QEL_PsiSection_Clear(&pmt_.base);
    return QEL_Pmt_Init(&pmt_);
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnEsPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    if (encrypter_ == nullptr) return ZPR_ERROR_INVALID_STATE;
    if (!has_first_point_) return ZPR_ERROR_OUT_OF_RANGE;
    // Packets before the first segment stay clear.
    if (input_count_ >= first_point_) ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_EncryptPacket(encrypter_, packet));
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    ++output_count_;
    emission_state_ = kIdle;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::OnOtherPacket(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket* packet) {
    ZPR_CHECK(QEL_PacketQueue_PutPacket(&queue_, packet));
    ++output_count_;
    emission_state_ = kIdle;
    return ZPR_SUCCESS;
}

// Runs when the queue has just been read out and no CAT or rights-URL table is due.
ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::CheckRotationPoint() {
    if (rotation_index_ >= QEL_RotationPointArray_GetCount(points_)) return ZPR_SUCCESS;
    ZPR_Int32 item = 0;
    ZPR_CHECK(QEL_RotationPointArray_GetItem(points_, rotation_index_, &item));
    // The first point is compared as the caller gave it, even once replaced by an output index.
    const ZPR_UInt32 next_point = rotation_index_ == 0 ? first_point_ : static_cast<ZPR_UInt32>(item);
    // A point the stream has gone past, or one that does not rise, would leave packets encrypted
    // without a KSM for them or stop the key changes: refuse it rather than report success.
    if (input_count_ > next_point || (rotation_index_ != 0 && next_point <= last_matched_point_)) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    if (input_count_ != next_point) return ZPR_SUCCESS;

    // At the first point the keys of creation serve.
    if (rotation_index_ != 0) {
        QEL_BbtsKeyStreamEncrypter_NextCryptoPeriod(encrypter_);
        ZPR_CHECK(QEL_BbtsKeyStreamEncrypter_RotateKeys(encrypter_));
    }
    ZPR_CHECK(QEL_RotationPointArray_SetItem(points_, rotation_index_, static_cast<ZPR_Int32>(output_count_)));
    last_matched_point_ = next_point;
    ++rotation_index_;
    // The KSM goes out as last serialized.
    ZPR_CHECK(QueueSection(&ksm_.base, ksm_pid_, &ksm_cc_));
    emission_state_ = kIdle;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_AdaptiveAwareEncryptingInputStream::ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) {
    *count = 0;
    // A handler sees the count of the source packets before its own.
    while (queue_.ready == 0) {
        ZPR_CHECK(QEL_Mpeg2TsPacketReader_ReadPacket(reader_));
        ++input_count_;
    }
    ZPR_CHECK(QEL_PacketQueue_Read(size, &queue_, buffer, count));
    if (queue_.ready != 0) return ZPR_SUCCESS;

    // The CAT and the rights-URL table follow the PMTs before the first rotation point only.
    if (emission_state_ == kPmtQueued && rotation_index_ == 0 && HasRightsUrls()) {
        ZPR_CHECK(QEL_PsiSection_Serialize(&cat_.base));
        ZPR_CHECK(QueueSection(&cat_.base, kCatPid, &cat_cc_));
        emission_state_ = kCatQueued;
        return ZPR_SUCCESS;
    }
    if (emission_state_ == kCatQueued) {
        ZPR_CHECK(QEL_PsiSection_Serialize(&rights_urls_.base));
        ZPR_CHECK(QueueSection(&rights_urls_.base, rights_urls_pid_, &rights_urls_cc_));
        emission_state_ = kRightsUrlsQueued;
        return ZPR_SUCCESS;
    }
    return CheckRotationPoint();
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
        ksm_pid >= kNoPid) {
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
