#include "QelProtectionTables.h"

#include <cstring>

#include "QelContentId.h"
#include "QelCryptoInterface.h"
#include "QelMarlinCaDescriptor.h"
#include "QelNotice.h"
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

constexpr ZPR_UInt32 kVersionMask = 0x3E;  // version_number in the section header's extension bits
// section_length may be at most 1021: no PSI section is longer than 1024 bytes.
constexpr ZPR_UInt32 kMaxSectionSize = 1024;
constexpr ZPR_UInt32 kMovedKsm = 1;
constexpr ZPR_UInt32 kMovedRightsUrls = 2;
constexpr ZPR_UInt64 kNoPcr = ~ZPR_UInt64{0};

ZPR_Result OnOwnTablePacket(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);
ZPR_Result OnOtherPmtPacket(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);

bool IsOwnTablePid(const QEL_ProtectionTables* tables, ZPR_UInt16 pid) {
    return pid != QEL_PID_NULL && (pid == tables->ksm_pid || pid == tables->rights_urls_pid);
}

// Takes a fresh PID for the KSM or the rights-URL table and watches it for input packets.
ZPR_Result TakeTablePid(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, ZPR_UInt16* pid) {
    const ZPR_UInt16 taken = QEL_PidHandlerMap_AllocatePid(map);
    // Announcing a table on the null PID would make receivers discard it.
    if (taken == QEL_PID_NULL) return ZPR_ERROR_NOT_ENOUGH_SPACE;
    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, taken, tables, &OnOwnTablePacket));
    *pid = taken;
    return ZPR_SUCCESS;
}

// Points the CAT's Marlin descriptor at the rights-URL table PID.
ZPR_Result RenameCatDescriptor(QEL_ProtectionTables* tables) {
    if (tables->own_cat_descriptor != nullptr) {
        ZPR_List_Remove(tables->cat.descriptors, tables->own_cat_descriptor);
        QEL_Descriptor_Destroy(tables->own_cat_descriptor);
        tables->own_cat_descriptor = nullptr;
    }
    QEL_Descriptor* descriptor = nullptr;
    ZPR_CHECK(QEL_MarlinCaDescriptor_Create(tables->rights_urls_pid, nullptr, 0, tables->protection, &descriptor));
    const ZPR_Result result = ZPR_List_AddData(tables->cat.descriptors, descriptor);
    if (result != ZPR_SUCCESS) {
        QEL_Descriptor_Destroy(descriptor);
        return result;
    }
    tables->own_cat_descriptor = descriptor;
    return ZPR_SUCCESS;
}

// The input uses `pid`: a table of the stream's own on it moves to a free PID (the next PMT or CAT
// names the new one) and the PID is left to the input. A KSM PID the caller fixed cannot move.
ZPR_Result ClaimForInput(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, ZPR_UInt16 pid, const char* use) {
    if (!IsOwnTablePid(tables, pid)) {
        return QEL_PidHandlerMap_ReservePid(map, pid) < 0 ? ZPR_ERROR_OUT_OF_MEMORY : ZPR_SUCCESS;
    }
    if (pid == tables->ksm_pid && tables->ksm_pid_fixed) {
        QEL_Notice_Post("the KSM PID %u is used by the input (%s): choose a PID the input does not use\n",
                        static_cast<unsigned>(pid), use);
        return ZPR_ERROR_INVALID_FORMAT;
    }
    QEL_PidHandlerMap_RemoveHandler(map, pid);
    if (pid == tables->ksm_pid) {
        tables->moved |= kMovedKsm;
        return TakeTablePid(tables, map, &tables->ksm_pid);
    }
    tables->moved |= kMovedRightsUrls;
    ZPR_CHECK(TakeTablePid(tables, map, &tables->rights_urls_pid));
    return RenameCatDescriptor(tables);
}

// Reserves every PID a PMT names, moving the stream's tables off them.
ZPR_Result ClaimProgrammePids(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, const QEL_Pmt& pmt) {
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt.elementary_streams); item != nullptr; item = item->next) {
        const ZPR_UInt16 pid = static_cast<const QEL_PmtEsEntry*>(item->data)->elementary_pid;
        ZPR_CHECK(ClaimForInput(tables, map, pid, "as an elementary stream"));
    }
    return ClaimForInput(tables, map, pmt.pcr_pid, "as a PCR PID");
}

