/*
 * Reads and writes the programme map table body: a PCR PID, a programme-info descriptor loop, then
 * one entry per elementary stream, each with its own descriptor loop. ParseBody fills the two
 * lists from a received section. Serialize works out every length field again from the lists, lays
 * out a new body and seals the section, so changes made to the lists (as RemoveCaDescriptors
 * makes) reach the output. Each ES entry owns its descriptor list and an optional attachment, and
 * Clear and the Destroy functions free all of them. A typed Dolby Vision descriptor in an entry's
 * loop sets that entry's kind and layer flags from its stream type.
 */
#include "QelPmt.h"

#include <new>

#include "QelBitStream.h"

namespace {

// stream_type (8 bits), 3 reserved bits, elementary_PID (13), 4 reserved bits and ES_info_length
// (12): 40 bits.
constexpr ZPR_Size kEsEntryHeaderSize = 5;
constexpr ZPR_Size kPmtFixedBodySize = 4;   // PCR_PID and program_info_length

// Valid because base is the first member of QEL_Pmt; only sections set up by QEL_Pmt_Init may come
// through here.
QEL_Pmt* AsPmt(QEL_PsiSection* section) { return reinterpret_cast<QEL_Pmt*>(section); }

void DestroyEsList(ZPR_List* list) {
    if (list == nullptr) return;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(list); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        QEL_PmtEsEntry_Destroy(static_cast<QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item)));
    }
    ZPR_List_Destroy(list);
}

// On failure the descriptor is destroyed here, so the caller never owns it after the call,
// whatever the result.
ZPR_Result AppendDescriptor(ZPR_List* list, QEL_Descriptor* descriptor) {
    const ZPR_Result result = ZPR_List_AddData(list, descriptor);
    if (result != ZPR_SUCCESS) QEL_Descriptor_Destroy(descriptor);
    return result;
}

// A Dolby Vision descriptor classifies its entry by stream type.
void Classify(QEL_PmtEsEntry* entry, const QEL_DolbyVisionDescriptor* dv, bool* classified) {
    // Types 0x1B and 0x24 mark an SDR-compatible primary layer. Type 0x06 is primary when the
    // descriptor flags a base layer, and secondary otherwise. Any other type leaves both the entry
    // and classified untouched, so ParseBody later zeroes its flags.
    switch (entry->stream_type) {
        case 0x1B:
        case 0x24:
            entry->sdr_compatible = 1;
            entry->primary = 1;
            entry->secondary = 0;
            *classified = true;
            break;
        case 0x06: {
            const bool base_layer = (dv->flags & QEL_DOLBY_VISION_BL_PRESENT) != 0;
            entry->sdr_compatible = 0;
            entry->primary = base_layer ? 1 : 0;
            entry->secondary = base_layer ? 0 : 1;
            *classified = true;
            break;
        }
        default: break;
    }
}

}  // namespace

