/*
 * Builds a QEL_MarlinInfo record and, given a stream, fills it by running a packet reader whose
 * PID handler map sends each packet to the section handlers here. Only the PAT and CAT handlers
 * start out registered. Each later handler is added by the one before it: PAT to PMT to KSM, and
 * CAT to rights-URL. Each handler gathers packets into its own section object and acts only once
 * that section is complete, usually removing itself then. The `done` flag set by these handlers,
 * together with ScanLimits, ends the scan; the getters then read the finished record until Destroy
 * frees it.
 */
#include "QelMarlinInfo.h"

#include <memory>
#include <new>

#include "QelContentId.h"
#include "QelDescriptors.h"
#include "QelMarlinCaDescriptor.h"
#include "QelPacketReader.h"
#include "QelPidHandlerMap.h"
#include "QelPsiSection.h"
#include "QelTsPacket.h"

namespace {

QEL_MarlinInfo* Info(void* context) { return static_cast<QEL_MarlinInfo*>(context); }

// Feeds a packet to a section object. A section body too short for its fields runs the parser's
// memory stream out of data; inside the scan that must not read as the end of the file.
ZPR_Result AddPacket(QEL_PsiSection* section, const QEL_Mpeg2TsPacket* packet) {
    const ZPR_Result result = QEL_PsiSection_AddPacket(section, packet);
    return result == ZPR_ERROR_END_OF_STREAM ? QEL_ERROR_INVALID_SIZE : result;
}

// A string's text, or null when it is absent or empty. The text may hold a NUL from the stream
// before its end; readers print it up to there.
const char* TextOrNull(const ZPR_String& text) { return ZPR_String_GetLength(&text) != 0 ? text : nullptr; }

// The traffic protection a KSM's content key index and cipher mode name: BBTS 2.0 (index 15, CBC),
// DVB-CSA (the DRM key, CSA) or none of those.
ZPR_Int32 ProtectionOfKsm(const QEL_Mpeg2TsCryptKSM* ksm) {
    // The high nibble is the content key index and the low three bits the cipher mode; bit 3 is
    // read by neither. For example, 0x9A gives index 9 and mode 2.
    const int content_key_index = ksm->protection >> 4;
    const int cipher_mode = ksm->protection & 0x07;
    if (content_key_index == QEL_KSM_CONTENT_KEY_INDEX_BBTS && cipher_mode == QEL_KSM_CIPHER_MODE_CBC) {
        return QEL_TRAFFIC_PROTECTION_BBTS_2_0;
    }
    if (content_key_index == QEL_KSM_CONTENT_KEY_INDEX_DRM_KEY && cipher_mode == QEL_KSM_CIPHER_MODE_CSA) {
        return QEL_TRAFFIC_PROTECTION_DVB_CSA;
    }
    return QEL_TRAFFIC_PROTECTION_UNSUPPORTED;
}

// The first Dolby Vision descriptor of an entry that was parsed into its typed form; a raw one
// (too short for the fields) may stand before it.
const QEL_DolbyVisionDescriptor* FindDolbyVisionDescriptor(const QEL_PmtEsEntry* entry) {
    // Walks the descriptors in list order and returns the first match, so a later typed Dolby
    // Vision descriptor is never seen.
    for (const ZPR_ListItem* item = ZPR_List_GetFirstItem(entry->descriptors); item != nullptr;
         item = ZPR_ListItem_GetNext(item)) {
        const auto* descriptor = static_cast<const QEL_Descriptor*>(ZPR_ListItem_GetData(item));
        if (descriptor->tag == QEL_DESCRIPTOR_TAG_DOLBY_VISION && descriptor->raw == 0) {
            return reinterpret_cast<const QEL_DolbyVisionDescriptor*>(descriptor);
        }
    }
    return nullptr;
}

// The three presence flags are the low three bits of `flags`. For example, flags 0x05 gives
// rpu_present 1, el_present 0 and bl_present 1.
void FillDolbyVisionStream(const QEL_PmtEsEntry* entry, const QEL_DolbyVisionDescriptor* descriptor,
                           QEL_DolbyVisionStreamInfo* stream) {
    stream->pid = entry->elementary_pid;
    stream->version_major = descriptor->dv_version_major;
    stream->version_minor = descriptor->dv_version_minor;
    stream->profile = descriptor->dv_profile;
    stream->level = descriptor->dv_level;
    stream->rpu_present = (descriptor->flags >> 2) & 1;
    stream->el_present = (descriptor->flags >> 1) & 1;
    stream->bl_present = descriptor->flags & 1;
}

// Programme number 1 takes the PAT's first PMT PID whatever number that programme carries; any
// other number must match a PAT entry exactly.
ZPR_Result ReadPmtPid(QEL_MarlinInfo* info, ZPR_UInt16* pid) {
    if (info->program_number == 1) {
        return QEL_Pat_GetFirstPmtPid(&info->pat, pid);
    }
    return QEL_Pat_GetPmtPidForProgram(&info->pat, static_cast<ZPR_UInt32>(info->program_number), pid);
}

}  // namespace

