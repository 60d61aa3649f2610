/*
 * Turns a KSM's content id extension and a caller-given middle part into a Marlin content id
 * string, and splits such a string back apart. Build takes the service record's extension and the
 * letter 'S' when a service is present, else the programme's extension and 'P'. It writes each
 * extension byte as two hex digits. Parse checks the prefix and the digit count after the last
 * '@'. It then checks that the digits decode and re-encode to the same text, and checks the
 * letter, before it takes the middle part.
 */
#include "QelContentId.h"

#include <cstring>

#include "ZprByteOrder.h"

namespace {

// sizeof counts the array's terminating NUL, hence the minus one.
constexpr ZPR_Size kPrefixLength = sizeof(QEL_MARLIN_CONTENT_ID_PREFIX) - 1;
constexpr ZPR_Size kExtensionDigits = 2 * QEL_KSM_CID_EXTENSION_SIZE;
// Prefix, the P/S letter, '@' and the extension digits.
constexpr ZPR_Size kFixedLength = kPrefixLength + 1 + 1 + kExtensionDigits;

}  // namespace

ZPR_Result QEL_MarlinContentId_Build(const char* middle, const QEL_Mpeg2TsCryptKSM* ksm, ZPR_String* content_id) {
    if (middle == nullptr || ksm == nullptr || content_id == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const ZPR_UInt8* extension = nullptr;
    const char* letter = nullptr;
    if (ksm->base.service != nullptr) {
        letter = "S";
        extension = ksm->base.service->cid_extension;
    } else if (ksm->base.programme != nullptr) {
        letter = "P";
        extension = ksm->base.programme->cid_extension;
    } else {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    char digits[kExtensionDigits + 1];
    for (ZPR_Size i = 0; i < QEL_KSM_CID_EXTENSION_SIZE; ++i) ZPR_ByteToHex(extension[i], digits + 2 * i, 0);
    digits[kExtensionDigits] = '\0';

    ZPR_CHECK(ZPR_String_Assign(content_id, QEL_MARLIN_CONTENT_ID_PREFIX));
    ZPR_CHECK(ZPR_String_Append(content_id, letter));
    ZPR_CHECK(ZPR_String_Append(content_id, middle));
    ZPR_CHECK(ZPR_String_Append(content_id, "@"));
    ZPR_CHECK(ZPR_String_Append(content_id, digits));
    return ZPR_SUCCESS;
}

ZPR_Result QEL_MarlinContentId_Parse(const ZPR_String* content_id, ZPR_String* middle, ZPR_UInt8* cid_extension,
                                     ZPR_Int32* is_service) {
    if (content_id == nullptr || middle == nullptr || cid_extension == nullptr || is_service == nullptr) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    const char* text = ZPR_String_GetText(content_id);
    const ZPR_Size length = ZPR_String_GetLength(content_id);
    // The last '@' is used, so the middle part may itself contain '@'.
    const ZPR_Int32 at = ZPR_String_ReverseFindChar(content_id, '@');
    if (!ZPR_String_StartsWith(content_id, QEL_MARLIN_CONTENT_ID_PREFIX) || at < 0 ||
        length - static_cast<ZPR_Size>(at) - 1 != kExtensionDigits) {
        return QEL_ERROR_INVALID_CONTENT_ID;
    }

    // Decoded before the letter is checked; re-encoding refuses upper-case digits.
    const char* digits = text + at + 1;
    for (ZPR_Size i = 0; i < QEL_KSM_CID_EXTENSION_SIZE; ++i) {
        ZPR_CHECK(ZPR_HexToByte(digits + 2 * i, &cid_extension[i]));
    }
    // Re-encodes with the same call Build uses and compares the text, so only digits Build could
    // have written pass.
    for (ZPR_Size i = 0; i < QEL_KSM_CID_EXTENSION_SIZE; ++i) {
        char again[2];
        ZPR_ByteToHex(cid_extension[i], again, 0);
        if (std::memcmp(again, digits + 2 * i, 2) != 0) return QEL_ERROR_INVALID_CONTENT_ID;
    }

    const char letter = text[kPrefixLength];
    if (letter == 'P') {
        *is_service = 0;
    } else if (letter == 'S') {
        *is_service = 1;
    } else {
        return QEL_ERROR_INVALID_CONTENT_ID;
    }

    const ZPR_Size middle_start = kPrefixLength + 1;
    // This cannot wrap. The prefix holds no '@', and the letter check has passed, so the '@' lies
    // past the letter.
    const ZPR_Size middle_length = static_cast<ZPR_Size>(at) - middle_start;
    if (middle_length + kFixedLength != length) return QEL_ERROR_INVALID_CONTENT_ID;
    ZPR_CHECK(ZPR_String_AssignN(middle, text + middle_start, middle_length));
    return ZPR_SUCCESS;
}
