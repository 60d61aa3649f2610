/*
 * Parses, builds, writes and frees MPEG-2 descriptors. QEL_Descriptor_Parse splits off tag and
 * length, picks a typed parser by loop context and tag, and otherwise keeps a raw copy; each
 * record starts with a QEL_Descriptor whose Destroy and SerializeFields pointers are how the
 * generic functions reach its kind. Typed records parsed from input hold a copy of their payload,
 * and each writer puts its fields over the first bytes and copies the rest of that copy back. The
 * list functions parse a loop into a ZPR_List, size it as the sum of length + 2, write it in order
 * and destroy each record.
 */
#include "QelDescriptors.h"

#include <cstring>
#include <new>

#include "QelBitStream.h"
#include "ZprByteOrder.h"

namespace {

// Log statements of this source ("qel.descriptors"); they do nothing in builds without logging.
constexpr int kLogLevelWarning = 500;
#ifdef ZPR_LOGGING_ENABLED
#define DescriptorsLog(level, function, message) ZPR_LOG_STATEMENT("qel.descriptors", level, function, "%s", message)
#else
void DescriptorsLog(int /*level*/, const char* /*function*/, const char* /*message*/) {}
#endif

// Returns a new[] copy the caller owns. Size 0 gives null with failed false, so an empty block is
// not an error; failed is set only when allocation fails.
ZPR_UInt8* CopyBlock(const ZPR_UInt8* data, ZPR_Size size, bool* failed) {
    *failed = false;
    if (size == 0) return nullptr;
    auto* block = new (std::nothrow) ZPR_UInt8[size];
    if (block == nullptr) {
        *failed = true;
        return nullptr;
    }
    std::memcpy(block, data, size);
    return block;
}

// A typed record of kind T holding a copy of the payload it was parsed from.
template <class T>
T* NewParsed(const ZPR_UInt8* payload, ZPR_UInt8 length, void (*destroy)(QEL_Descriptor*),
             ZPR_Result (*serialize)(QEL_Descriptor*, ZPR_UInt8*)) {
    // Value-initialised, so fields a parser does not read, such as an absent dependency_pid, start
    // at 0; the tag is left for QEL_Descriptor_Parse to set.
    auto* record = new (std::nothrow) T{};
    if (record == nullptr) return nullptr;
    bool failed = false;
    record->base.parsed_payload = CopyBlock(payload, length, &failed);
    if (failed) {
        delete record;
        return nullptr;
    }
    record->base.parsed_payload_size = length;
    record->base.length = length;
    record->base.raw = 0;
    record->base.Destroy = destroy;
    record->base.SerializeFields = serialize;
    return record;
}

// Frees the parsed payload, then deletes through the kind's own type; the cast holds because base
// is each record's first member. Kinds with buffers of their own free them before calling this.
template <class T>
void DestroyTyped(QEL_Descriptor* self) {
    if (self == nullptr) return;
    delete[] self->parsed_payload;
    delete reinterpret_cast<T*>(self);
}

// After the typed fields (written up to `written` bytes), the payload bytes as they came.
void CopyKeptTail(const QEL_Descriptor* self, ZPR_UInt8* output, ZPR_Size written) {
    // Records from the Create functions have no parsed payload and write only their fields.
    // Otherwise the copy stops at the smaller of length and the parsed size; example: length 8
    // with 6 bytes written copies payload bytes 6 and 7 back unchanged.
    if (self->parsed_payload == nullptr) return;
    const ZPR_Size end = self->length < self->parsed_payload_size ? self->length : self->parsed_payload_size;
    if (written < end) std::memcpy(output + written, self->parsed_payload + written, end - written);
}

// Copies up to `room` bytes, writing nothing past the descriptor's payload.
ZPR_Size PutBytes(ZPR_UInt8* output, ZPR_Size at, ZPR_Size length, const ZPR_UInt8* data, ZPR_Size count) {
    // Example: length 3, at 1, count 4: 2 bytes are copied and 3 is returned. A null block writes
    // nothing and leaves at as it was.
    if (at >= length || data == nullptr) return at;
    const ZPR_Size n = count < length - at ? count : length - at;
    std::memcpy(output + at, data, n);
    return at + n;
}

}  // namespace

// ---- Raw ----