ZPR_Result QEL_Pmt_Init(QEL_Pmt* pmt) {
    if (pmt == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *pmt = QEL_Pmt{};
    pmt->base.Serialize = QEL_Pmt_Serialize;
    pmt->base.CheckTableId = QEL_Pmt_CheckTableId;
    pmt->base.ParseBody = QEL_Pmt_ParseBody;
    pmt->base.Clear = QEL_Pmt_Clear;
    ZPR_Result result = ZPR_List_Create(&pmt->descriptors);
    if (result == ZPR_SUCCESS) result = ZPR_List_Create(&pmt->elementary_streams);
    // Clear frees whichever list was made and zeroes the record, so a failed Init leaves the
    // object as it was after the zeroing.
    if (result != ZPR_SUCCESS) QEL_Pmt_Clear(&pmt->base);
    return result;
}

ZPR_Result QEL_Pmt_CheckTableId(ZPR_UInt8 table_id) {
    return table_id == QEL_TABLE_ID_PMT ? ZPR_SUCCESS : QEL_ERROR_PSI_WRONG_TABLE;
}

ZPR_Result QEL_Pmt_ParseBody(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_Pmt* pmt = AsPmt(section);
    // Null after Clear or without Init; parsing needs both lists to append to.
    if (pmt->descriptors == nullptr || pmt->elementary_streams == nullptr) return ZPR_ERROR_INVALID_STATE;
    const ZPR_Int32 body_size = QEL_PsiSection_GetBodySize(section);
    if (body_size < 0) return ZPR_ERROR_OUT_OF_RANGE;
    // The body must hold at least the PCR_PID and program_info_length fields.
    if (static_cast<ZPR_Size>(body_size) < kPmtFixedBodySize) return ZPR_ERROR_INVALID_STATE;
    const ZPR_UInt8* body = section->body;
    QEL_BitReader reader;
    ZPR_CHECK(QEL_BitReader_Init(&reader, body, static_cast<ZPR_Size>(body_size)));
    // The fixed part is 3 reserved bits, a 13-bit PCR_PID, 4 reserved bits and a 12-bit
    // program_info_length.
    QEL_BitReader_SkipBits(&reader, 3);
    pmt->pcr_pid = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 13));
    QEL_BitReader_SkipBits(&reader, 4);
    pmt->program_info_length = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 12));

    ZPR_Size at = kPmtFixedBodySize;
    ZPR_Size left = static_cast<ZPR_Size>(body_size) - kPmtFixedBodySize;
    // Exactly program_info_length bytes of programme-info descriptors: one that crosses the end
    // of the loop would otherwise swallow the ES entries.
    const ZPR_Size info_length = pmt->program_info_length;
    if (info_length > left) return ZPR_ERROR_INVALID_STATE;
    ZPR_CHECK(QEL_DescriptorList_Parse(body + at, info_length, left, QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO,
                                       pmt->descriptors));
    at += info_length;
    left -= info_length;

    // Each pass takes exactly the bytes its entry uses. For example, an entry with ES_info_length
    // 6 uses 11 bytes. Fewer than 5 trailing bytes fail the parse, and the entries already added
    // stay in the list.
    while (left > 0) {
        ZPR_Size used = left;
        QEL_PmtEsEntry* entry = nullptr;
        // used goes in as the bytes still available and comes back as the size of the entry.
        ZPR_CHECK(QEL_PmtEsEntry_Parse(body + at, &used, &entry));
        const ZPR_Result result = ZPR_List_AddData(pmt->elementary_streams, entry);
        if (result != ZPR_SUCCESS) {
            QEL_PmtEsEntry_Destroy(entry);
            return result;
        }
        at += used;
        left -= used;
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_Pmt_Serialize(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_Pmt* pmt = AsPmt(section);
    // program_info_length comes from the descriptor list, not from the stored field, which is
    // brought up to date only after PrepareRaw.
    const ZPR_Size info_length = QEL_DescriptorList_GetSize(pmt->descriptors);
    if (info_length > QEL_PSI_MAX_LENGTH_FIELD) return ZPR_ERROR_OUT_OF_RANGE;
    ZPR_Size body_size = kPmtFixedBodySize + info_length;
    if (pmt->elementary_streams != nullptr) {
        for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt->elementary_streams); item != nullptr;
             item = ZPR_ListItem_GetNext(item)) {
            const auto* entry = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item));
            // Each ES loop must fit its own 12-bit length field before its size is added.
            if (QEL_DescriptorList_GetSize(entry->descriptors) > QEL_PSI_MAX_LENGTH_FIELD) return ZPR_ERROR_OUT_OF_RANGE;
            body_size += QEL_PmtEsEntry_GetSize(entry);
            // The total is checked after every entry, so the loop stops at the first entry that
            // takes the body over the limit.
            if (body_size > QEL_PSI_MAX_LENGTH_FIELD) return ZPR_ERROR_OUT_OF_RANGE;
        }
    }
    // The header fields are set before PrepareRaw, and the body is written only after PrepareRaw
    // succeeds.
    section->header.table_id = QEL_TABLE_ID_PMT;
    section->header.section_syntax_indicator = 1;
    ZPR_CHECK(QEL_PsiSection_PrepareRaw(section, body_size));
    pmt->program_info_length = static_cast<ZPR_UInt16>(info_length);

    ZPR_UInt8* body = section->body;
    QEL_BitWriter writer;
    // The writer covers only the 4 fixed bytes; reserved bits are written as ones.
    ZPR_CHECK(QEL_BitWriter_Init(&writer, body, kPmtFixedBodySize));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, 0x7, 3));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, pmt->pcr_pid & 0x1FFF, 13));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, 0xF, 4));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, info_length, 12));
    ZPR_UInt8* out = body + kPmtFixedBodySize;
    ZPR_CHECK(QEL_DescriptorList_Serialize(pmt->descriptors, out));
    // Advancing by the size computed earlier matches what was written, because the list has not
    // changed since.
    out += info_length;
    if (pmt->elementary_streams != nullptr) {
        for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt->elementary_streams); item != nullptr;
             item = ZPR_ListItem_GetNext(item)) {
            const auto* entry = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item));
            ZPR_CHECK(QEL_PmtEsEntry_Serialize(entry, out));
            // GetSize is the same count Serialize writes, so consecutive entries line up with no
            // gaps.
            out += QEL_PmtEsEntry_GetSize(entry);
        }
    }
    return QEL_PsiSection_SealRaw(section);
}

