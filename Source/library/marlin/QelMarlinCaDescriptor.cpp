/*
 * Builds and reads the Marlin CA descriptor: Create lays out the private-data TLVs in a fixed
 * buffer and passes them to QEL_CaDescriptor_Create, ParsePrivateData walks them back with
 * QEL_Descriptor_Parse, and the Find functions return the first matching descriptor of a
 * descriptor list, a PMT or a CAT. Each parsed TLV is freed as the walk moves on; only the middle
 * part string and the output integers remain.
 */
#include "QelMarlinCaDescriptor.h"

#include <cstring>
#include <memory>
#include <array>

namespace {

// Frees each parsed TLV at the end of its loop turn or on an early return.
struct DescriptorDeleter {
    void operator()(QEL_Descriptor* descriptor) const { QEL_Descriptor_Destroy(descriptor); }
};
using DescriptorPtr = std::unique_ptr<QEL_Descriptor, DescriptorDeleter>;

bool IsMarlinCaDescriptor(const QEL_Descriptor* descriptor) {
    // Short-circuiting means ca_system_id is read through the cast only when the tag is the CA tag
    // and raw is 0.
    return descriptor != nullptr && descriptor->tag == QEL_DESCRIPTOR_TAG_CA && descriptor->raw == 0 &&
           reinterpret_cast<const QEL_CaDescriptor*>(descriptor)->ca_system_id == QEL_MARLIN_CA_SYSTEM_ID;
}

// Walks the TLVs; on failure the caller clears the middle part.
ZPR_Result WalkPrivateData(const ZPR_UInt8* data, ZPR_Size size, ZPR_String* middle, ZPR_Int32* protection,
                           ZPR_Int32* kdf_id) {
    ZPR_Size offset = 0;
    while (offset < size) {
        // used goes in as the bytes left and comes back as the bytes this TLV took, which then
        // advances offset.
        ZPR_Size used = size - offset;
        QEL_Descriptor* parsed = nullptr;
        ZPR_CHECK(QEL_Descriptor_Parse(data + offset, &used, QEL_DESCRIPTOR_CONTEXT_CA_PRIVATE_DATA, 1, &parsed));
        DescriptorPtr tlv(parsed);
        const ZPR_UInt8* value = reinterpret_cast<const QEL_RawDescriptor*>(parsed)->payload;
        if (tlv->tag == QEL_MARLIN_CA_TLV_CONTENT_ID) {
            // A repeated content id TLV replaces the middle part taken from an earlier one.
            ZPR_CHECK(ZPR_String_AssignN(middle, reinterpret_cast<const char*>(value), tlv->length));
        } else if (tlv->tag == QEL_MARLIN_CA_TLV_KDF) {
            // Only a one-byte KDF TLV holding 0 or 1 is accepted, and its presence alone marks the
            // protection as BBTS 2.0; any other tag, such as the single key layer marker, is
            // skipped.
            if (tlv->length != 1) return ZPR_ERROR_INVALID_FORMAT;
            if (value[0] != QEL_KDF_NONE && value[0] != QEL_KDF_TRUNCATED_SHA1) return ZPR_ERROR_INVALID_FORMAT;
            *protection = QEL_TRAFFIC_PROTECTION_BBTS_2_0;
            if (kdf_id != nullptr) *kdf_id = value[0];
        }
        offset += used;
    }
    return ZPR_SUCCESS;
}

}  // namespace

