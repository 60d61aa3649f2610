/*
 * Parses the body of programme association table sections into a list of program_number/PID
 * records and looks up PMT PIDs in that list. Init zeroes the record, hooks the table-id check,
 * body parser and clear operation into its base section and creates the list. ParseBody appends to
 * that list, so several sections of one table add up in one record. Clear frees every record and
 * the list and zeroes the object, so Init must run again before the next parse. Both lookups walk
 * the list in section order and take the first match.
 */
#include "QelPat.h"

#include <new>

#include "QelBitStream.h"

namespace {

// Valid because base is the first member of QEL_Pat; only sections set up by QEL_Pat_Init may come
// through here.
QEL_Pat* AsPat(QEL_PsiSection* section) { return reinterpret_cast<QEL_Pat*>(section); }

}  // namespace

ZPR_Result QEL_Pat_Init(QEL_Pat* pat) {
    if (pat == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *pat = QEL_Pat{};
    pat->base.CheckTableId = QEL_Pat_CheckTableId;
    pat->base.ParseBody = QEL_Pat_ParseBody;
    pat->base.Clear = QEL_Pat_Clear;
    return ZPR_List_Create(&pat->programmes);
}

ZPR_Result QEL_Pat_CheckTableId(ZPR_UInt8 table_id) {
    return table_id == QEL_TABLE_ID_PAT ? ZPR_SUCCESS : QEL_ERROR_PSI_WRONG_TABLE;
}

ZPR_Result QEL_Pat_ParseBody(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_Pat* pat = AsPat(section);
    // Null after Clear or without Init, so parsing then fails instead of allocating entries with
    // nowhere to store them.
    if (pat->programmes == nullptr) return ZPR_ERROR_INVALID_STATE;
    const ZPR_Int32 body_size = QEL_PsiSection_GetBodySize(section);
    if (body_size < 0) return ZPR_ERROR_OUT_OF_RANGE;
    QEL_BitReader reader;
    ZPR_CHECK(QEL_BitReader_Init(&reader, section->body, static_cast<ZPR_Size>(body_size)));
    // A body that is not a multiple of 4 bytes gives a last entry whose missing bits read as 0.
    while (QEL_BitReader_GetBitsLeft(&reader) > 0) {
        // Each entry takes 32 bits: a 16-bit program_number, 3 reserved bits and a 13-bit PID. For
        // example, bytes 00 01 E1 00 give program 1 and PID 0x100.
        auto* entry = new (std::nothrow) QEL_PatProgramme{};
        if (entry == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
        entry->program_number = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 16));
        QEL_BitReader_SkipBits(&reader, 3);
        entry->pid = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 13));
        const ZPR_Result result = ZPR_List_AddData(pat->programmes, entry);
        // Only the failing entry is freed here; entries added before it stay in the list and are
        // freed by Clear.
        if (result != ZPR_SUCCESS) {
            delete entry;
            return result;
        }
    }
    return ZPR_SUCCESS;
}

void QEL_Pat_Clear(QEL_PsiSection* section) {
    if (section == nullptr) return;
    QEL_Pat* pat = AsPat(section);
    if (pat->programmes != nullptr) {
        for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pat->programmes); item != nullptr;
             item = ZPR_ListItem_GetNext(item)) {
            // Records were made with new in ParseBody, so they are deleted one by one before the
            // list itself goes.
            delete static_cast<QEL_PatProgramme*>(ZPR_ListItem_GetData(item));
        }
        ZPR_List_Destroy(pat->programmes);
    }
    *pat = QEL_Pat{};
}

ZPR_Result QEL_Pat_GetFirstPmtPid(const QEL_Pat* pat, ZPR_UInt16* pid) {
    if (pat == nullptr || pid == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *pid = 0;
    if (pat->programmes == nullptr) return ZPR_ERROR_NO_SUCH_ITEM;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pat->programmes); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        const auto* entry = static_cast<const QEL_PatProgramme*>(ZPR_ListItem_GetData(item));
        // Entry 0 carries the network PID, not a PMT PID, so it is passed over.
        if (entry->program_number != 0) {
            *pid = entry->pid;
            return ZPR_SUCCESS;
        }
    }
    return ZPR_ERROR_NO_SUCH_ITEM;
}

ZPR_Result QEL_Pat_GetPmtPidForProgram(const QEL_Pat* pat, ZPR_UInt32 program_number, ZPR_UInt16* pid) {
    // Only the low 16 bits are compared: 0x10001 looks up programme 1, and 0x10000 becomes 0 and
    // is rejected as invalid.
    const ZPR_UInt16 wanted = static_cast<ZPR_UInt16>(program_number & 0xFFFF);
    if (pat == nullptr || pid == nullptr || wanted == 0) {
        if (pid != nullptr) *pid = 0;
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    *pid = 0;
    if (pat->programmes == nullptr) return ZPR_ERROR_NO_SUCH_ITEM;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pat->programmes); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        const auto* entry = static_cast<const QEL_PatProgramme*>(ZPR_ListItem_GetData(item));
        if (entry->program_number == wanted) {
            *pid = entry->pid;
            return ZPR_SUCCESS;
        }
    }
    return ZPR_ERROR_NO_SUCH_ITEM;
}