ZPR_Result QEL_RawDescriptor_Create(QEL_Descriptor** descriptor, const ZPR_UInt8* payload, ZPR_UInt8 tag,
                                    ZPR_UInt8 length) {
    // A null payload is accepted only with length 0, which CopyBlock turns into a null copy.
    if (descriptor == nullptr || (payload == nullptr && length > 0)) return ZPR_ERROR_INVALID_PARAMETERS;
    *descriptor = nullptr;
    auto* record = new (std::nothrow) QEL_RawDescriptor{};
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    bool failed = false;
    record->payload = CopyBlock(payload, length, &failed);
    if (failed) {
        delete record;
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    record->base.tag = tag;
    record->base.length = length;
    record->base.raw = 1;
    record->base.Destroy = QEL_RawDescriptor_Destroy;
    record->base.SerializeFields = QEL_RawDescriptor_SerializeFields;
    *descriptor = &record->base;
    return ZPR_SUCCESS;
}

void QEL_RawDescriptor_Destroy(QEL_Descriptor* self) {
    if (self == nullptr) return;
    auto* record = reinterpret_cast<QEL_RawDescriptor*>(self);
    // parsed_payload stays null for records made here, and deleting null does nothing.
    delete[] record->payload;
    delete[] self->parsed_payload;
    delete record;
}

ZPR_Result QEL_RawDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output) {
    const auto* record = reinterpret_cast<const QEL_RawDescriptor*>(self);
    // A nonzero length needs the copied payload; its bytes go out exactly as they came in.
    if (self->length > 0 && record->payload == nullptr) return ZPR_ERROR_INVALID_STATE;
    if (self->length > 0) std::memcpy(output, record->payload, self->length);
    return ZPR_SUCCESS;
}

// ---- Video stream (tag 2) ----

ZPR_Result QEL_VideoStreamDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor) {
    if (payload == nullptr || descriptor == nullptr || length == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    // MPEG_1_only_flag (0x04 of byte 0) sets the size: 1 byte when set, 3 when clear. Any other
    // length is refused, which makes QEL_Descriptor_Parse keep the descriptor raw.
    const bool mpeg1_only = (payload[0] & 0x04) != 0;
    if (length != (mpeg1_only ? 1 : 3)) return ZPR_ERROR_INVALID_PARAMETERS;
    auto* record = NewParsed<QEL_VideoStreamDescriptor>(payload, length, QEL_VideoStreamDescriptor_Destroy,
                                                        QEL_VideoStreamDescriptor_SerializeFields);
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_BitReader reader;
    // Cannot fail here: the reader is local and an 8-bit length is far below the reader's limit.
    QEL_BitReader_Init(&reader, payload, length);
    record->flags = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
    if (!mpeg1_only) {
        record->profile_and_level_indication = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
        // Only the top 3 bits of byte 2 are kept; SerializeFields writes the low 5 back as ones.
        record->chroma_format_and_frame_rate_extension = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 3));
    }
    *descriptor = &record->base;
    return ZPR_SUCCESS;
}

void QEL_VideoStreamDescriptor_Destroy(QEL_Descriptor* self) { DestroyTyped<QEL_VideoStreamDescriptor>(self); }

ZPR_Result QEL_VideoStreamDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output) {
    const auto* record = reinterpret_cast<const QEL_VideoStreamDescriptor*>(self);
    if (self->length == 0) return ZPR_SUCCESS;
    ZPR_UInt8 fields[3] = {record->flags, record->profile_and_level_indication,
                           static_cast<ZPR_UInt8>((record->chroma_format_and_frame_rate_extension << 5) | 0x1F)};
    // The count follows the current flags, so setting the MPEG_1_only bit cuts the fields to 1
    // byte; PutBytes still stops at length and the kept tail fills the rest.
    const ZPR_Size count = (record->flags & 0x04) ? 1 : 3;
    const ZPR_Size written = PutBytes(output, 0, self->length, fields, count);
    CopyKeptTail(self, output, written);
    return ZPR_SUCCESS;
}

// ---- Audio stream (tag 3) ----