ZPR_Result SerializeVersioned(QEL_PsiSection* section, ZPR_DataBuffer** last);

// Appends a section's packets to `to`; `packets_written` may be null.
ZPR_Result AppendSection(QEL_ProtectionTables* tables, ZPR_DataBuffer* to, QEL_PsiSection* section, ZPR_UInt16 pid,
                         ZPR_Int32* continuity_counter, ZPR_UInt32* packets_written = nullptr) {
    if (tables->scratch == nullptr) ZPR_CHECK(ZPR_DataBuffer_Create(0, &tables->scratch));
    const ZPR_Int32 before = *continuity_counter;
    ZPR_CHECK(QEL_PsiSection_WritePackets(section, pid, tables->scratch, continuity_counter));
    if (packets_written != nullptr) *packets_written += static_cast<ZPR_UInt32>(*continuity_counter - before);
    return ZPR_DataBuffer_AppendData(to, ZPR_DataBuffer_GetData(tables->scratch),
                                     ZPR_DataBuffer_GetDataSize(tables->scratch));
}

// Appends a section's packets to the announcement.
ZPR_Result AnnounceSection(QEL_ProtectionTables* tables, QEL_PsiSection* section, ZPR_UInt16 pid,
                           ZPR_Int32* continuity_counter) {
    return AppendSection(tables, tables->announcement, section, pid, continuity_counter);
}

// Puts the tables that name moved PIDs into the queue, before or after what it holds: the PMT
// with the KSM, the CAT with the rights-URL table.
ZPR_Result AnnounceMoves(QEL_ProtectionTables* tables, bool before) {
    QEL_PacketQueue* queue = tables->announce_queue;
    if (queue == nullptr || tables->moved == 0) return ZPR_SUCCESS;
    if (tables->announcement == nullptr) ZPR_CHECK(ZPR_DataBuffer_Create(0, &tables->announcement));
    if (tables->scratch == nullptr) ZPR_CHECK(ZPR_DataBuffer_Create(0, &tables->scratch));
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(tables->announcement, 0));
    const bool queued = queue->ready != 0;
    if (queued && !before) {
        ZPR_CHECK(ZPR_DataBuffer_SetData(tables->announcement, ZPR_DataBuffer_GetData(queue->data),
                                         ZPR_DataBuffer_GetDataSize(queue->data)));
    }
    // A programme whose PMT moved to another PID gets its new KSM PID from that PMT.
    if ((tables->moved & kMovedKsm) != 0 && tables->written_pmt_pid != QEL_PID_NULL &&
        tables->written_pmt_pid == tables->listed_pmt_pid) {
        // The Marlin descriptor is the last of the programme-info loop.
        ZPR_ListItem* last = ZPR_List_GetLastItem(tables->written_pmt.descriptors);
        if (last != nullptr) {
            QEL_Descriptor_Destroy(static_cast<QEL_Descriptor*>(last->data));
            ZPR_List_RemoveItem(tables->written_pmt.descriptors, last);
        }
        ZPR_CHECK(AppendMarlinCaDescriptor(tables->written_pmt.descriptors, tables->ksm_pid,
                                           ZPR_String_GetText(&tables->middle), tables->single_key_layer,
                                           tables->protection));
        ZPR_CHECK(SerializeVersioned(&tables->written_pmt.base, &tables->last_pmt));
        ZPR_CHECK(AnnounceSection(tables, &tables->written_pmt.base, tables->written_pmt_pid, &tables->pmt_cc));
        ZPR_CHECK(AnnounceSection(tables, &tables->ksm.base, tables->ksm_pid, &tables->ksm_cc));
    }
    if ((tables->moved & kMovedRightsUrls) != 0 && tables->own_cat_descriptor != nullptr) {
        ZPR_CHECK(SerializeVersioned(&tables->cat.base, &tables->last_cat));
        ZPR_CHECK(AnnounceSection(tables, &tables->cat.base, QEL_PID_CAT, &tables->cat_cc));
        ZPR_CHECK(QEL_PsiSection_Serialize(&tables->rights_urls.base));
        ZPR_CHECK(AnnounceSection(tables, &tables->rights_urls.base, tables->rights_urls_pid, &tables->rights_urls_cc));
    }
    tables->moved = 0;
    if (queued && before) {
        ZPR_CHECK(ZPR_DataBuffer_AppendData(tables->announcement, ZPR_DataBuffer_GetData(queue->data),
                                            ZPR_DataBuffer_GetDataSize(queue->data)));
    }
    const ZPR_Size size = ZPR_DataBuffer_GetDataSize(tables->announcement);
    const ZPR_Size held = queued ? ZPR_DataBuffer_GetDataSize(queue->data) : 0;
    if (size == held) return ZPR_SUCCESS;
    tables->announced_packets += static_cast<ZPR_UInt32>((size - held) / QEL_MPEG2_TS_PACKET_SIZE);
    ZPR_CHECK(ZPR_DataBuffer_SetData(queue->data, ZPR_DataBuffer_GetData(tables->announcement), size));
    queue->last_packet = nullptr;
    queue->read_offset = 0;
    queue->ready = 1;
    return ZPR_SUCCESS;
}