ZPR_Result QEL_MarlinCaDescriptor_Create(ZPR_UInt16 ca_pid, const char* middle, ZPR_Int32 single_key_layer,
                                         ZPR_Int32 protection, QEL_Descriptor** descriptor) {
    if (descriptor == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *descriptor = nullptr;
    // A null middle counts as empty.
    const ZPR_Size middle_length = middle != nullptr ? static_cast<ZPR_Size>(std::strlen(middle)) : 0;
    if (protection == QEL_TRAFFIC_PROTECTION_DVB_CSA) {
        if (middle_length == 0 || single_key_layer != 0) return ZPR_ERROR_INVALID_PARAMETERS;
    } else if (protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    // A middle part longer than one TLV holds would also make the private data too long.
    if (middle_length > 255) return ZPR_ERROR_INVALID_PARAMETERS;

    // TLVs in order: content id (1), single key layer (2), key derivation (3).
    std::array<ZPR_UInt8, 2 + 255 + 2 + 3> data{};
    ZPR_Size size = 0;
    auto put = [&](ZPR_UInt8 byte) { data[size++] = byte; };
    if (middle_length != 0) {
        put(QEL_MARLIN_CA_TLV_CONTENT_ID);
        put(static_cast<ZPR_UInt8>(middle_length));
        for (ZPR_Size i = 0; i < middle_length; ++i) put(static_cast<ZPR_UInt8>(middle[i]));
    }
    if (single_key_layer != 0) {
        put(QEL_MARLIN_CA_TLV_SINGLE_KEY_LAYER);
        put(0);
    }
    // BBTS 2.0 always writes KDF id 1; DVB-CSA writes no KDF TLV, which the parser reads back as
    // protection 4. Example: middle "ab", no marker, protection 3 gives 01 02 'a' 'b' 03 01 01,
    // seven bytes.
    if (protection == QEL_TRAFFIC_PROTECTION_BBTS_2_0) {
        put(QEL_MARLIN_CA_TLV_KDF);
        put(1);
        put(static_cast<ZPR_UInt8>(QEL_KDF_TRUNCATED_SHA1));
    }
    return QEL_CaDescriptor_Create(QEL_MARLIN_CA_SYSTEM_ID, ca_pid, size == 0 ? nullptr : data.data(), size,
                                   descriptor);
}

ZPR_Result QEL_MarlinCaDescriptor_ParsePrivateData(const QEL_Descriptor* descriptor, ZPR_String* middle,
                                                   ZPR_Int32* protection, ZPR_Int32* kdf_id) {
    if (descriptor == nullptr || middle == nullptr || protection == nullptr || !IsMarlinCaDescriptor(descriptor)) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    const auto* ca = reinterpret_cast<const QEL_CaDescriptor*>(descriptor);
    // Fewer than two bytes cannot hold even one TLV header.
    if (ca->private_data == nullptr || ca->private_data_size < 2) return ZPR_ERROR_NO_SUCH_ITEM;

    // The outputs are reset first, so after a walk without a KDF TLV protection is still 0 and
    // kdf_id 0.
    ZPR_String_Destruct(middle);
    *protection = 0;
    if (kdf_id != nullptr) *kdf_id = 0;
    const ZPR_Result result = WalkPrivateData(ca->private_data, ca->private_data_size, middle, protection, kdf_id);
    // The middle part is cleared on failure so that no partial content id is returned.
    if (result != ZPR_SUCCESS) {
        ZPR_String_Destruct(middle);
        return result;
    }
    if (ZPR_String_GetLength(middle) == 0) return ZPR_ERROR_NO_SUCH_ITEM;
    // A protection still 0 here means no KDF TLV was seen, which is read as DVB-CSA.
    if (*protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) *protection = QEL_TRAFFIC_PROTECTION_DVB_CSA;
    return ZPR_SUCCESS;
}

QEL_Descriptor* QEL_DescriptorList_FindMarlinCaDescriptor(const ZPR_List* list) {
    if (list == nullptr) return nullptr;
    // Returns the first match, so later Marlin descriptors in the list are never seen; null items
    // fail IsMarlinCaDescriptor and are passed over.
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(list); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        auto* descriptor = static_cast<QEL_Descriptor*>(ZPR_ListItem_GetData(item));
        if (IsMarlinCaDescriptor(descriptor)) return descriptor;
    }
    return nullptr;
}

QEL_Descriptor* QEL_Pmt_FindMarlinCaDescriptor(const QEL_Pmt* pmt) {
    return pmt != nullptr ? QEL_DescriptorList_FindMarlinCaDescriptor(pmt->descriptors) : nullptr;
}

QEL_Descriptor* QEL_Cat_FindMarlinCaDescriptor(const QEL_Cat* cat) {
    return cat != nullptr ? QEL_DescriptorList_FindMarlinCaDescriptor(cat->descriptors) : nullptr;
}
