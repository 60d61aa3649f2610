#include "QelProtectionTables.h"

#include "QelContentId.h"
#include "QelCryptoInterface.h"
#include "QelMarlinCaDescriptor.h"
#include "ZprList.h"

namespace {

// Appends a Marlin CA descriptor to a descriptor list that owns it.
ZPR_Result AppendMarlinCaDescriptor(ZPR_List* list, ZPR_UInt16 ca_pid, const char* middle, ZPR_Int32 single_key_layer,
                                    ZPR_Int32 protection) {
    QEL_Descriptor* descriptor = nullptr;
    ZPR_CHECK(QEL_MarlinCaDescriptor_Create(ca_pid, middle, single_key_layer, protection, &descriptor));
    const ZPR_Result result = ZPR_List_AddData(list, descriptor);
    if (result != ZPR_SUCCESS) QEL_Descriptor_Destroy(descriptor);
    return result;
}

ZPR_Result RegisterProgrammePids(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid,
                                 void* es_context, QEL_PidHandler es_handler, bool pcr_handled) {
    const QEL_Pmt& pmt = tables->pmt;
    // The KSM and rights-URL table PIDs belong to the stream: a PMT that names either as a
    // programme PID would mix media and key messages on one PID.
    auto collides = [tables](ZPR_UInt16 pid) {
        return (tables->ksm_pid != QEL_PID_NULL && pid == tables->ksm_pid) ||
               (tables->rights_urls_pid != QEL_PID_NULL && pid == tables->rights_urls_pid);
    };
    // Null packets, the PAT, the CAT and the PMT itself are never encrypted.
    auto encryptable = [pmt_pid](ZPR_UInt16 pid) {
        return pid != QEL_PID_NULL && pid != QEL_PID_PAT && pid != QEL_PID_CAT && pid != pmt_pid;
    };

    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt.elementary_streams); item != nullptr; item = item->next) {
        if (collides(static_cast<const QEL_PmtEsEntry*>(item->data)->elementary_pid)) return ZPR_ERROR_INVALID_FORMAT;
    }
    if (collides(pmt.pcr_pid)) return ZPR_ERROR_INVALID_FORMAT;

    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt.elementary_streams); item != nullptr; item = item->next) {
        const ZPR_UInt16 pid = static_cast<const QEL_PmtEsEntry*>(item->data)->elementary_pid;
        if (!encryptable(pid)) continue;
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pid, es_context, es_handler));
    }
    // PCR_PID 0x1FFF means the programme has no PCR.
    tables->pcr_pid = pmt.pcr_pid;
    if (pcr_handled && encryptable(tables->pcr_pid)) {
        ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, tables->pcr_pid, es_context, es_handler));
    }
    return ZPR_SUCCESS;
}

}  // namespace

QEL_ProtectionTables::~QEL_ProtectionTables() {
    // The KSM's MAC key is derived from the DRM key: wipe it before the section frees it.
    if (ksm.ksm != nullptr && ksm.ksm->base.mac_key != nullptr) {
        QEL_WipeKeyMaterial(ksm.ksm->base.mac_key, ksm.ksm->base.mac_key_size);
    }
    // Section objects that were never initialised are zero, which clearing accepts.
    for (QEL_PsiSection* section : {&pat.base, &pmt.base, &ksm.base, &cat.base, &rights_urls.base}) {
        QEL_PsiSection_Clear(section);
    }
    ZPR_String_Destruct(&middle);
}

ZPR_Result QEL_ProtectionTables_ParseContentId(const char* content_id, ZPR_String* middle, ZPR_UInt8* cid_extension,
                                               ZPR_Int32* is_service) {
    ZPR_String text = nullptr;
    ZPR_Result result = ZPR_String_Assign(&text, content_id);
    if (result == ZPR_SUCCESS) result = QEL_MarlinContentId_Parse(&text, middle, cid_extension, is_service);
    ZPR_String_Destruct(&text);
    return result;
}