void QEL_Pmt_Clear(QEL_PsiSection* section) {
    if (section == nullptr) return;
    QEL_Pmt* pmt = AsPmt(section);
    QEL_DescriptorList_Destroy(pmt->descriptors);
    DestroyEsList(pmt->elementary_streams);
    *pmt = QEL_Pmt{};
}

ZPR_Result QEL_Pmt_RemoveCaDescriptors(QEL_Pmt* pmt) {
    if (pmt == nullptr || pmt->descriptors == nullptr) return ZPR_ERROR_NO_SUCH_ITEM;
    bool removed = false;
    ZPR_ListItem* item = ZPR_List_GetFirstItem(pmt->descriptors);
    while (item != nullptr) {
        // The next item is taken before the current one may be removed, so the walk goes on after
        // a removal.
        ZPR_ListItem* next = ZPR_ListItem_GetNext(item);
        auto* descriptor = static_cast<QEL_Descriptor*>(ZPR_ListItem_GetData(item));
        if (descriptor->tag == QEL_DESCRIPTOR_TAG_CA) {
            const ZPR_UInt16 size = static_cast<ZPR_UInt16>(descriptor->length + 2);
            // Each removal lowers the field by the descriptor's length plus its 2-byte header,
            // never below 0. For example, 20 with a CA descriptor of length 4 becomes 14.
            pmt->program_info_length = static_cast<ZPR_UInt16>(pmt->program_info_length >= size ? pmt->program_info_length - size : 0);
            ZPR_List_RemoveItem(pmt->descriptors, item);
            QEL_Descriptor_Destroy(descriptor);
            removed = true;
        }
        item = next;
    }
    return removed ? ZPR_SUCCESS : ZPR_ERROR_NO_SUCH_ITEM;
}

