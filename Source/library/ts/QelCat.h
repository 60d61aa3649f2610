#pragma once
// Conditional access table (table_id 0x01 on PID 1): one list of descriptors, tag 9 parsed as CA
// descriptors.

#include "QelDescriptors.h"
#include "QelPsiSection.h"
#include "ZprList.h"

inline constexpr ZPR_UInt8 QEL_TABLE_ID_CAT = 0x01;

// Extension bytes of a CAT made here: reserved bits set, version 0, current_next_indicator 1.
inline constexpr ZPR_UInt32 QEL_CAT_DEFAULT_EXTENSION = 0xFFFFC1;

struct QEL_Cat {
    QEL_PsiSection base;
    ZPR_List* descriptors;   // owned, in section order
};

// Zeroes the object, fills the operations, creates the list and sets section_syntax_indicator 1
// and the extension to QEL_CAT_DEFAULT_EXTENSION.
ZPR_Result QEL_Cat_Init(QEL_Cat* cat);
ZPR_Result QEL_Cat_CheckTableId(ZPR_UInt8 table_id);
// -10004 for a body that does not end on a descriptor boundary, -120004 for a descriptor past it.
ZPR_Result QEL_Cat_ParseBody(QEL_PsiSection* section);
// Rebuilds the raw section with its CRC_32; -10006 when section_length would not fit.
ZPR_Result QEL_Cat_Serialize(QEL_PsiSection* section);
void QEL_Cat_Clear(QEL_PsiSection* section);