// Passes an input packet on through the stream's default handler, after the announcement of a
// move it caused (so it goes to the queue, not straight to the reader's buffer).
ZPR_Result PassOn(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet,
                  bool announce_before) {
    QEL_PacketQueue* queue = tables->announce_queue;
    const bool announce = queue != nullptr && tables->moved != 0;
    if (announce && announce_before) queue->direct_target = nullptr;
    if (map->default_handler != nullptr) ZPR_CHECK(map->default_handler(map->default_context, map, packet));
    return announce ? AnnounceMoves(tables, announce_before) : ZPR_SUCCESS;
}

// A packet of the input on a PID the stream took: the table moves, the packet passes on as any
// other packet of the input.
ZPR_Result OnOwnTablePacket(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    auto* tables = static_cast<QEL_ProtectionTables*>(context);
    ZPR_CHECK(ClaimForInput(tables, map, packet->pid, "by its packets"));
    return PassOn(tables, map, packet, true);
}

// Another programme's PMT came whole: the hold no longer waits for it.
void NoteProgrammeRead(QEL_ProtectionTables* tables, ZPR_UInt16 number) {
    if (tables->read_programmes.test(number)) return;
    tables->read_programmes.set(number);
    if (tables->listed_programmes.test(number)) --tables->unread_programmes;
}

ZPR_Result RestartGathering(QEL_Pmt* pmt) {
    QEL_PsiSection_Clear(&pmt->base);
    return QEL_Pmt_Init(pmt);
}

// A packet of another programme's PMT: its PIDs are claimed, the packet passes on unchanged. A
// table that cannot be read is only passed on: it is not this stream's to refuse.
ZPR_Result OnOtherPmtPacket(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    auto* tables = static_cast<QEL_ProtectionTables*>(context);
    // One table is gathered at a time: a section of another PID starts it again.
    if (packet->pid != tables->other_pmt_pid) {
        ZPR_CHECK(RestartGathering(&tables->other_pmt));
        tables->other_pmt_pid = packet->pid;
    }
    // A damaged section is dropped as if it never came.
    const ZPR_Result added = QEL_PacketStream_AddTablePacket(
        &tables->other_pmt.base, packet,
        QEL_PacketStream_InitTable<QEL_Pmt, QEL_Pmt_Init>, "PMT", nullptr);
    if (added != ZPR_SUCCESS) {
        ZPR_CHECK(RestartGathering(&tables->other_pmt));
    } else if (tables->other_pmt.base.complete != 0) {
        NoteProgrammeRead(tables, static_cast<ZPR_UInt16>(tables->other_pmt.base.header.extension >> 8));
        const ZPR_Result claimed = ClaimProgrammePids(tables, map, tables->other_pmt);
        ZPR_CHECK(RestartGathering(&tables->other_pmt));
        ZPR_CHECK(claimed);
    }
    return PassOn(tables, map, packet, false);
}