ZPR_Result QEL_ProtectionTables_Init(QEL_ProtectionTables* tables, const char* rights_issuer_url,
                                     const char* silent_rights_url, const char* preview_rights_url) {
    ZPR_CHECK(QEL_Pat_Init(&tables->pat));
    ZPR_CHECK(QEL_Pmt_Init(&tables->pmt));
    ZPR_CHECK(QEL_KsmTable_Init(&tables->ksm));
    ZPR_CHECK(QEL_Cat_Init(&tables->cat));
    ZPR_CHECK(QEL_RightsUrlTable_Init(&tables->rights_urls));
    ZPR_CHECK(ZPR_String_Assign(&tables->rights_urls.rights_issuer_url, rights_issuer_url));
    ZPR_CHECK(ZPR_String_Assign(&tables->rights_urls.silent_rights_url, silent_rights_url));
    ZPR_CHECK(ZPR_String_Assign(&tables->rights_urls.preview_rights_url, preview_rights_url));
    return QEL_RightsUrlTable_CheckLengths(&tables->rights_urls);
}

bool QEL_ProtectionTables_HasRightsUrls(const QEL_ProtectionTables* tables) {
    return QEL_RightsUrlTable_IsEmpty(&tables->rights_urls) == 0;
}

ZPR_Result QEL_ProtectionTables_HandlePmt(QEL_ProtectionTables* tables, QEL_PacketQueue* queue, QEL_PidHandlerMap* map,
                                          const QEL_Mpeg2TsPacket* packet, void* es_context, QEL_PidHandler es_handler,
                                          bool pcr_handled, ZPR_UInt32* packets_written) {
    if (packets_written != nullptr) *packets_written = 0;
    ZPR_CHECK(QEL_PsiSection_AddPacket(&tables->pmt.base, packet));
    queue->ready = 0;
    if (tables->pmt.base.complete == 0) return ZPR_SUCCESS;

    ZPR_CHECK(RegisterProgrammePids(tables, map, packet->pid, es_context, es_handler, pcr_handled));
    if (tables->ksm_pid == QEL_PID_NULL) {
        const ZPR_UInt16 pid = QEL_PidHandlerMap_AllocatePid(map);
        // Announcing the KSM on the null PID would make receivers discard it.
        if (pid == QEL_PID_NULL) return ZPR_ERROR_NOT_ENOUGH_SPACE;
        tables->ksm_pid = pid;
    }
    if (QEL_ProtectionTables_HasRightsUrls(tables) && tables->rights_urls_pid == QEL_PID_NULL) {
        const ZPR_UInt16 pid = QEL_PidHandlerMap_AllocatePid(map);
        if (pid == QEL_PID_NULL) return ZPR_ERROR_NOT_ENOUGH_SPACE;
        ZPR_CHECK(AppendMarlinCaDescriptor(tables->cat.descriptors, pid, nullptr, 0, tables->protection));
        tables->rights_urls_pid = pid;
    }
    ZPR_CHECK(AppendMarlinCaDescriptor(tables->pmt.descriptors, tables->ksm_pid, ZPR_String_GetText(&tables->middle),
                                       tables->single_key_layer, tables->protection));
    ZPR_CHECK(QEL_PsiSection_Serialize(&tables->pmt.base));
    ZPR_CHECK(QEL_PacketQueue_PutSection(queue, &tables->pmt.base, packet->pid, &tables->pmt_cc, packets_written));
    tables->emission_state = QEL_EMISSION_PMT_QUEUED;

    QEL_PsiSection_Clear(&tables->pmt.base);
    return QEL_Pmt_Init(&tables->pmt);
}

ZPR_Result QEL_ProtectionTables_QueueCat(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                         ZPR_UInt32* packets_written) {
    ZPR_CHECK(QEL_PsiSection_Serialize(&tables->cat.base));
    ZPR_CHECK(QEL_PacketQueue_PutSection(queue, &tables->cat.base, QEL_PID_CAT, &tables->cat_cc, packets_written));
    tables->emission_state = QEL_EMISSION_CAT_QUEUED;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_ProtectionTables_QueueRightsUrls(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                                ZPR_UInt32* packets_written) {
    ZPR_CHECK(QEL_PsiSection_Serialize(&tables->rights_urls.base));
    ZPR_CHECK(QEL_PacketQueue_PutSection(queue, &tables->rights_urls.base, tables->rights_urls_pid,
                                         &tables->rights_urls_cc, packets_written));
    tables->emission_state = QEL_EMISSION_RIGHTS_URLS_QUEUED;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_ProtectionTables_QueueKsm(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                         ZPR_UInt32* packets_written) {
    ZPR_CHECK(QEL_PacketQueue_PutSection(queue, &tables->ksm.base, tables->ksm_pid, &tables->ksm_cc, packets_written));
    tables->emission_state = QEL_EMISSION_IDLE;
    return ZPR_SUCCESS;
}