// While the PAT section is still incomplete, the AddPacket result is returned as is, so success
// here can mean "waiting for more packets".
ZPR_Result QEL_MarlinInfo_OnPatSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    QEL_MarlinInfo* info = Info(context);
    ZPR_Result result = AddPacket(&info->pat.base, packet);
    if (result != ZPR_SUCCESS || !info->pat.base.complete) {
        return result;
    }
    ZPR_UInt16 pmt_pid = 0;
    result = ReadPmtPid(info, &pmt_pid);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    // The PMT handler is added before the PAT handler is dropped. If the add fails, the PAT
    // handler stays registered.
    result = QEL_PidHandlerMap_AddHandler(map, pmt_pid, info, QEL_MarlinInfo_OnPmtSection);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    // Removed after the registration: a PMT announced on PID 0 loses its handler here.
    QEL_PidHandlerMap_RemoveHandler(map, QEL_PID_PAT);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_MarlinInfo_OnPmtSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    QEL_MarlinInfo* info = Info(context);
    ZPR_Result result = AddPacket(&info->pmt.base, packet);
    if (result != ZPR_SUCCESS || !info->pmt.base.complete) {
        return result;
    }
    // The PMT handler is removed as soon as one complete PMT is in, whatever its descriptors hold,
    // so later PMT sections on this PID are not parsed.
    QEL_PidHandlerMap_RemoveHandler(map, packet->pid);

    bool marlin_descriptor = false;
    ZPR_UInt16 ksm_pid = 0;
    // A CA descriptor of another system sets UNKNOWN but the walk goes on, so a later Marlin
    // descriptor still wins. The first Marlin descriptor stops the walk, so descriptors after it
    // change nothing.
    for (const ZPR_ListItem* item = ZPR_List_GetFirstItem(info->pmt.descriptors); item != nullptr;
         item = ZPR_ListItem_GetNext(item)) {
        const auto* descriptor = static_cast<const QEL_Descriptor*>(ZPR_ListItem_GetData(item));
        if (descriptor->tag != QEL_DESCRIPTOR_TAG_CA || descriptor->raw != 0) {
            continue;
        }
        const auto* ca = reinterpret_cast<const QEL_CaDescriptor*>(descriptor);
        if (ca->ca_system_id != QEL_MARLIN_CA_SYSTEM_ID) {
            info->ca_system = QEL_CA_SYSTEM_UNKNOWN;
            continue;
        }
        ksm_pid = ca->ca_pid;
        info->ca_system = QEL_CA_SYSTEM_MARLIN;
        // Fills the private data, traffic protection and KDF id from the descriptor. On failure,
        // ca_system is already MARLIN and the PMT handler is already gone.
        result = QEL_MarlinCaDescriptor_ParsePrivateData(descriptor, &info->ca_private_data,
                                                         &info->traffic_protection, &info->kdf_id);
        if (result != ZPR_SUCCESS) {
            return result;
        }
        marlin_descriptor = true;
        break;
    }
    // If the CAT set MARLIN first and this PMT has no typed CA descriptor, done stays 0 and no KSM
    // handler is added. The scan then runs on to its limits or the stream end.
    if (info->ca_system != QEL_CA_SYSTEM_MARLIN) {
        info->done = 1;
    }
    if (info->done != 0 || !marlin_descriptor) {
        return ZPR_SUCCESS;
    }
    return QEL_PidHandlerMap_AddHandler(map, ksm_pid, info, QEL_MarlinInfo_OnKsmSection);
}

