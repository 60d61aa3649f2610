#pragma once
// MPEG-2 descriptors (tag, length, payload) of the PMT's programme-info and ES_info loops, the
// CAT, the Marlin CA descriptor's private data and KSM access criteria. A descriptor is parsed
// into a typed record when the loop it stands in knows its tag, else kept raw. A descriptor
// parsed from input keeps its payload bytes: its typed fields are written back over them, so
// bytes past the known fields survive a round trip. A descriptor list is a ZPR_List of
// QEL_Descriptor pointers that owns them.

#include "ZprList.h"
#include "ZprResults.h"

inline constexpr ZPR_UInt8 QEL_DESCRIPTOR_TAG_VIDEO_STREAM = 0x02;
inline constexpr ZPR_UInt8 QEL_DESCRIPTOR_TAG_AUDIO_STREAM = 0x03;
inline constexpr ZPR_UInt8 QEL_DESCRIPTOR_TAG_REGISTRATION = 0x05;
inline constexpr ZPR_UInt8 QEL_DESCRIPTOR_TAG_CA = 0x09;
inline constexpr ZPR_UInt8 QEL_DESCRIPTOR_TAG_DOLBY_VISION = 0xB0;

inline constexpr ZPR_Int32 QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO = 0;
inline constexpr ZPR_Int32 QEL_DESCRIPTOR_CONTEXT_CAT = 1;
inline constexpr ZPR_Int32 QEL_DESCRIPTOR_CONTEXT_ES_INFO = 2;
inline constexpr ZPR_Int32 QEL_DESCRIPTOR_CONTEXT_CA_PRIVATE_DATA = 3;
inline constexpr ZPR_Int32 QEL_DESCRIPTOR_CONTEXT_ACCESS_CRITERIA = 4;

// Dolby Vision flags byte.
inline constexpr ZPR_UInt8 QEL_DOLBY_VISION_RPU_PRESENT = 4;
inline constexpr ZPR_UInt8 QEL_DOLBY_VISION_EL_PRESENT = 2;
inline constexpr ZPR_UInt8 QEL_DOLBY_VISION_BL_PRESENT = 1;

// Common head of every descriptor record; the record of a kind embeds it as `base`.
struct QEL_Descriptor {
    ZPR_UInt8 tag;
    ZPR_UInt8 length;          // payload bytes
    ZPR_Int32 raw;             // 1 for a raw descriptor, 0 for a typed one
    void (*Destroy)(QEL_Descriptor* self);
    // Writes the payload (length bytes after tag and length), never past them.
    ZPR_Result (*SerializeFields)(QEL_Descriptor* self, ZPR_UInt8* output);
    // Typed descriptors parsed from input: the payload as it came (owned), or null.
    ZPR_UInt8* parsed_payload;
    ZPR_UInt8 parsed_payload_size;
};

struct QEL_RawDescriptor {
    QEL_Descriptor base;
    ZPR_UInt8* payload;        // owned, length bytes (null for length 0)
};

struct QEL_VideoStreamDescriptor {
    QEL_Descriptor base;
    // multiple_frame_rate_flag, frame_rate_code (4), MPEG_1_only_flag, constrained_parameter_flag,
    // still_picture_flag
    ZPR_UInt8 flags;
    ZPR_UInt8 profile_and_level_indication;
    ZPR_UInt8 chroma_format_and_frame_rate_extension;   // 3 bits
};

struct QEL_AudioStreamDescriptor {
    QEL_Descriptor base;
    // free_format_flag, ID, layer (2), variable_rate_audio_indicator: the top 5 bits of byte 0
    ZPR_UInt8 flags;
};

struct QEL_CaDescriptor {
    QEL_Descriptor base;
    ZPR_UInt16 ca_system_id;
    ZPR_UInt16 ca_pid;
    ZPR_UInt8* private_data;   // owned, length - 4 bytes, or null when length is 4
    ZPR_Size private_data_size;
};

struct QEL_RegistrationDescriptor {
    QEL_Descriptor base;
    ZPR_UInt32 format_identifier;
    ZPR_UInt8* additional_identification_info;   // owned, length - 4 bytes, or null
    ZPR_Size additional_identification_info_size;
};

