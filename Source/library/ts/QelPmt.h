#pragma once
// Programme map table (table_id 0x02): PCR PID, programme-info descriptors and one entry per
// elementary stream with its ES_info descriptors. Read, changed (CA descriptors added or removed)
// and written back with a new CRC_32.

#include "QelDescriptors.h"
#include "QelPsiSection.h"
#include "ZprDataBuffer.h"
#include "ZprList.h"

inline constexpr ZPR_UInt8 QEL_TABLE_ID_PMT = 0x02;

inline constexpr ZPR_Int32 QEL_ES_ENTRY_KIND_PLAIN = 1;
inline constexpr ZPR_Int32 QEL_ES_ENTRY_KIND_DOLBY_VISION = 2;

// Optional owned extra of an ES entry (none after Parse).
struct QEL_PmtEsEntryAttachment {
    ZPR_UInt8* block;            // owned (new[]), or null
    ZPR_DataBuffer* buffer;      // owned, or null
};

struct QEL_PmtEsEntry {
    ZPR_Int32 kind;              // QEL_ES_ENTRY_KIND_*
    ZPR_UInt8 stream_type;
    ZPR_UInt16 elementary_pid;
    ZPR_List* descriptors;       // the ES_info loop, owned
    QEL_PmtEsEntryAttachment* attachment;
    ZPR_UInt8 marker;            // 255 after a successful Parse
    // Kind 2 only (0 otherwise).
    ZPR_Int32 sdr_compatible;
    ZPR_Int32 primary;           // carries the Dolby Vision base layer or a single-layer stream
    ZPR_Int32 secondary;         // carries only the enhancement layer
};

struct QEL_Pmt {
    QEL_PsiSection base;
    ZPR_UInt16 pcr_pid;
    ZPR_UInt16 program_info_length;   // recomputed by Serialize
    ZPR_List* descriptors;            // the programme-info loop, owned
    ZPR_List* elementary_streams;     // QEL_PmtEsEntry records, owned, in PMT order
};

// Zeroes the object, fills the operations and creates both lists.
ZPR_Result QEL_Pmt_Init(QEL_Pmt* pmt);
ZPR_Result QEL_Pmt_CheckTableId(ZPR_UInt8 table_id);
// Parses exactly program_info_length bytes of programme-info descriptors, then the ES entries.
// -10004 for a programme-info loop longer than the body, a descriptor crossing its end, or a body
// that does not end on an entry boundary; -120004 for an entry or descriptor past the body.
ZPR_Result QEL_Pmt_ParseBody(QEL_PsiSection* section);
// Rebuilds the raw section (reserved bits as ones, version unchanged) with its CRC_32.
// -10006 when a length field would not fit its 12 bits.
ZPR_Result QEL_Pmt_Serialize(QEL_PsiSection* section);
void QEL_Pmt_Clear(QEL_PsiSection* section);
// Removes every tag-9 descriptor of the programme-info loop; -10012 when there is none.
ZPR_Result QEL_Pmt_RemoveCaDescriptors(QEL_Pmt* pmt);

// In: the bytes left in the ES loop; out: the bytes the entry took (ES_info_length + 5).
ZPR_Result QEL_PmtEsEntry_Parse(const ZPR_UInt8* data, ZPR_Size* size, QEL_PmtEsEntry** entry);
// Writes QEL_PmtEsEntry_GetSize bytes. -10006 when ES_info_length would not fit its 12 bits.
ZPR_Result QEL_PmtEsEntry_Serialize(const QEL_PmtEsEntry* entry, ZPR_UInt8* output);
ZPR_Size QEL_PmtEsEntry_GetSize(const QEL_PmtEsEntry* entry);
void QEL_PmtEsEntry_Destroy(QEL_PmtEsEntry* entry);
void QEL_PmtEsEntry_DestroyAttachment(QEL_PmtEsEntryAttachment* attachment);
// The first descriptor of the entry with that tag, or null. For the tags that have a typed kind
// in the ES_info loop (2, 3, 5, 0xB0) only typed descriptors are returned, so the result can be
// read as QEL_VideoStreamDescriptor, QEL_AudioStreamDescriptor, QEL_RegistrationDescriptor or
// QEL_DolbyVisionDescriptor.
QEL_Descriptor* QEL_PmtEsEntry_FindDescriptor(const QEL_PmtEsEntry* entry, ZPR_UInt8 tag);