ZPR_Result QEL_AudioStreamDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor) {
    if (payload == nullptr || descriptor == nullptr || length == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    auto* record = NewParsed<QEL_AudioStreamDescriptor>(payload, length, QEL_AudioStreamDescriptor_Destroy,
                                                        QEL_AudioStreamDescriptor_SerializeFields);
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    // Keeps the top 5 bits of byte 0; the low 3 are written back as ones.
    record->flags = static_cast<ZPR_UInt8>(payload[0] >> 3);
    *descriptor = &record->base;
    return ZPR_SUCCESS;
}

void QEL_AudioStreamDescriptor_Destroy(QEL_Descriptor* self) { DestroyTyped<QEL_AudioStreamDescriptor>(self); }

ZPR_Result QEL_AudioStreamDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output) {
    const auto* record = reinterpret_cast<const QEL_AudioStreamDescriptor*>(self);
    // With length 0 there is no byte 0 to write.
    if (self->length == 0) return ZPR_SUCCESS;
    output[0] = static_cast<ZPR_UInt8>(((record->flags & 0x1F) << 3) | 0x07);
    CopyKeptTail(self, output, 1);
    return ZPR_SUCCESS;
}

// ---- CA (tag 9) ----

ZPR_Result QEL_CaDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor) {
    // At least the 4 fixed bytes: 16-bit CA_system_ID, 3 reserved bits and 13-bit CA_PID.
    if (payload == nullptr || descriptor == nullptr || length < 4) return ZPR_ERROR_INVALID_PARAMETERS;
    auto* record =
        NewParsed<QEL_CaDescriptor>(payload, length, QEL_CaDescriptor_Destroy, QEL_CaDescriptor_SerializeFields);
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_BitReader reader;
    QEL_BitReader_Init(&reader, payload, length);
    record->ca_system_id = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 16));
    QEL_BitReader_SkipBits(&reader, 3);
    record->ca_pid = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 13));
    bool failed = false;
    // The bytes after the fixed 4; a length of exactly 4 gives a null copy and size 0.
    record->private_data = CopyBlock(payload + 4, length - 4u, &failed);
    if (failed) {
        // Destroy instead of delete, so the parsed payload copy is freed as well.
        QEL_CaDescriptor_Destroy(&record->base);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    record->private_data_size = length - 4u;
    *descriptor = &record->base;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_CaDescriptor_Create(ZPR_UInt16 ca_system_id, ZPR_UInt16 ca_pid, const ZPR_UInt8* private_data,
                                   ZPR_Size private_data_size, QEL_Descriptor** descriptor) {
    if (descriptor == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *descriptor = nullptr;
    // Under 250 keeps 4 + size inside the 8-bit length.
    if (private_data_size >= 250) return ZPR_ERROR_INVALID_PARAMETERS;
    // A null block counts as empty whatever size is passed.
    const ZPR_Size size = private_data != nullptr ? private_data_size : 0;
    auto* record = new (std::nothrow) QEL_CaDescriptor{};
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    bool failed = false;
    record->private_data = CopyBlock(private_data, size, &failed);
    if (failed) {
        delete record;
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    record->private_data_size = size;
    record->ca_system_id = ca_system_id;
    record->ca_pid = ca_pid;
    // Set here because no parse step fills it; with no parsed payload, serialization comes from
    // the fields alone.
    record->base.tag = QEL_DESCRIPTOR_TAG_CA;
    record->base.length = static_cast<ZPR_UInt8>(4 + size);
    record->base.raw = 0;
    record->base.Destroy = QEL_CaDescriptor_Destroy;
    record->base.SerializeFields = QEL_CaDescriptor_SerializeFields;
    *descriptor = &record->base;
    return ZPR_SUCCESS;
}

void QEL_CaDescriptor_Destroy(QEL_Descriptor* self) {
    if (self == nullptr) return;
    // Private data first; DestroyTyped then frees the parsed payload and the record.
    delete[] reinterpret_cast<QEL_CaDescriptor*>(self)->private_data;
    DestroyTyped<QEL_CaDescriptor>(self);
}

ZPR_Result QEL_CaDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output) {
    const auto* record = reinterpret_cast<const QEL_CaDescriptor*>(self);
    ZPR_UInt8 fields[4];
    ZPR_BytesFromInt16Be(fields, record->ca_system_id);
    // Reserved bits set and the PID cut to 13 bits: PID 0x0100 gives bytes E1 00.
    ZPR_BytesFromInt16Be(fields + 2, static_cast<ZPR_UInt16>(0xE000 | (record->ca_pid & 0x1FFF)));
    ZPR_Size written = PutBytes(output, 0, self->length, fields, 4);
    // For a parsed record the private data already equals payload bytes 4 onward, so the tail copy
    // adds only bytes the private data no longer covers.
    written = PutBytes(output, written, self->length, record->private_data, record->private_data_size);
    CopyKeptTail(self, output, written);
    return ZPR_SUCCESS;
}

// ---- Registration (tag 5) ----

ZPR_Result QEL_RegistrationDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor) {
    if (payload == nullptr || descriptor == nullptr || length < 4) return ZPR_ERROR_INVALID_PARAMETERS;
    auto* record = NewParsed<QEL_RegistrationDescriptor>(payload, length, QEL_RegistrationDescriptor_Destroy,
                                                         QEL_RegistrationDescriptor_SerializeFields);
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_BitReader reader;
    QEL_BitReader_Init(&reader, payload, length);
    // One big-endian 32-bit value, written back the same way with ZPR_BytesFromInt32Be.
    record->format_identifier = QEL_BitReader_ReadBits(&reader, 32);
    bool failed = false;
    record->additional_identification_info = CopyBlock(payload + 4, length - 4u, &failed);
    if (failed) {
        QEL_RegistrationDescriptor_Destroy(&record->base);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    record->additional_identification_info_size = length - 4u;
    *descriptor = &record->base;
    return ZPR_SUCCESS;
}

void QEL_RegistrationDescriptor_Destroy(QEL_Descriptor* self) {
    if (self == nullptr) return;
    delete[] reinterpret_cast<QEL_RegistrationDescriptor*>(self)->additional_identification_info;
    DestroyTyped<QEL_RegistrationDescriptor>(self);
}

ZPR_Result QEL_RegistrationDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output) {
    const auto* record = reinterpret_cast<const QEL_RegistrationDescriptor*>(self);
    ZPR_UInt8 fields[4];
    ZPR_BytesFromInt32Be(fields, record->format_identifier);
    ZPR_Size written = PutBytes(output, 0, self->length, fields, 4);
    written = PutBytes(output, written, self->length, record->additional_identification_info,
                       record->additional_identification_info_size);
    CopyKeptTail(self, output, written);
    return ZPR_SUCCESS;
}

// ---- Dolby Vision (tag 0xB0) ----

ZPR_Result QEL_DolbyVisionDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor) {
    if (payload == nullptr || descriptor == nullptr || length < 4) return ZPR_ERROR_INVALID_PARAMETERS;
    auto* record = NewParsed<QEL_DolbyVisionDescriptor>(payload, length, QEL_DolbyVisionDescriptor_Destroy,
                                                        QEL_DolbyVisionDescriptor_SerializeFields);
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_BitReader reader;
    QEL_BitReader_Init(&reader, payload, length);
    record->dv_version_major = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
    record->dv_version_minor = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
    // Bytes 2 and 3 pack profile (7 bits), level (6 bits) and the three flags, the layout
    // SerializeFields rebuilds.
    record->dv_profile = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 7));
    record->dv_level = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 6));
    record->flags = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 3));
    // dependency_pid is read only when the payload is longer than 4 bytes and no base layer is
    // flagged; otherwise it stays 0 from NewParsed.
    if (length != 4 && !(record->flags & QEL_DOLBY_VISION_BL_PRESENT)) {
        record->dependency_pid = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 13));
    }
    *descriptor = &record->base;
    return ZPR_SUCCESS;
}