ZPR_Result InspectPat(void* context, QEL_PidHandlerMap* map, const QEL_Pat* pat) {
    auto* tables = static_cast<QEL_ProtectionTables*>(context);
    tables->pat_seen = true;
    tables->listed_programmes.reset();
    tables->unread_programmes = 0;
    ZPR_UInt16 protected_number = 0;
    ZPR_Size programmes = 0;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pat->programmes); item != nullptr; item = item->next) {
        const auto* programme = static_cast<const QEL_PatProgramme*>(item->data);
        const char* use = programme->program_number == 0 ? "as the network PID" : "as a PMT PID";
        ZPR_CHECK(ClaimForInput(tables, map, programme->pid, use));
        if (programme->program_number == 0) continue;
        if (++programmes == 1) {
            protected_number = programme->program_number;
            tables->listed_pmt_pid = programme->pid;
            continue;
        }
        // A programme sharing the protected one's PMT PID has no PMT of its own to wait for.
        if (programme->pid != tables->listed_pmt_pid && !tables->listed_programmes.test(programme->program_number)) {
            tables->listed_programmes.set(programme->program_number);
            if (!tables->read_programmes.test(programme->program_number)) ++tables->unread_programmes;
        }
        if (QEL_PidHandlerMap_Find(map, programme->pid) == nullptr) {
            ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, programme->pid, tables, &OnOtherPmtPacket));
        }
    }
    if (programmes > 1 && (protected_number != tables->noticed_programme ||
                           programmes != tables->noticed_programme_count)) {
        QEL_Notice_Post("programme %u is protected; %u other programme%s in the PAT pass%s in the clear\n",
                        static_cast<unsigned>(protected_number), static_cast<unsigned>(programmes - 1),
                        programmes == 2 ? "" : "s", programmes == 2 ? "es" : "");
    }
    tables->noticed_programme = programmes > 1 ? protected_number : 0;
    tables->noticed_programme_count = programmes > 1 ? programmes : 0;
    return ZPR_SUCCESS;
}

ZPR_Result RegisterProgrammePids(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, ZPR_UInt16 pmt_pid,
                                 void* es_context, QEL_PidHandler es_handler, bool pcr_handled) {
    const QEL_Pmt& pmt = tables->pmt;
    ZPR_CHECK(ClaimProgrammePids(tables, map, pmt));
    // Null packets, the PAT, the CAT and the PMT itself are never encrypted.
    auto encryptable = [pmt_pid](ZPR_UInt16 pid) {
        return pid != QEL_PID_NULL && pid != QEL_PID_PAT && pid != QEL_PID_CAT && pid != pmt_pid;
    };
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

void SetVersion(QEL_PsiSection* section, ZPR_UInt32 version) {
    section->header.extension = (section->header.extension & ~kVersionMask) | ((version << 1) & kVersionMask);
}

ZPR_UInt32 SourceVersion(const QEL_PsiSection* section) { return (section->header.extension & kVersionMask) >> 1; }

// Keeps a written section's bytes, CRC aside, for the next version check.
ZPR_Result RememberWritten(const QEL_PsiSection* section, ZPR_DataBuffer** last) {
    if (*last == nullptr) ZPR_CHECK(ZPR_DataBuffer_Create(0, last));
    return ZPR_DataBuffer_SetData(*last, section->raw, section->header.section_length + 3u - 4u);
}

// Serializes a table the stream writes again and again under one version_number that moves on
// (modulo 32) whenever the section differs from the last one written. The first keeps the
// version it has.
ZPR_Result SerializeVersioned(QEL_PsiSection* section, ZPR_DataBuffer** last) {
    if (*last == nullptr) {
        ZPR_CHECK(QEL_PsiSection_Serialize(section));
    } else {
        // Compared with the previous version's bytes, CRC aside.
        const ZPR_UInt8* previous = ZPR_DataBuffer_GetData(*last);
        const ZPR_Size previous_size = ZPR_DataBuffer_GetDataSize(*last);
        const ZPR_UInt32 version = (previous[5] & kVersionMask) >> 1;
        SetVersion(section, version);
        ZPR_CHECK(QEL_PsiSection_Serialize(section));
        const ZPR_Size size = section->header.section_length + 3u - 4u;
        if (size != previous_size || std::memcmp(section->raw, previous, size) != 0) {
            SetVersion(section, version + 1);
            ZPR_CHECK(QEL_PsiSection_Serialize(section));
        }
    }
    return RememberWritten(section, last);
}

// The first PMT written on a PID where input packets went out before the first PAT continues their
// continuity counter and never repeats the version_number of a PMT among them.
void FollowPassedPackets(QEL_ProtectionTables* tables, QEL_Pmt* pmt, ZPR_UInt16 pid) {
    if (tables->last_pmt != nullptr) return;
    const ZPR_UInt8 passed_version = tables->passed_pmt_version[pid];
    if (passed_version != 0 && SourceVersion(&pmt->base) == passed_version - 1u) {
        SetVersion(&pmt->base, passed_version);
    }
    if (tables->passed_cc[pid] != 0) tables->pmt_cc = tables->passed_cc[pid] & 0x0F;
}

// A table that the Marlin descriptor makes longer than a section may be cannot be written.
ZPR_Result RefuseLongSection(const QEL_PsiSection* section, const char* table, ZPR_UInt16 pid) {
    const ZPR_UInt32 size = section->header.section_length + 3u;
    if (size <= kMaxSectionSize) return ZPR_SUCCESS;
    QEL_Notice_Post("the %s on PID %u would be %u bytes long with the CA descriptor, more than the %u bytes a "
                    "section may have: it cannot be protected\n",
                    table, static_cast<unsigned>(pid), static_cast<unsigned>(size),
                    static_cast<unsigned>(kMaxSectionSize));
    return ZPR_ERROR_NOT_ENOUGH_SPACE;
}

// The CAT as it is to be written next: the source's descriptors and the Marlin one.
ZPR_Result SerializeCat(QEL_ProtectionTables* tables) {
    ZPR_CHECK(SerializeVersioned(&tables->cat.base, &tables->last_cat));
    return RefuseLongSection(&tables->cat.base, "CAT", QEL_PID_CAT);
}

// Whether the next PMT written takes a PID for the KSM or the rights-URL table.
bool TakesTablePids(const QEL_ProtectionTables* tables) {
    return tables->ksm_pid == QEL_PID_NULL ||
           (QEL_ProtectionTables_HasRightsUrls(tables) && tables->rights_urls_pid == QEL_PID_NULL);
}

// Keeps the complete PMT for later and starts holding the output. The queue is marked ready with
// nothing in it, so that the stream reads no further packet before it turns to the hold.
ZPR_Result StartHold(QEL_ProtectionTables* tables, QEL_PacketQueue* queue, ZPR_UInt16 pid) {
    if (tables->held == nullptr) ZPR_CHECK(ZPR_DataBuffer_Create(0, &tables->held));
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(tables->held, 0));
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(queue->data, 0));
    QEL_PsiSection_Clear(&tables->held_pmt.base);
    tables->held_pmt = tables->pmt;
    tables->held_pmt_pid = pid;
    tables->pmt = QEL_Pmt{};
    tables->holding = true;
    tables->held_first_pcr = kNoPcr;
    queue->read_offset = 0;
    queue->ready = 1;
    return QEL_Pmt_Init(&tables->pmt);
}

