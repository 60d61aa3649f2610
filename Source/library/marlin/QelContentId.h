#pragma once
// Marlin content ids: "cid:marlin#", 'P' (programme) or 'S' (service), the middle part, '@' and
// the 4-byte content id extension as 8 lower-case hexadecimal digits.

#include "QelIec62455.h"
#include "ZprString.h"

inline constexpr char QEL_MARLIN_CONTENT_ID_PREFIX[] = "cid:marlin#";

// Builds the content id of a KSM: the service's extension and 'S' when it has a service record,
// else the programme's and 'P'; -10003 with neither or for null arguments.
ZPR_Result QEL_MarlinContentId_Build(const char* middle, const QEL_Mpeg2TsCryptKSM* ksm, ZPR_String* content_id);

// Splits a content id. cid_extension is the caller's 4-byte array; is_service is 0 for 'P' and 1
// for 'S'. -120017 for a malformed id (upper-case digits included), -10008 for a non-hexadecimal
// digit. The outputs are not meaningful after a failure.
ZPR_Result QEL_MarlinContentId_Parse(const ZPR_String* content_id, ZPR_String* middle, ZPR_UInt8* cid_extension,
                                     ZPR_Int32* is_service);