void QEL_DolbyVisionDescriptor_Destroy(QEL_Descriptor* self) { DestroyTyped<QEL_DolbyVisionDescriptor>(self); }

ZPR_Result QEL_DolbyVisionDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output) {
    const auto* record = reinterpret_cast<const QEL_DolbyVisionDescriptor*>(self);
    // Example: profile 8, level 6, flags 5: 0x1000 | 0x30 | 5 = 0x1035, written as bytes 10 35.
    const ZPR_UInt32 packed = (static_cast<ZPR_UInt32>(record->dv_profile & 0x7F) << 9) |
                              (static_cast<ZPR_UInt32>(record->dv_level & 0x3F) << 3) | (record->flags & 0x07);
    ZPR_UInt8 fields[6] = {record->dv_version_major, record->dv_version_minor, static_cast<ZPR_UInt8>(packed >> 8),
                           static_cast<ZPR_UInt8>(packed), 0, 0};
    ZPR_Size count = 4;
    // Same condition as the parse, so a descriptor written back keeps or drops the dependency
    // bytes as it was read.
    if (self->length != 4 && !(record->flags & QEL_DOLBY_VISION_BL_PRESENT)) {
        // PID in the top 13 bits, low 3 bits set: PID 0x1011 gives 0x808F.
        const ZPR_UInt32 dependency = (static_cast<ZPR_UInt32>(record->dependency_pid & 0x1FFF) << 3) | 0x7;
        fields[4] = static_cast<ZPR_UInt8>(dependency >> 8);
        fields[5] = static_cast<ZPR_UInt8>(dependency);
        count = 6;
    }
    const ZPR_Size written = PutBytes(output, 0, self->length, fields, count);
    CopyKeptTail(self, output, written);
    return ZPR_SUCCESS;
}

