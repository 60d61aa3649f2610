/*
 * Implements the section operations of the rights-URL table. Init installs them into the base
 * QEL_PsiSection, so generic section code reaches this table through function pointers. ParseBody
 * walks the gathered body's TLVs with BodyCursor into three owned strings; Serialize writes the
 * non-empty ones back in the fixed order issuer, silent rights, preview.
 */
#include "QelRightsUrlTable.h"

#include <cstring>

namespace {

// Holds because `base` is the first member of QEL_RightsUrlTable and the section handed in is a
// table's base.
QEL_RightsUrlTable* AsRightsUrlTable(QEL_PsiSection* section) {
    return reinterpret_cast<QEL_RightsUrlTable*>(section);
}

void ClearUrls(QEL_RightsUrlTable* table) {
    ZPR_String_Destruct(&table->rights_issuer_url);
    ZPR_String_Destruct(&table->silent_rights_url);
    ZPR_String_Destruct(&table->preview_rights_url);
}

// Reads the body with the results a memory stream would give: -10500 past its end.
class BodyCursor {
public:
    BodyCursor(const ZPR_UInt8* data, ZPR_Size size) : data_(data), size_(size) {}
    ZPR_Size Remaining() const { return size_ - position_; }
    ZPR_Result ReadByte(ZPR_UInt8* out) {
        if (Remaining() < 1) return ZPR_ERROR_END_OF_STREAM;
        *out = data_[position_++];
        return ZPR_SUCCESS;
    }
    // A short read moves the position to the end, so Remaining() is 0 afterwards.
    ZPR_Result Take(ZPR_Size count, const ZPR_UInt8** out) {
        if (count > Remaining()) {
            position_ = size_;
            return ZPR_ERROR_END_OF_STREAM;
        }
        *out = data_ + position_;
        position_ += count;
        return ZPR_SUCCESS;
    }

private:
    const ZPR_UInt8* data_;
    ZPR_Size size_;
    ZPR_Size position_ = 0;
};

ZPR_Result ParseTlvs(QEL_RightsUrlTable* table, BodyCursor& cursor) {
    // One or two bytes after the last TLV are ignored.
    while (cursor.Remaining() > 2) {
        ZPR_UInt8 tag = 0;
        ZPR_UInt8 length = 0;
        ZPR_CHECK(cursor.ReadByte(&tag));
        ZPR_CHECK(cursor.ReadByte(&length));
        ZPR_Size value_length = length;
        // The silent rights TLV counts its prefix byte in `length`. For example, length 10 holds
        // the prefix and 9 URL bytes.
        if (tag == QEL_RIGHTS_URL_TLV_SILENT_RIGHTS) {
            // Without room for its prefix byte the TLV would swallow whatever follows it.
            if (length == 0) return QEL_ERROR_INVALID_SIZE;
            ZPR_UInt8 prefix = 0;
            ZPR_CHECK(cursor.ReadByte(&prefix));
            // Only prefixes 0 and 1 are accepted; the prefix is then dropped and not stored.
            if (prefix > 1) return QEL_ERROR_UNSUPPORTED_VALUE;
            value_length = length - 1;
        }
        const ZPR_UInt8* value = nullptr;
        // The value is consumed before the tag is checked, so unknown tags are skipped whole.
        ZPR_CHECK(cursor.Take(value_length, &value));
        const char* text = reinterpret_cast<const char*>(value);
        switch (tag) {
            case QEL_RIGHTS_URL_TLV_RIGHTS_ISSUER:
                ZPR_CHECK(ZPR_String_AssignN(&table->rights_issuer_url, text, value_length));
                break;
            case QEL_RIGHTS_URL_TLV_SILENT_RIGHTS:
                ZPR_CHECK(ZPR_String_AssignN(&table->silent_rights_url, text, value_length));
                break;
            case QEL_RIGHTS_URL_TLV_PREVIEW_RIGHTS:
                ZPR_CHECK(ZPR_String_AssignN(&table->preview_rights_url, text, value_length));
                break;
            default:
                break;
        }
    }
    return ZPR_SUCCESS;
}

}  // namespace