struct QEL_DolbyVisionDescriptor {
    QEL_Descriptor base;
    ZPR_UInt8 dv_version_major;
    ZPR_UInt8 dv_version_minor;
    ZPR_UInt8 dv_profile;        // 7 bits
    ZPR_UInt8 dv_level;          // 6 bits
    ZPR_UInt8 flags;             // QEL_DOLBY_VISION_*_PRESENT
    ZPR_UInt16 dependency_pid;   // 13 bits; read when bl_present_flag is 0 and the length is not 4
};

// In: the bytes available; out: the bytes the descriptor takes (length + 2). -120004 when the
// header or payload runs past the bytes available. With raw set the descriptor is raw whatever
// the context; a typed parse that fails leaves the descriptor raw.
ZPR_Result QEL_Descriptor_Parse(const ZPR_UInt8* data, ZPR_Size* size, ZPR_Int32 context, ZPR_Int32 raw,
                                QEL_Descriptor** descriptor);
// The typed parsers of the ES_info loop; -1 for a tag without one.
ZPR_Result QEL_Descriptor_ParseByTag(const ZPR_UInt8* payload, ZPR_UInt8 length, ZPR_UInt8 tag,
                                     QEL_Descriptor** descriptor);
// 1 when tag has a typed kind in the ES_info loop.
ZPR_Int32 QEL_Descriptor_IsTypedEsTag(ZPR_UInt8 tag);

// Typed parsers: -10003 when the payload does not fit the kind. The caller sets tag and length.
ZPR_Result QEL_VideoStreamDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor);
ZPR_Result QEL_AudioStreamDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor);
ZPR_Result QEL_CaDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor);
ZPR_Result QEL_RegistrationDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor);
ZPR_Result QEL_DolbyVisionDescriptor_Parse(const ZPR_UInt8* payload, ZPR_UInt8 length, QEL_Descriptor** descriptor);

void QEL_VideoStreamDescriptor_Destroy(QEL_Descriptor* self);
ZPR_Result QEL_VideoStreamDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output);
void QEL_AudioStreamDescriptor_Destroy(QEL_Descriptor* self);
ZPR_Result QEL_AudioStreamDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output);
void QEL_CaDescriptor_Destroy(QEL_Descriptor* self);
ZPR_Result QEL_CaDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output);
void QEL_RegistrationDescriptor_Destroy(QEL_Descriptor* self);
ZPR_Result QEL_RegistrationDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output);
void QEL_DolbyVisionDescriptor_Destroy(QEL_Descriptor* self);
ZPR_Result QEL_DolbyVisionDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output);

// A raw descriptor with a copy of length payload bytes.
ZPR_Result QEL_RawDescriptor_Create(QEL_Descriptor** descriptor, const ZPR_UInt8* payload, ZPR_UInt8 tag,
                                    ZPR_UInt8 length);
void QEL_RawDescriptor_Destroy(QEL_Descriptor* self);
ZPR_Result QEL_RawDescriptor_SerializeFields(QEL_Descriptor* self, ZPR_UInt8* output);

// A CA descriptor (tag 9) with a copy of the private data; -10003 for 250 bytes or more.
ZPR_Result QEL_CaDescriptor_Create(ZPR_UInt16 ca_system_id, ZPR_UInt16 ca_pid, const ZPR_UInt8* private_data,
                                   ZPR_Size private_data_size, QEL_Descriptor** descriptor);

// Tag, length and the fields: length + 2 bytes.
ZPR_Result QEL_Descriptor_Serialize(QEL_Descriptor* descriptor, ZPR_UInt8* output);
// Destroys one descriptor (null is accepted).
void QEL_Descriptor_Destroy(QEL_Descriptor* descriptor);

// Writes every descriptor in list order (QEL_DescriptorList_GetSize bytes); null writes nothing.
ZPR_Result QEL_DescriptorList_Serialize(const ZPR_List* list, ZPR_UInt8* output);
// Sum of length + 2 over the list (0 for null).
ZPR_Size QEL_DescriptorList_GetSize(const ZPR_List* list);
// Parses a descriptor loop of `loop_size` bytes into `list`, appended in order (those parsed
// before a failure stay). Each descriptor is parsed against the `available` bytes (at least
// loop_size): one that crosses the end of the loop but not of the data is -10004.
ZPR_Result QEL_DescriptorList_Parse(const ZPR_UInt8* data, ZPR_Size loop_size, ZPR_Size available, ZPR_Int32 context,
                                    ZPR_List* list);
// Each descriptor's Destroy, then the list (null is accepted).
void QEL_DescriptorList_Destroy(ZPR_List* list);
