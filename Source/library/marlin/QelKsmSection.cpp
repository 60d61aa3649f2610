/*
 * Implements the KSM private section on top of the generic PSI section: Init installs four
 * operations in the base, Serialize turns the held KSM into the section body and ParseBody turns a
 * received body back into a held KSM. The table holds at most one KSM; ParseBody and Clear free
 * the previous one through its Destroy slot. Serialize needs Init first, then a table_id and a KSM
 * set by the caller.
 */
#include "QelKsmSection.h"

#include <cstring>
#include <memory>

namespace {

// Lets a unique_ptr free the serialized KSM buffer on every return path of Serialize.
struct DataBufferDeleter {
    void operator()(ZPR_DataBuffer* buffer) const { ZPR_DataBuffer_Destroy(buffer); }
};
using DataBufferPtr = std::unique_ptr<ZPR_DataBuffer, DataBufferDeleter>;

// The cast reaches the ksm member only because QEL_KsmTable starts with its base section, so the
// section must really be a QEL_KsmTable.
QEL_KsmTable* AsKsmTable(QEL_PsiSection* section) { return reinterpret_cast<QEL_KsmTable*>(section); }

// Receivers of DVB-CSA (index 0) and index 5 messages expect private_indicator 0.
ZPR_UInt8 PrivateIndicator(const QEL_Mpeg2TsCryptKSM* ksm) {
    // The content key index is the high nibble of the protection byte; for example protection 0xF9
    // gives index 15 and so private_indicator 1.
    const ZPR_UInt8 content_key_index = ksm->protection >> 4;
    return (content_key_index == 0 || content_key_index == 5) ? 0 : 1;
}

}  // namespace

ZPR_Result QEL_KsmTable_Init(QEL_KsmTable* table) {
    if (table == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    std::memset(static_cast<void*>(table), 0, sizeof *table);
    table->base.Serialize = QEL_KsmTable_Serialize;
    table->base.CheckTableId = QEL_KsmTable_CheckTableId;
    table->base.ParseBody = QEL_KsmTable_ParseBody;
    table->base.Clear = QEL_KsmTable_Clear;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_KsmTable_CheckTableId(ZPR_UInt8 table_id) {
    return (table_id == QEL_TABLE_ID_KSM_EVEN || table_id == QEL_TABLE_ID_KSM_ODD) ? ZPR_SUCCESS
                                                                                   : QEL_ERROR_PSI_WRONG_TABLE;
}

ZPR_Result QEL_KsmTable_Serialize(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_KsmTable* table = AsKsmTable(section);
    ZPR_CHECK(QEL_KsmTable_CheckTableId(section->header.table_id));
    if (table->ksm == nullptr) return ZPR_ERROR_INVALID_STATE;

    ZPR_DataBuffer* serialized = nullptr;
    const ZPR_Result result = QEL_Mpeg2TsCryptKSM_Serialize(table->ksm, &serialized);
    // Wrapped before the result is checked because Serialize may hand out a buffer and still fail,
    // and the caller must destroy it either way.
    DataBufferPtr ksm_bytes(serialized);
    ZPR_CHECK(result);
    const ZPR_Size size = ZPR_DataBuffer_GetDataSize(ksm_bytes.get());
    // section_length is 12 bits; a larger KSM would wrap it and corrupt the stream.
    if (size > QEL_KSM_SECTION_MAX_KSM_SIZE) return ZPR_ERROR_NOT_ENOUGH_SPACE;

    section->header.section_syntax_indicator = 0;
    section->header.private_indicator = PrivateIndicator(table->ksm);
    ZPR_CHECK(QEL_PsiSection_PrepareRaw(section, size));
    std::memcpy(section->body, ZPR_DataBuffer_GetData(ksm_bytes.get()), size);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_KsmTable_ParseBody(QEL_PsiSection* section) {
    if (section == nullptr || section->body == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_KsmTable* table = AsKsmTable(section);
    // The body ends before the CRC_32 when the section has the long form.
    const ZPR_Int32 body_size = QEL_PsiSection_GetBodySize(section);
    if (body_size < 0) return QEL_ERROR_INVALID_SIZE;
    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    ZPR_CHECK(QEL_KSM_CreateFromBuffer(section->body, static_cast<ZPR_Size>(body_size), &ksm));
    // The old KSM is destroyed only after the new one has parsed, so a failed parse leaves the
    // held KSM as it was.
    if (table->ksm != nullptr) table->ksm->base.Destroy(table->ksm);
    table->ksm = ksm;
    return ZPR_SUCCESS;
}

void QEL_KsmTable_Clear(QEL_PsiSection* section) {
    if (section == nullptr) return;
    QEL_KsmTable* table = AsKsmTable(section);
    if (table->ksm != nullptr) table->ksm->base.Destroy(table->ksm);
    table->ksm = nullptr;
}