// Whether the held output spans the stream time the hold may last: the programme's PCR went on
// (or back) by that much since the first one held.
bool HeldLongEnough(QEL_ProtectionTables* tables, const ZPR_UInt8* packets, ZPR_Size size) {
    constexpr ZPR_UInt64 kPcrBaseMask = (ZPR_UInt64{1} << 33) - 1;
    for (ZPR_Size at = 0; at + QEL_MPEG2_TS_PACKET_SIZE <= size; at += QEL_MPEG2_TS_PACKET_SIZE) {
        const ZPR_UInt8* p = packets + at;
        const auto pid = static_cast<ZPR_UInt16>(((p[1] & 0x1F) << 8) | p[2]);
        // An adaptation field long enough for a PCR, with PCR_flag set.
        if (pid != tables->pcr_pid || (p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
        const ZPR_UInt64 base = QEL_Pcr_GetBase(p + 6);
        if (tables->held_first_pcr == kNoPcr) {
            tables->held_first_pcr = base;
        } else if (((base - tables->held_first_pcr) & kPcrBaseMask) >= QEL_HOLD_MAX_PCR_TICKS) {
            return true;
        }
    }
    return false;
}

// Writes a complete PMT of the programme: takes the PIDs its tables still need, adds the CA
// descriptor, gives it its version, refuses one too long and queues it on `pid`, behind what the
// queue already holds. The PMT object is left initialised for the next one.
ZPR_Result WriteProtectedPmt(QEL_ProtectionTables* tables, QEL_PacketQueue* queue, QEL_PidHandlerMap* map,
                             QEL_Pmt* pmt, ZPR_UInt16 pid, ZPR_UInt32* packets_written) {
    if (tables->ksm_pid == QEL_PID_NULL) ZPR_CHECK(TakeTablePid(tables, map, &tables->ksm_pid));
    if (QEL_ProtectionTables_HasRightsUrls(tables) && tables->rights_urls_pid == QEL_PID_NULL) {
        ZPR_CHECK(TakeTablePid(tables, map, &tables->rights_urls_pid));
        ZPR_CHECK(RenameCatDescriptor(tables));
    }
    ZPR_CHECK(AppendMarlinCaDescriptor(pmt->descriptors, tables->ksm_pid, ZPR_String_GetText(&tables->middle),
                                       tables->single_key_layer, tables->protection));
    FollowPassedPackets(tables, pmt, pid);
    ZPR_CHECK(SerializeVersioned(&pmt->base, &tables->last_pmt));
    ZPR_CHECK(RefuseLongSection(&pmt->base, "PMT", pid));
    if (queue->ready != 0 && ZPR_DataBuffer_GetDataSize(queue->data) != 0) {
        ZPR_CHECK(AppendSection(tables, queue->data, &pmt->base, pid, &tables->pmt_cc, packets_written));
    } else {
        ZPR_UInt32 written = 0;
        ZPR_CHECK(QEL_PacketQueue_PutSection(queue, &pmt->base, pid, &tables->pmt_cc, &written));
        if (packets_written != nullptr) *packets_written += written;
    }
    tables->emission_state = QEL_EMISSION_PMT_QUEUED;
    // This PMT and the tables that follow it name every PID as it now is.
    tables->moved = 0;

    // Kept, to name a KSM PID that moves before the next PMT.
    QEL_PsiSection_Clear(&tables->written_pmt.base);
    tables->written_pmt = *pmt;
    tables->written_pmt_pid = pid;
    *pmt = QEL_Pmt{};
    return QEL_Pmt_Init(pmt);
}

}  // namespace

QEL_ProtectionTables::~QEL_ProtectionTables() {
    // The KSM's MAC key is derived from the DRM key: wipe it before the section frees it.
    if (ksm.ksm != nullptr && ksm.ksm->base.mac_key != nullptr) {
        QEL_WipeKeyMaterial(ksm.ksm->base.mac_key, ksm.ksm->base.mac_key_size);
    }
    // Section objects that were never initialised are zero, which clearing accepts.
    for (QEL_PsiSection* section :
         {&pat.base, &pmt.base, &ksm.base, &cat.base, &rights_urls.base, &source_cat.base, &other_pmt.base,
          &written_pmt.base, &held_pmt.base}) {
        QEL_PsiSection_Clear(section);
    }
    if (last_pmt != nullptr) ZPR_DataBuffer_Destroy(last_pmt);
    if (last_cat != nullptr) ZPR_DataBuffer_Destroy(last_cat);
    if (announcement != nullptr) ZPR_DataBuffer_Destroy(announcement);
    if (scratch != nullptr) ZPR_DataBuffer_Destroy(scratch);
    if (held != nullptr) ZPR_DataBuffer_Destroy(held);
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
    ZPR_CHECK(QEL_Cat_Init(&tables->source_cat));
    ZPR_CHECK(QEL_Pmt_Init(&tables->other_pmt));
    ZPR_CHECK(ZPR_String_Assign(&tables->rights_urls.rights_issuer_url, rights_issuer_url));
    ZPR_CHECK(ZPR_String_Assign(&tables->rights_urls.silent_rights_url, silent_rights_url));
    ZPR_CHECK(ZPR_String_Assign(&tables->rights_urls.preview_rights_url, preview_rights_url));
    return QEL_RightsUrlTable_CheckLengths(&tables->rights_urls);
}

bool QEL_ProtectionTables_HasRightsUrls(const QEL_ProtectionTables* tables) {
    return QEL_RightsUrlTable_IsEmpty(&tables->rights_urls) == 0;
}

void QEL_ProtectionTables_NotePassedPacketOutOfLine(QEL_ProtectionTables* tables, const QEL_Mpeg2TsPacket* packet) {
    const ZPR_UInt16 pid = packet->pid & 0x1FFF;
    if (packet->payload_size == 0) return;
    tables->passed_cc[pid] = static_cast<ZPR_UInt8>((packet->continuity_counter & 0x0F) + 1);
    if ((packet->header_flags & QEL_TS_FLAG_PAYLOAD_UNIT_START) == 0) return;
    // A PMT section starting at pointer_field: its version_number.
    const ZPR_Size start = 1u + packet->payload[0];
    constexpr ZPR_Size kVersionByte = 5;
    if (start + kVersionByte < packet->payload_size && packet->payload[start] == 0x02) {
        tables->passed_pmt_version[pid] =
            static_cast<ZPR_UInt8>(((packet->payload[start + kVersionByte] & kVersionMask) >> 1) + 1);
    }
}

__attribute__((noinline)) ZPR_Result QEL_ProtectionTables_RefuseScrambled(const QEL_Mpeg2TsPacket* packet,
                                                                           const QEL_StreamReport* report) {
    if (report->protected_pmts != 0) return ZPR_SUCCESS;
    QEL_Notice_Post("PID %u of the programme to protect is already scrambled (transport_scrambling_control %u): "
                    "scrambled input cannot be protected\n",
                    static_cast<unsigned>(packet->pid), static_cast<unsigned>(packet->transport_scrambling_control));
    return ZPR_ERROR_NOT_SUPPORTED;
}

ZPR_Result QEL_ProtectionTables_HandlePat(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                          QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet,
                                          void* pmt_context, QEL_PidHandler pmt_handler,
                                          ZPR_UInt32* packets_written) {
    ZPR_CHECK(QEL_PacketStream_HandlePat(&tables->pat, &tables->pat_cc, queue, map, packet, pmt_context, pmt_handler,
                                         packets_written, &InspectPat, tables));
    return AnnounceMoves(tables, false);
}

ZPR_Result QEL_ProtectionTables_FixKsmPid(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, ZPR_UInt16 pid) {
    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pid, tables, &OnOwnTablePacket));
    tables->ksm_pid = pid;
    tables->ksm_pid_fixed = true;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_ProtectionTables_HandleSourceCat(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                                const QEL_Mpeg2TsPacket* packet, ZPR_UInt32* packets_written) {
    if (packets_written != nullptr) *packets_written = 0;
    queue->ready = 0;
    // A CAT that cannot be read is not written again, nor one that came damaged; the source
    // repeats its CAT.
    if (QEL_PacketStream_AddTablePacket(
            &tables->source_cat.base, packet,
            QEL_PacketStream_InitTable<QEL_Cat, QEL_Cat_Init>, "CAT",
            queue->report != nullptr ? &queue->report->damaged_sections : nullptr) != ZPR_SUCCESS) {
        QEL_PsiSection_Clear(&tables->source_cat.base);
        return QEL_Cat_Init(&tables->source_cat);
    }
    if (tables->source_cat.base.complete == 0) return ZPR_SUCCESS;

    // The source's descriptors replace those of its last CAT; the Marlin one stays behind them.
    ZPR_List* written = tables->cat.descriptors;
    ZPR_List* received = tables->source_cat.descriptors;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(written); item != nullptr;) {
        ZPR_ListItem* next = item->next;
        if (item->data != tables->own_cat_descriptor) {
            QEL_Descriptor_Destroy(static_cast<QEL_Descriptor*>(item->data));
            ZPR_List_RemoveItem(written, item);
        }
        item = next;
    }
    ZPR_ListItem* own = ZPR_List_GetFirstItem(written);
    while (ZPR_ListItem* item = ZPR_List_GetFirstItem(received)) {
        void* descriptor = item->data;
        ZPR_List_RemoveItem(received, item);
        const ZPR_Result result = ZPR_List_InsertData(written, own, descriptor);
        if (result != ZPR_SUCCESS) {
            QEL_Descriptor_Destroy(static_cast<QEL_Descriptor*>(descriptor));
            return result;
        }
    }
    // The first CAT written keeps the source's version_number; later ones move on from it.
    if (tables->last_cat == nullptr) SetVersion(&tables->cat.base, SourceVersion(&tables->source_cat.base));
    QEL_PsiSection_Clear(&tables->source_cat.base);
    ZPR_CHECK(QEL_Cat_Init(&tables->source_cat));
    // Until the first PMT has given the rights-URL table its PID, the source's descriptors wait
    // for the CAT that follows that PMT: receivers that read one CAT find the Marlin one in it.
    if (tables->own_cat_descriptor == nullptr) return ZPR_SUCCESS;
    ZPR_CHECK(SerializeCat(tables));
    ZPR_CHECK(QEL_PacketQueue_PutSection(queue, &tables->cat.base, QEL_PID_CAT, &tables->cat_cc, packets_written));
    tables->emission_state = QEL_EMISSION_IDLE;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_ProtectionTables_HandlePmt(QEL_ProtectionTables* tables, QEL_PacketQueue* queue, QEL_PidHandlerMap* map,
                                          const QEL_Mpeg2TsPacket* packet, void* es_context, QEL_PidHandler es_handler,
                                          bool pcr_handled, ZPR_UInt32* packets_written) {
    if (packets_written != nullptr) *packets_written = 0;
    queue->ready = 0;
    // A damaged PMT is not acted on.
    ZPR_CHECK(QEL_PacketStream_AddPmtToProtect(&tables->pmt, packet, queue));
    if (tables->pmt.base.complete == 0) return ZPR_SUCCESS;

    ZPR_CHECK(RegisterProgrammePids(tables, map, packet->pid, es_context, es_handler, pcr_handled));
    if (tables->holding) {
        // The programme's PMT came again before the others: what is held goes first.
        ZPR_CHECK(QEL_ProtectionTables_ReleaseHold(tables, queue, map, packets_written));
    } else if (TakesTablePids(tables) && tables->unread_programmes != 0) {
        return StartHold(tables, queue, packet->pid);
    }
    return WriteProtectedPmt(tables, queue, map, &tables->pmt, packet->pid, packets_written);
}