ZPR_Result QEL_MarlinInfo_OnKsmSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    QEL_MarlinInfo* info = Info(context);
    ZPR_Result result = AddPacket(&info->ksm_table.base, packet);
    if (result != ZPR_SUCCESS || !info->ksm_table.base.complete) {
        return result;
    }
    // Absent private data gives an empty middle part rather than a null pointer, which
    // BuildWithProtection would reject.
    const char* middle = info->ca_private_data != nullptr ? info->ca_private_data : "";
    // A local copy is used because BuildWithProtection can write the DVB-CSA kind and still fail;
    // the record keeps the PMT's value unless the call succeeds.
    ZPR_Int32 protection = info->traffic_protection;
    result = QEL_MarlinContentId_BuildWithProtection(middle, info->ksm_table.ksm, &info->content_id, &protection);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    info->traffic_protection = protection;
    // `done` needs both the KSM and the rights-URL table. Whichever of the two completes second
    // sets it.
    if (info->rights_url_table.base.complete) {
        info->done = 1;
    }
    // The truncated-SHA1 KDF is kept only with BBTS 2.0 protection; with any other protection it
    // is reset to none.
    if (info->kdf_id == QEL_KDF_TRUNCATED_SHA1 && info->traffic_protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) {
        info->kdf_id = QEL_KDF_NONE;
    }
    // Reached only on success. On the failure returns above, this KSM handler stays registered.
    QEL_PidHandlerMap_RemoveHandler(map, packet->pid);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_MarlinInfo_OnCatSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    QEL_MarlinInfo* info = Info(context);
    ZPR_Result result = AddPacket(&info->cat.base, packet);
    if (result != ZPR_SUCCESS || !info->cat.base.complete) {
        return result;
    }
    ZPR_UInt16 rights_url_pid = 0;
    // rights_url_pid stays 0 when the CAT has no Marlin descriptor; it is then never used, because
    // the registration below also needs `marlin`.
    const QEL_Descriptor* marlin = QEL_Cat_FindMarlinCaDescriptor(&info->cat);
    if (marlin != nullptr) {
        rights_url_pid = reinterpret_cast<const QEL_CaDescriptor*>(marlin)->ca_pid;
        info->ca_system = QEL_CA_SYSTEM_MARLIN;
    }
    // If the CAT arrives before the PMT, this leaves `done` to the PMT handler.
    if (info->ca_system != QEL_CA_SYSTEM_MARLIN && info->pmt.base.complete) {
        info->done = 1;
    }
    // The rights-URL table is only looked for once the PMT or the KSM has told BBTS protection.
    if (info->ca_system == QEL_CA_SYSTEM_MARLIN && info->traffic_protection == QEL_TRAFFIC_PROTECTION_BBTS_2_0 &&
        marlin != nullptr) {
        result = QEL_PidHandlerMap_AddHandler(map, rights_url_pid, info, QEL_MarlinInfo_OnRightsUrlSection);
        if (result != ZPR_SUCCESS) {
            return result;
        }
    }
    // The CAT is parsed once, whether or not a rights-URL handler was added. Without that handler,
    // only the PMT and CAT paths can set `done`.
    QEL_PidHandlerMap_RemoveHandler(map, QEL_PID_CAT);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_MarlinInfo_OnRightsUrlSection(void* context, QEL_PidHandlerMap* map,
                                             const QEL_Mpeg2TsPacket* packet) {
    QEL_MarlinInfo* info = Info(context);
    const ZPR_Result result = AddPacket(&info->rights_url_table.base, packet);
    if (result != ZPR_SUCCESS || !info->rights_url_table.base.complete) {
        return result;
    }
    // Mirrors the KSM handler: whichever table completes second ends the scan.
    if (info->ksm_table.base.complete) {
        info->done = 1;
    }
    QEL_PidHandlerMap_RemoveHandler(map, packet->pid);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_MarlinContentId_BuildWithProtection(const char* middle, const QEL_Mpeg2TsCryptKSM* ksm,
                                                   ZPR_String* content_id, ZPR_Int32* protection) {
    // All four pointers are required; nothing is written when any is null.
    if (middle == nullptr || ksm == nullptr || content_id == nullptr || protection == nullptr) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    // The content id is built before the protection byte is classified, so it stays set even when
    // classification fails below.
    const ZPR_Result result = QEL_MarlinContentId_Build(middle, ksm, content_id);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    const ZPR_Int32 kind = ProtectionOfKsm(ksm);
    if (kind == QEL_TRAFFIC_PROTECTION_BBTS_2_0) {
        *protection = kind;
        return ZPR_SUCCESS;
    }
    if (kind == QEL_TRAFFIC_PROTECTION_DVB_CSA) {
        *protection = kind;
        // DVB-CSA is accepted only for a KSM that names a service and no programme; otherwise the
        // kind has already been written and the call fails.
        const bool service_only = ksm->base.service != nullptr && ksm->base.programme == nullptr;
        return service_only ? ZPR_SUCCESS : ZPR_ERROR_INVALID_PARAMETERS;
    }
    // Indexes 1 to 14 give not-supported whatever the cipher mode. For example, byte 0x31 has
    // index 3. Index 15 without CBC, or the DRM key index without CSA, falls through to invalid
    // parameters.
    const int content_key_index = ksm->protection >> 4;
    if (content_key_index >= 1 && content_key_index <= 14) {
        return ZPR_ERROR_NOT_SUPPORTED;
    }
    return ZPR_ERROR_INVALID_PARAMETERS;
}

// Null is a no-op. The strings, the five sections and the Dolby Vision block are released before
// the record itself is deleted.
void QEL_MarlinInfo_Destroy(QEL_MarlinInfo* info) {
    if (info == nullptr) {
        return;
    }
    ZPR_String_Destruct(&info->content_id);
    ZPR_String_Destruct(&info->ca_private_data);
    QEL_PsiSection_Clear(&info->cat.base);
    QEL_PsiSection_Clear(&info->pat.base);
    QEL_PsiSection_Clear(&info->pmt.base);
    QEL_PsiSection_Clear(&info->ksm_table.base);
    QEL_PsiSection_Clear(&info->rights_url_table.base);
    delete info->dolby_vision;
    delete info;
}

namespace {

// Lets the early returns in Create destroy a partly built record through the usual Destroy path.
struct InfoDeleter {
    void operator()(QEL_MarlinInfo* info) const { QEL_MarlinInfo_Destroy(info); }
};
struct ReaderDeleter {
    void operator()(QEL_Mpeg2TsPacketReader* reader) const { QEL_Mpeg2TsPacketReader_Destroy(reader); }
};

// Whether the scan stops after this packet, given the packet limits.
class ScanLimits {
public:
    ScanLimits(ZPR_Int32 max_packet_count, ZPR_Int32 max_packets_after_ksm)
        : max_packet_count_(max_packet_count), max_packets_after_ksm_(max_packets_after_ksm) {}

    // Must be called exactly once per packet read, because the packet limit is matched with ==
    // rather than >=.
    bool StopAfter(const QEL_MarlinInfo& info) {
        ++packet_count_;
        // A limit of 0 or less never matches. With a limit of 100, the scan stops after the 100th
        // packet.
        if (max_packet_count_ >= 1 && packet_count_ == max_packet_count_) {
            return true;
        }
        // The after-KSM budget applies only while the KSM is complete and the CAT is not; once the
        // CAT completes, only the packet limit applies.
        if (info.cat.base.complete || !info.ksm_table.base.complete) {
            return false;
        }
        // The KSM is in but no CAT yet: the packet that completed the KSM does not count.
        if (max_packets_after_ksm_ == 0) {
            return true;
        }
        // A negative budget sets no limit. With a budget of 3, the counter goes 0→1 on the packet
        // that completed the KSM, then 1→2 and 2→3 on the next two; the third packet after it
        // finds 3>=3 and stops the scan.
        if (max_packets_after_ksm_ > 0 && packets_after_ksm_ >= max_packets_after_ksm_) {
            return true;
        }
        ++packets_after_ksm_;
        return false;
    }

private:
    ZPR_Int32 max_packet_count_;
    ZPR_Int32 max_packets_after_ksm_;
    ZPR_Int32 packet_count_ = 0;
    ZPR_Int32 packets_after_ksm_ = 0;
};

}  // namespace

ZPR_Result QEL_MarlinInfo_Create(ZPR_InputStream* stream, ZPR_Int32 max_packet_count, ZPR_Int32 max_packets_after_ksm,
                                 ZPR_Int32 program_number, QEL_MarlinInfo** out) {
    if (out == nullptr) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    *out = nullptr;
    if (program_number == 0) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    // Value-initialised, so every field, including done and the strings, starts zeroed. The
    // unique_ptr frees it on every early return.
    std::unique_ptr<QEL_MarlinInfo, InfoDeleter> info(new (std::nothrow) QEL_MarlinInfo{});
    if (info == nullptr) {
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    info->dolby_vision = new (std::nothrow) QEL_DolbyVisionInfo{};
    if (info->dolby_vision == nullptr) {
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    // The init chain stops at the first failure, and its result is returned.
    ZPR_Result result = QEL_Cat_Init(&info->cat);
    if (result == ZPR_SUCCESS) {
        result = QEL_Pat_Init(&info->pat);
    }
    if (result == ZPR_SUCCESS) {
        result = QEL_Pmt_Init(&info->pmt);
    }
    if (result == ZPR_SUCCESS) {
        result = QEL_KsmTable_Init(&info->ksm_table);
    }
    if (result == ZPR_SUCCESS) {
        result = QEL_RightsUrlTable_Init(&info->rights_url_table);
    }
    if (result != ZPR_SUCCESS) {
        return result;
    }
    info->ca_system = QEL_CA_SYSTEM_NONE;
    info->traffic_protection = QEL_TRAFFIC_PROTECTION_NONE;
    info->kdf_id = QEL_KDF_NONE;
    info->done = 0;
    info->program_number = program_number;
    // Without a stream, the record comes back unscanned: no PMT, no KSM, and the getters give
    // none, null or empty.
    if (stream == nullptr) {
        *out = info.release();
        return ZPR_SUCCESS;
    }

    QEL_Mpeg2TsPacketReader* created = nullptr;
    result = QEL_Mpeg2TsPacketReader_Create(stream, nullptr, &created);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    std::unique_ptr<QEL_Mpeg2TsPacketReader, ReaderDeleter> reader(created);
    QEL_PidHandlerMap* map = QEL_Mpeg2TsPacketReader_GetPidHandlerMap(reader.get());
    // Only the PAT and CAT handlers start the chain; the PMT, KSM and rights-URL handlers are
    // added by the handlers themselves.
    result = QEL_PidHandlerMap_AddHandler(map, QEL_PID_PAT, info.get(), QEL_MarlinInfo_OnPatSection);
    if (result == ZPR_SUCCESS) {
        result = QEL_PidHandlerMap_AddHandler(map, QEL_PID_CAT, info.get(), QEL_MarlinInfo_OnCatSection);
    }
    if (result != ZPR_SUCCESS) {
        return result;
    }

    ScanLimits limits(max_packet_count, max_packets_after_ksm);
    // End of stream ends the scan normally; any other read error fails Create and frees the
    // record.
    for (;;) {
        result = QEL_Mpeg2TsPacketReader_ReadPacket(reader.get());
        if (result == ZPR_ERROR_END_OF_STREAM) {
            break;
        }
        if (result != ZPR_SUCCESS) {
            return result;
        }
        // `done` is tested first, so a packet that finishes the scan is not counted by ScanLimits.
        if (info->done != 0 || limits.StopAfter(*info)) {
            break;
        }
    }
    // The reader and its handler map are released before the PMT check, so no handler outlives the
    // scan.
    reader.reset();
    // Only a complete PMT is required; the KSM, CAT and rights-URL table may still be missing.
    if (!info->pmt.base.complete) {
        return QEL_ERROR_NO_PROGRAM;
    }
    *out = info.release();
    return ZPR_SUCCESS;
}

ZPR_Int32 QEL_MarlinInfo_GetCaSystem(const QEL_MarlinInfo* info) { return info->ca_system; }

// `kdf_id` must not be null. A protection set during the scan is returned with its KDF id;
// otherwise it is derived from the KSM and the KDF is none.
ZPR_Int32 QEL_MarlinInfo_GetTrafficProtectionSystem(const QEL_MarlinInfo* info, ZPR_Int32* kdf_id) {
    if (info->traffic_protection != QEL_TRAFFIC_PROTECTION_NONE) {
        *kdf_id = info->kdf_id;
        return info->traffic_protection;
    }
    *kdf_id = QEL_KDF_NONE;
    const QEL_Mpeg2TsCryptKSM* ksm = info->ksm_table.ksm;
    if (ksm == nullptr) {
        return QEL_TRAFFIC_PROTECTION_NONE;
    }
    // Every bit of the mask must be set in the KSM flags; any other value gives unsupported.
    if ((ksm->base.flags & QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) != QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) {
        return QEL_TRAFFIC_PROTECTION_UNSUPPORTED;
    }
    return ProtectionOfKsm(ksm);
}

const char* QEL_MarlinInfo_GetContentId(const QEL_MarlinInfo* info) { return TextOrNull(info->content_id); }

const char* QEL_MarlinInfo_GetRightsIssuerUrl(const QEL_MarlinInfo* info) {
    return TextOrNull(info->rights_url_table.rights_issuer_url);
}

const char* QEL_MarlinInfo_GetSilentRightsUrl(const QEL_MarlinInfo* info) {
    return TextOrNull(info->rights_url_table.silent_rights_url);
}

const char* QEL_MarlinInfo_GetPreviewRightsUrl(const QEL_MarlinInfo* info) {
    return TextOrNull(info->rights_url_table.preview_rights_url);
}

// The list belongs to the PMT section and stays valid until Destroy.
const ZPR_List* QEL_MarlinInfo_GetElementaryStreams(const QEL_MarlinInfo* info) {
    return info->pmt.elementary_streams;
}

// Writes into the record's own Dolby Vision block on each call. The two flags are reset first, but
// the primary and secondary stream fields keep whatever they last held.
const QEL_DolbyVisionInfo* QEL_MarlinInfo_GetDolbyVisionInfo(QEL_MarlinInfo* info) {
    QEL_DolbyVisionInfo* dv = info->dolby_vision;
    dv->sdr_compatible = 1;
    dv->dual_pid = 0;
    const ZPR_List* streams = info->pmt.elementary_streams;
    if (streams == nullptr || ZPR_List_GetItemCount(streams) == 0) {
        return nullptr;
    }
    bool primary_found = false;
    // Each primary Dolby Vision entry with a typed descriptor overwrites the previous one, so the
    // last such entry wins. A primary entry without a typed descriptor still counts as found.
    for (const ZPR_ListItem* item = ZPR_List_GetFirstItem(streams); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        const auto* entry = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item));
        if (entry->kind != QEL_ES_ENTRY_KIND_DOLBY_VISION || entry->primary == 0) {
            continue;
        }
        primary_found = true;
        if (const QEL_DolbyVisionDescriptor* descriptor = FindDolbyVisionDescriptor(entry)) {
            dv->sdr_compatible = entry->sdr_compatible;
            FillDolbyVisionStream(entry, descriptor, &dv->primary);
        }
    }
    if (!primary_found) {
        return nullptr;
    }
    // dual_pid becomes 1 only when a secondary entry has a typed descriptor; the last such entry
    // fills `secondary`.
    for (const ZPR_ListItem* item = ZPR_List_GetFirstItem(streams); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        const auto* entry = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item));
        if (entry->kind != QEL_ES_ENTRY_KIND_DOLBY_VISION || entry->secondary == 0) {
            continue;
        }
        if (const QEL_DolbyVisionDescriptor* descriptor = FindDolbyVisionDescriptor(entry)) {
            dv->dual_pid = 1;
            FillDolbyVisionStream(entry, descriptor, &dv->secondary);
        }
    }
    return dv;
}