// ---- Parsing and lists ----

ZPR_Int32 QEL_Descriptor_IsTypedEsTag(ZPR_UInt8 tag) {
    // The same tags as the cases of QEL_Descriptor_ParseByTag; CA is typed only in the
    // programme-info and CAT loops, so it is not listed.
    return (tag == QEL_DESCRIPTOR_TAG_VIDEO_STREAM || tag == QEL_DESCRIPTOR_TAG_AUDIO_STREAM ||
            tag == QEL_DESCRIPTOR_TAG_REGISTRATION || tag == QEL_DESCRIPTOR_TAG_DOLBY_VISION)
               ? 1
               : 0;
}

ZPR_Result QEL_Descriptor_ParseByTag(const ZPR_UInt8* payload, ZPR_UInt8 length, ZPR_UInt8 tag,
                                     QEL_Descriptor** descriptor) {
    switch (tag) {
        case QEL_DESCRIPTOR_TAG_VIDEO_STREAM: return QEL_VideoStreamDescriptor_Parse(payload, length, descriptor);
        case QEL_DESCRIPTOR_TAG_AUDIO_STREAM: return QEL_AudioStreamDescriptor_Parse(payload, length, descriptor);
        case QEL_DESCRIPTOR_TAG_REGISTRATION: return QEL_RegistrationDescriptor_Parse(payload, length, descriptor);
        case QEL_DESCRIPTOR_TAG_DOLBY_VISION: return QEL_DolbyVisionDescriptor_Parse(payload, length, descriptor);
        // QEL_Descriptor_Parse treats any result other than success or out of memory as a cue to
        // keep the descriptor raw.
        default: return ZPR_FAILURE;
    }
}

ZPR_Result QEL_Descriptor_Parse(const ZPR_UInt8* data, ZPR_Size* size, ZPR_Int32 context, ZPR_Int32 raw,
                                QEL_Descriptor** descriptor) {
    if (size == nullptr || descriptor == nullptr || (data == nullptr && *size > 0)) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    *descriptor = nullptr;
    // The tag and length bytes must be present; then the payload must fit within the bytes the
    // caller reports.
    if (*size < 2) {
        DescriptorsLog(kLogLevelWarning, "QEL_Descriptor_Parse", "not enough data for descriptor header");
        return QEL_ERROR_INVALID_SIZE;
    }
    const ZPR_UInt8 tag = data[0];
    const ZPR_UInt8 length = data[1];
    if (*size < static_cast<ZPR_Size>(length) + 2) {
        DescriptorsLog(kLogLevelWarning, "QEL_Descriptor_Parse", "not enough data for descriptor payload");
        return QEL_ERROR_INVALID_SIZE;
    }
    *size = static_cast<ZPR_Size>(length) + 2;
    const ZPR_UInt8* payload = data + 2;

    QEL_Descriptor* typed = nullptr;
    ZPR_Result result = ZPR_FAILURE;
    // Typed parsing by loop: CA in the programme-info and CAT loops, the ES_info kinds by tag. The
    // CA private-data and access-criteria contexts, and raw requests, always end raw.
    if (!raw) {
        if ((context == QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO || context == QEL_DESCRIPTOR_CONTEXT_CAT) &&
            tag == QEL_DESCRIPTOR_TAG_CA) {
            result = QEL_CaDescriptor_Parse(payload, length, &typed);
        } else if (context == QEL_DESCRIPTOR_CONTEXT_ES_INFO) {
            result = QEL_Descriptor_ParseByTag(payload, length, tag, &typed);
        }
    }
    // Out of memory is passed up; any other typed failure, such as a video descriptor of length 2,
    // falls through to a raw copy.
    if (result == ZPR_ERROR_OUT_OF_MEMORY) return result;
    if (result == ZPR_SUCCESS) {
        // Typed parsers leave the tag at 0, so it is set here. Example: 09 04 00 01 E1 00 in the
        // CAT loop gives CA system 1, PID 0x100 and a size of 6.
        typed->tag = tag;
        typed->length = length;
        *descriptor = typed;
        return ZPR_SUCCESS;
    }
    return QEL_RawDescriptor_Create(descriptor, payload, tag, length);
}