ZPR_Result QEL_ProtectionTables_ReleaseHold(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                            QEL_PidHandlerMap* map, ZPR_UInt32* packets_written) {
    ZPR_UInt32 written = 0;
    tables->holding = false;
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(queue->data, 0));
    ZPR_CHECK(WriteProtectedPmt(tables, queue, map, &tables->held_pmt, tables->held_pmt_pid, &written));
    // The tables that follow the PMT, as the stream's emission order would have put them.
    if (tables->cat_follows_pmt && QEL_ProtectionTables_HasRightsUrls(tables)) {
        ZPR_CHECK(SerializeCat(tables));
        ZPR_CHECK(AppendSection(tables, queue->data, &tables->cat.base, QEL_PID_CAT, &tables->cat_cc, &written));
        ZPR_CHECK(QEL_PsiSection_Serialize(&tables->rights_urls.base));
        ZPR_CHECK(AppendSection(tables, queue->data, &tables->rights_urls.base, tables->rights_urls_pid,
                                &tables->rights_urls_cc, &written));
    }
    if (tables->ksm_follows_pmt) {
        ZPR_CHECK(AppendSection(tables, queue->data, &tables->ksm.base, tables->ksm_pid, &tables->ksm_cc, &written));
    }
    ZPR_CHECK(ZPR_DataBuffer_AppendData(queue->data, ZPR_DataBuffer_GetData(tables->held),
                                        ZPR_DataBuffer_GetDataSize(tables->held)));
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(tables->held, 0));
    queue->read_offset = 0;
    queue->ready = 1;
    tables->emission_state = QEL_EMISSION_IDLE;
    if (packets_written != nullptr) *packets_written += written;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_ProtectionTables_Hold(QEL_ProtectionTables* tables, QEL_PacketQueue* queue, QEL_PidHandlerMap* map,
                                     ZPR_Result read, ZPR_UInt32* packets_written) {
    if (packets_written != nullptr) *packets_written = 0;
    // At the end of the input the tables take their PIDs from what was seen.
    if (read == ZPR_ERROR_END_OF_STREAM && tables->holding) {
        return QEL_ProtectionTables_ReleaseHold(tables, queue, map, packets_written);
    }
    ZPR_CHECK(read);
    // A handler may have ended the hold (the programme's PMT came again).
    if (!tables->holding || queue->ready == 0) return ZPR_SUCCESS;
    const ZPR_Size queued = ZPR_DataBuffer_GetDataSize(queue->data);
    const ZPR_UInt8* output = ZPR_DataBuffer_GetData(queue->data) + queue->read_offset;
    const ZPR_Size size = queued > queue->read_offset ? queued - queue->read_offset : 0;
    ZPR_CHECK(ZPR_DataBuffer_AppendData(tables->held, output, size));
    queue->ready = 0;
    queue->read_offset = 0;
    if (tables->unread_programmes == 0 || HeldLongEnough(tables, output, size) ||
        ZPR_DataBuffer_GetDataSize(tables->held) >= QEL_HOLD_MAX_BYTES) {
        return QEL_ProtectionTables_ReleaseHold(tables, queue, map, packets_written);
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_ProtectionTables_QueueCat(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                         ZPR_UInt32* packets_written) {
    ZPR_CHECK(SerializeCat(tables));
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