// On entry *size is the number of bytes available; on success it becomes the number of bytes the
// entry takes.
ZPR_Result QEL_PmtEsEntry_Parse(const ZPR_UInt8* data, ZPR_Size* size, QEL_PmtEsEntry** entry) {
    if (size == nullptr || entry == nullptr || (data == nullptr && *size > 0)) return ZPR_ERROR_INVALID_PARAMETERS;
    *entry = nullptr;
    // Less than a full entry header fails before anything is allocated.
    if (*size < kEsEntryHeaderSize) return QEL_ERROR_INVALID_SIZE;
    QEL_BitReader reader;
    ZPR_CHECK(QEL_BitReader_Init(&reader, data, kEsEntryHeaderSize));
    auto* record = new (std::nothrow) QEL_PmtEsEntry{};
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    record->kind = QEL_ES_ENTRY_KIND_PLAIN;
    record->stream_type = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
    QEL_BitReader_SkipBits(&reader, 3);
    record->elementary_pid = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 13));
    QEL_BitReader_SkipBits(&reader, 4);
    const ZPR_Size info_length = QEL_BitReader_ReadBits(&reader, 12);
    ZPR_Result result = ZPR_List_Create(&record->descriptors);
    // An ES_info_length that runs past the data fails here. For example, size 10 with info length
    // 6 fails, since only 5 bytes follow the header.
    if (result == ZPR_SUCCESS && info_length > *size - kEsEntryHeaderSize) result = QEL_ERROR_INVALID_SIZE;

    bool classified = false;
    ZPR_Size at = kEsEntryHeaderSize;
    ZPR_Size info_left = info_length;
    while (result == ZPR_SUCCESS && info_left > 0) {
        // used starts as the bytes left in the loop, so a descriptor cannot be read past the end
        // of the loop.
        ZPR_Size used = info_left;
        QEL_Descriptor* descriptor = nullptr;
        result = QEL_Descriptor_Parse(data + at, &used, QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, &descriptor);
        if (result != ZPR_SUCCESS) {
            // A descriptor that runs past ES_info_length but not past the data.
            if (result == QEL_ERROR_INVALID_SIZE && info_left >= 2 && data[at + 1] + 2u <= *size - at) {
                result = ZPR_ERROR_INVALID_STATE;
            }
            break;
        }
        result = AppendDescriptor(record->descriptors, descriptor);
        if (result != ZPR_SUCCESS) break;
        // Only typed descriptors are read as QEL_DolbyVisionDescriptor; a descriptor kept raw does
        // not have that layout.
        if (descriptor->tag == QEL_DESCRIPTOR_TAG_DOLBY_VISION && !descriptor->raw) {
            Classify(record, reinterpret_cast<const QEL_DolbyVisionDescriptor*>(descriptor), &classified);
        }
        at += used;
        info_left -= used;
    }
    // Destroying the record also frees the descriptors already appended, and *entry stays null.
    if (result != ZPR_SUCCESS) {
        QEL_PmtEsEntry_Destroy(record);
        return result;
    }
    record->kind = classified ? QEL_ES_ENTRY_KIND_DOLBY_VISION : QEL_ES_ENTRY_KIND_PLAIN;
    // An unclassified entry has all three layer flags zeroed, whatever defaults they held.
    if (!classified) record->sdr_compatible = record->primary = record->secondary = 0;
    record->marker = 255;
    *size = kEsEntryHeaderSize + info_length;
    *entry = record;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PmtEsEntry_Serialize(const QEL_PmtEsEntry* entry, ZPR_UInt8* output) {
    if (entry == nullptr || output == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // ES_info_length is taken from the descriptor list, not from any stored field.
    const ZPR_Size info_length = QEL_DescriptorList_GetSize(entry->descriptors);
    if (info_length > QEL_PSI_MAX_LENGTH_FIELD) return ZPR_ERROR_OUT_OF_RANGE;
    QEL_BitWriter writer;
    ZPR_CHECK(QEL_BitWriter_Init(&writer, output, kEsEntryHeaderSize));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, entry->stream_type, 8));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, 0x7, 3));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, entry->elementary_pid & 0x1FFF, 13));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, 0xF, 4));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, info_length, 12));
    // The caller must give output room for QEL_PmtEsEntry_GetSize(entry) bytes.
    return QEL_DescriptorList_Serialize(entry->descriptors, output + kEsEntryHeaderSize);
}

ZPR_Size QEL_PmtEsEntry_GetSize(const QEL_PmtEsEntry* entry) {
    return entry == nullptr ? 0 : kEsEntryHeaderSize + QEL_DescriptorList_GetSize(entry->descriptors);
}

void QEL_PmtEsEntry_DestroyAttachment(QEL_PmtEsEntryAttachment* attachment) {
    if (attachment == nullptr) return;
    // Either member may be null; delete[] accepts null, and the buffer is checked before it is
    // destroyed.
    delete[] attachment->block;
    if (attachment->buffer != nullptr) ZPR_DataBuffer_Destroy(attachment->buffer);
    delete attachment;
}

void QEL_PmtEsEntry_Destroy(QEL_PmtEsEntry* entry) {
    if (entry == nullptr) return;
    QEL_DescriptorList_Destroy(entry->descriptors);
    QEL_PmtEsEntry_DestroyAttachment(entry->attachment);
    delete entry;
}

QEL_Descriptor* QEL_PmtEsEntry_FindDescriptor(const QEL_PmtEsEntry* entry, ZPR_UInt8 tag) {
    if (entry == nullptr || entry->descriptors == nullptr) return nullptr;
    // For tags that have a typed form, descriptors kept raw are skipped, so a match for such a tag
    // is always a typed record the caller can cast.
    const bool typed_only = QEL_Descriptor_IsTypedEsTag(tag) != 0;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(entry->descriptors); item != nullptr;
         item = ZPR_ListItem_GetNext(item)) {
        auto* descriptor = static_cast<QEL_Descriptor*>(ZPR_ListItem_GetData(item));
        if (descriptor->tag == tag && !(typed_only && descriptor->raw)) return descriptor;
    }
    return nullptr;
}