ZPR_Result QEL_RightsUrlTable_Init(QEL_RightsUrlTable* table) {
    if (table == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Zeroes the base section and all three strings before the operations are installed; the URLs
    // start absent.
    std::memset(static_cast<void*>(table), 0, sizeof *table);
    table->base.Serialize = QEL_RightsUrlTable_Serialize;
    table->base.CheckTableId = QEL_RightsUrlTable_CheckTableId;
    table->base.ParseBody = QEL_RightsUrlTable_ParseBody;
    table->base.Clear = QEL_RightsUrlTable_Clear;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_RightsUrlTable_CheckTableId(ZPR_UInt8 table_id) {
    return table_id == QEL_TABLE_ID_RIGHTS_URLS ? ZPR_SUCCESS : QEL_ERROR_PSI_WRONG_TABLE;
}

ZPR_Result QEL_RightsUrlTable_CheckLengths(const QEL_RightsUrlTable* table) {
    if (table == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Bounds each length so that the length byte Serialize writes, plus the prefix for silent
    // rights, cannot wrap.
    if (ZPR_String_GetLength(&table->rights_issuer_url) > QEL_RIGHTS_URL_MAX_LENGTH ||
        ZPR_String_GetLength(&table->silent_rights_url) > QEL_SILENT_RIGHTS_URL_MAX_LENGTH ||
        ZPR_String_GetLength(&table->preview_rights_url) > QEL_RIGHTS_URL_MAX_LENGTH) {
        return ZPR_ERROR_NOT_ENOUGH_SPACE;
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_RightsUrlTable_Serialize(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_RightsUrlTable* table = AsRightsUrlTable(section);
    ZPR_CHECK(QEL_RightsUrlTable_CheckLengths(table));

    const ZPR_Size issuer = ZPR_String_GetLength(&table->rights_issuer_url);
    const ZPR_Size silent = ZPR_String_GetLength(&table->silent_rights_url);
    const ZPR_Size preview = ZPR_String_GetLength(&table->preview_rights_url);
    // Each present URL costs a tag byte and a length byte, plus the prefix byte for silent rights;
    // empty URLs are left out. For example, issuer 20, silent empty and preview 5 give 22 + 0 + 7
    // = 29.
    const ZPR_Size body_size = (issuer != 0 ? 2 + issuer : 0) + (silent != 0 ? 3 + silent : 0) +
                               (preview != 0 ? 2 + preview : 0);

    section->header.table_id = QEL_TABLE_ID_RIGHTS_URLS;
    // Short-form private section; no section syntax is written.
    section->header.section_syntax_indicator = 0;
    section->header.private_indicator = 1;
    ZPR_CHECK(QEL_PsiSection_PrepareRaw(section, body_size));

    ZPR_UInt8* out = section->body;
    // Writes exactly the bytes counted in body_size, in the same order and with the same per-TLV
    // overhead.
    auto put_tlv = [&out](ZPR_UInt8 tag, const ZPR_String* url, ZPR_Size length, bool prefixed) {
        if (length == 0) return;
        *out++ = tag;
        *out++ = static_cast<ZPR_UInt8>(length + (prefixed ? 1 : 0));
        if (prefixed) *out++ = 0;
        std::memcpy(out, ZPR_String_GetText(url), length);
        out += length;
    };
    put_tlv(QEL_RIGHTS_URL_TLV_RIGHTS_ISSUER, &table->rights_issuer_url, issuer, false);
    put_tlv(QEL_RIGHTS_URL_TLV_SILENT_RIGHTS, &table->silent_rights_url, silent, true);
    put_tlv(QEL_RIGHTS_URL_TLV_PREVIEW_RIGHTS, &table->preview_rights_url, preview, false);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_RightsUrlTable_ParseBody(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_RightsUrlTable* table = AsRightsUrlTable(section);
    // The body ends before the CRC_32 when the section has the long form.
    const ZPR_Int32 body_size = QEL_PsiSection_GetBodySize(section);
    // A negative size is rejected before the cursor is built.
    if (body_size < 0) return QEL_ERROR_INVALID_SIZE;
    // A null body is read as empty, which yields no URLs and success.
    BodyCursor cursor(section->body, section->body != nullptr ? static_cast<ZPR_Size>(body_size) : 0);
    const ZPR_Result result = ParseTlvs(table, cursor);
    // Clears on any failure, so a table never keeps URLs from a body that failed partway.
    if (result != ZPR_SUCCESS) ClearUrls(table);
    return result;
}

void QEL_RightsUrlTable_Clear(QEL_PsiSection* section) {
    if (section != nullptr) ClearUrls(AsRightsUrlTable(section));
}

int QEL_RightsUrlTable_IsEmpty(const QEL_RightsUrlTable* table) {
    // Null reads as empty.
    if (table == nullptr) return 1;
    return ZPR_String_GetLength(&table->rights_issuer_url) == 0 &&
                   ZPR_String_GetLength(&table->silent_rights_url) == 0 &&
                   ZPR_String_GetLength(&table->preview_rights_url) == 0
               ? 1
               : 0;
}
