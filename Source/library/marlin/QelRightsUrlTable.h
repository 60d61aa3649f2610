#pragma once
// The rights-URL table (table_id 0x82): a private section without CRC that carries up to three
// URLs as TLVs (tag 2 rights issuer, tag 3 silent rights with a one-byte prefix, tag 4 preview).

#include "QelPsiSection.h"
#include "ZprString.h"

inline constexpr ZPR_UInt8 QEL_TABLE_ID_RIGHTS_URLS = 0x82;

inline constexpr ZPR_UInt8 QEL_RIGHTS_URL_TLV_RIGHTS_ISSUER = 2;
inline constexpr ZPR_UInt8 QEL_RIGHTS_URL_TLV_SILENT_RIGHTS = 3;
inline constexpr ZPR_UInt8 QEL_RIGHTS_URL_TLV_PREVIEW_RIGHTS = 4;

// Longest URLs a TLV can hold (the silent rights TLV spends one byte on its prefix).
inline constexpr ZPR_Size QEL_RIGHTS_URL_MAX_LENGTH = 254;
inline constexpr ZPR_Size QEL_SILENT_RIGHTS_URL_MAX_LENGTH = 253;

struct QEL_RightsUrlTable {
    QEL_PsiSection base;
    ZPR_String rights_issuer_url;   // owned, null when absent
    ZPR_String silent_rights_url;   // owned, null when absent
    ZPR_String preview_rights_url;  // owned, null when absent
};

// Zeroes the object and fills the section operations; the caller then assigns the URLs.
ZPR_Result QEL_RightsUrlTable_Init(QEL_RightsUrlTable* table);
// 0 for 0x82, else -120005.
ZPR_Result QEL_RightsUrlTable_CheckTableId(ZPR_UInt8 table_id);
// Builds the raw section bytes. A URL too long for its TLV gives -10011 before anything changes.
ZPR_Result QEL_RightsUrlTable_Serialize(QEL_PsiSection* section);
// Reads the TLVs of the gathered body; on failure all three URLs are freed.
ZPR_Result QEL_RightsUrlTable_ParseBody(QEL_PsiSection* section);
// Frees the three URLs.
void QEL_RightsUrlTable_Clear(QEL_PsiSection* section);
// 1 when all three URLs are absent or empty, else 0.
int QEL_RightsUrlTable_IsEmpty(const QEL_RightsUrlTable* table);
// Checks that every URL fits its TLV: 0, or -10011. Callers that build a table check it at once.
ZPR_Result QEL_RightsUrlTable_CheckLengths(const QEL_RightsUrlTable* table);
