#pragma once
// The private section (table_id 0x80 even / 0x81 odd) that carries one key stream message on the
// KSM PID. Short form without CRC: 3-byte header, then the KSM bytes exactly.

#include "QelIec62455.h"
#include "QelPsiSection.h"

inline constexpr ZPR_UInt8 QEL_TABLE_ID_KSM_EVEN = 0x80;
inline constexpr ZPR_UInt8 QEL_TABLE_ID_KSM_ODD = 0x81;

// Largest KSM one section can carry: a private section's section_length is at most 4093.
inline constexpr ZPR_Size QEL_KSM_SECTION_MAX_KSM_SIZE = 4093;

struct QEL_KsmTable {
    QEL_PsiSection base;
    QEL_Mpeg2TsCryptKSM* ksm;  // owned; set by the caller before Serialize, by ParseBody on receipt
};

// Zeroes the object and fills the section operations. The caller then sets the table_id
// (base.header.table_id) and the KSM.
ZPR_Result QEL_KsmTable_Init(QEL_KsmTable* table);
// 0 for 0x80 and 0x81, else -120005.
ZPR_Result QEL_KsmTable_CheckTableId(ZPR_UInt8 table_id);
// Serializes the held KSM (recomputing its MACs) and builds the raw section bytes. -120005 for a
// table_id other than 0x80/0x81 and -10011 for a KSM larger than one section holds, both before
// the stored section bytes are touched.
ZPR_Result QEL_KsmTable_Serialize(QEL_PsiSection* section);
// Parses the gathered body (section_length bytes) into a new held KSM whose source_data points
// into the section's raw bytes.
ZPR_Result QEL_KsmTable_ParseBody(QEL_PsiSection* section);
// Destroys the held KSM.
void QEL_KsmTable_Clear(QEL_PsiSection* section);