ZPR_Result QEL_Descriptor_Serialize(QEL_Descriptor* descriptor, ZPR_UInt8* output) {
    if (descriptor == nullptr || output == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    output[0] = descriptor->tag;
    output[1] = descriptor->length;
    // Dispatches to the kind's writer; output must hold length + 2 bytes.
    ZPR_CHECK_TEXT(descriptor->SerializeFields(descriptor, output + 2), "(self->SerializeFields(self, buffer))");
    return ZPR_SUCCESS;
}

void QEL_Descriptor_Destroy(QEL_Descriptor* descriptor) {
    if (descriptor != nullptr && descriptor->Destroy != nullptr) descriptor->Destroy(descriptor);
}

ZPR_Result QEL_DescriptorList_Serialize(const ZPR_List* list, ZPR_UInt8* output) {
    if (list == nullptr) return ZPR_SUCCESS;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(list); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        auto* descriptor = static_cast<QEL_Descriptor*>(ZPR_ListItem_GetData(item));
        ZPR_CHECK_TEXT(QEL_Descriptor_Serialize(descriptor, output), "(QEL_Descriptor_Serialize(desc, buffer))");
        // Steps by length + 2, the same sum QEL_DescriptorList_GetSize gives, so output needs that
        // many bytes.
        output += static_cast<ZPR_Size>(descriptor->length) + 2;
    }
    return ZPR_SUCCESS;
}

ZPR_Size QEL_DescriptorList_GetSize(const ZPR_List* list) {
    if (list == nullptr) return 0;
    ZPR_Size size = 0;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(list); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        // Example: payload lengths 4 and 0 give 6 + 2 = 8.
        size += static_cast<ZPR_Size>(static_cast<const QEL_Descriptor*>(ZPR_ListItem_GetData(item))->length) + 2;
    }
    return size;
}

ZPR_Result QEL_DescriptorList_Parse(const ZPR_UInt8* data, ZPR_Size loop_size, ZPR_Size available, ZPR_Int32 context,
                                    ZPR_List* list) {
    ZPR_Size at = 0;
    while (at < loop_size) {
        // The descriptor is measured against all bytes still available; QEL_Descriptor_Parse then
        // shrinks used to length + 2.
        ZPR_Size used = available - at;
        QEL_Descriptor* descriptor = nullptr;
        ZPR_CHECK(QEL_Descriptor_Parse(data + at, &used, context, 0, &descriptor));
        // A descriptor crossing the loop end is refused here. Example: loop 6, available 10,
        // header 09 06: used is 8, above 6, giving invalid state.
        ZPR_Result result = used > loop_size - at ? ZPR_ERROR_INVALID_STATE : ZPR_SUCCESS;
        if (result == ZPR_SUCCESS) result = ZPR_List_AddData(list, descriptor);
        if (result != ZPR_SUCCESS) {
            // Never added to the list, so it is freed here; descriptors added before it stay in
            // the list.
            QEL_Descriptor_Destroy(descriptor);
            return result;
        }
        at += used;
    }
    return ZPR_SUCCESS;
}

void QEL_DescriptorList_Destroy(ZPR_List* list) {
    if (list == nullptr) return;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(list); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        // Each record is freed through its own Destroy before ZPR_List_Destroy releases the list.
        QEL_Descriptor_Destroy(static_cast<QEL_Descriptor*>(ZPR_ListItem_GetData(item)));
    }
    ZPR_List_Destroy(list);
}
