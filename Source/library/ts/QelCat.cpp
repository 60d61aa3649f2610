/*
 * Implements the CAT as a PSI section whose body is a single descriptor loop. Init points the
 * section's Serialize, CheckTableId, ParseBody and Clear at these functions, which is how generic
 * section code reaches the CAT; ParseBody fills the descriptor list, and Serialize rebuilds the
 * raw section from it. Clear frees the list and zeroes the whole object, operations included, so
 * Init must run again before reuse.
 */
#include "QelCat.h"

namespace {

// Holds because base is the first member of QEL_Cat; each section passed here must be a QEL_Cat's
// base.
QEL_Cat* AsCat(QEL_PsiSection* section) { return reinterpret_cast<QEL_Cat*>(section); }

}  // namespace

ZPR_Result QEL_Cat_Init(QEL_Cat* cat) {
    if (cat == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *cat = QEL_Cat{};
    ZPR_CHECK(ZPR_List_Create(&cat->descriptors));
    cat->base.Serialize = QEL_Cat_Serialize;
    cat->base.CheckTableId = QEL_Cat_CheckTableId;
    cat->base.ParseBody = QEL_Cat_ParseBody;
    cat->base.Clear = QEL_Cat_Clear;
    // Receivers ignore a CAT whose current_next_indicator is 0.
    cat->base.header.section_syntax_indicator = 1;
    cat->base.header.extension = QEL_CAT_DEFAULT_EXTENSION;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_Cat_CheckTableId(ZPR_UInt8 table_id) {
    return table_id == QEL_TABLE_ID_CAT ? ZPR_SUCCESS : QEL_ERROR_PSI_WRONG_TABLE;
}

ZPR_Result QEL_Cat_ParseBody(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_Cat* cat = AsCat(section);
    // A null list means Init has not run or Clear has run since.
    if (cat->descriptors == nullptr) return ZPR_ERROR_INVALID_STATE;
    const ZPR_Int32 body_size = QEL_PsiSection_GetBodySize(section);
    if (body_size < 0) return ZPR_ERROR_OUT_OF_RANGE;
    const auto size = static_cast<ZPR_Size>(body_size);
    // The body size serves as both the loop size and the bytes available, so a descriptor running
    // past the body fails its own size check.
    return QEL_DescriptorList_Parse(section->body, size, size, QEL_DESCRIPTOR_CONTEXT_CAT, cat->descriptors);
}

ZPR_Result QEL_Cat_Serialize(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_Cat* cat = AsCat(section);
    const ZPR_Size size = QEL_DescriptorList_GetSize(cat->descriptors);
    section->header.table_id = QEL_TABLE_ID_CAT;
    section->header.section_syntax_indicator = 1;
    // The body size comes from the descriptor list so the section can be sized first; SealRaw runs
    // last, once the body is written.
    ZPR_CHECK(QEL_PsiSection_PrepareRaw(section, size));
    ZPR_CHECK(QEL_DescriptorList_Serialize(cat->descriptors, section->body));
    return QEL_PsiSection_SealRaw(section);
}

void QEL_Cat_Clear(QEL_PsiSection* section) {
    if (section == nullptr) return;
    QEL_Cat* cat = AsCat(section);
    QEL_DescriptorList_Destroy(cat->descriptors);
    *cat = QEL_Cat{};
}
