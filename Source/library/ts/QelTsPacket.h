#pragma once
// One 188-byte MPEG-2 transport packet parsed into a record, and written back. The adaptation
// field, its private data and its extension live inside the record, so parsing never allocates;
// the pointers below point into the record's own storage (or are null).

#include "QelBitStream.h"
#include "ZprResults.h"

inline constexpr ZPR_UInt8 QEL_MPEG2_TS_SYNC_BYTE = 0x47;
inline constexpr ZPR_Size QEL_MPEG2_TS_PACKET_SIZE = 188;
inline constexpr ZPR_Size QEL_MPEG2_TS_PAYLOAD_CAPACITY = 184;

// header_flags, as read: the three bits after the sync byte.
inline constexpr ZPR_UInt8 QEL_TS_FLAG_TRANSPORT_ERROR = 4;
inline constexpr ZPR_UInt8 QEL_TS_FLAG_PAYLOAD_UNIT_START = 2;
inline constexpr ZPR_UInt8 QEL_TS_FLAG_TRANSPORT_PRIORITY = 1;

// adaptation_field_control bits.
inline constexpr ZPR_UInt32 QEL_TS_AFC_ADAPTATION_FIELD = 2;
inline constexpr ZPR_UInt32 QEL_TS_AFC_PAYLOAD = 1;

// Adaptation field flags byte.
inline constexpr ZPR_UInt8 QEL_AF_FLAG_DISCONTINUITY = 0x80;
inline constexpr ZPR_UInt8 QEL_AF_FLAG_RANDOM_ACCESS = 0x40;
inline constexpr ZPR_UInt8 QEL_AF_FLAG_ES_PRIORITY = 0x20;
inline constexpr ZPR_UInt8 QEL_AF_FLAG_PCR = 0x10;
inline constexpr ZPR_UInt8 QEL_AF_FLAG_OPCR = 0x08;
inline constexpr ZPR_UInt8 QEL_AF_FLAG_SPLICING_POINT = 0x04;
inline constexpr ZPR_UInt8 QEL_AF_FLAG_PRIVATE_DATA = 0x02;
inline constexpr ZPR_UInt8 QEL_AF_FLAG_EXTENSION = 0x01;

// Adaptation field extension flags byte (other bits are kept as read).
inline constexpr ZPR_UInt8 QEL_AFE_FLAG_LTW = 0x80;
inline constexpr ZPR_UInt8 QEL_AFE_FLAG_PIECEWISE_RATE = 0x40;
inline constexpr ZPR_UInt8 QEL_AFE_FLAG_SEAMLESS_SPLICE = 0x20;

struct QEL_AdaptationFieldExtension {
    ZPR_UInt8 length = 0;             // adaptation_field_extension_length
    ZPR_UInt8 flags = 0;
    ZPR_UInt16 ltw = 0;               // ltw_valid_flag and ltw_offset
    ZPR_UInt32 piecewise_rate = 0;    // the 24 bits read: 2 reserved bits and piecewise_rate
    ZPR_UInt8 seamless_splice[5] = {};  // splice_type, DTS_next_AU and its marker bits
    // Bytes after the known fields (later extension fields), written back as they came.
    ZPR_UInt8 other_bytes_size = 0;
    ZPR_UInt8 other_bytes[QEL_MPEG2_TS_PAYLOAD_CAPACITY];
};

struct QEL_AdaptationField {
    ZPR_UInt8 length = 0;                      // adaptation_field_length, 1 to 183 when parsed
    ZPR_UInt8 flags = 0;
    ZPR_UInt8 pcr[6] = {};                     // as in the packet, valid with QEL_AF_FLAG_PCR
    ZPR_UInt8 opcr[6] = {};                    // valid with QEL_AF_FLAG_OPCR
    ZPR_UInt8 splice_countdown = 0;            // valid with QEL_AF_FLAG_SPLICING_POINT
    ZPR_UInt8 transport_private_data_length = 0;
    ZPR_UInt8 transport_private_data[QEL_MPEG2_TS_PAYLOAD_CAPACITY];  // valid with QEL_AF_FLAG_PRIVATE_DATA
    QEL_AdaptationFieldExtension* extension = nullptr;  // &extension_storage, or null (also for length 0)
    QEL_AdaptationFieldExtension extension_storage;

    QEL_AdaptationField() = default;
    QEL_AdaptationField(const QEL_AdaptationField& other) { *this = other; }
    // Copies keep pointing into their own storage.
    QEL_AdaptationField& operator=(const QEL_AdaptationField& other);
};

struct QEL_Mpeg2TsPacket {
    ZPR_UInt8 header_flags = 0;                  // QEL_TS_FLAG_*
    ZPR_UInt16 pid = 0;
    ZPR_UInt32 transport_scrambling_control = 0;
    ZPR_UInt32 adaptation_field_control = 0;     // QEL_TS_AFC_*
    ZPR_UInt8 continuity_counter = 0;
    QEL_AdaptationField* adaptation_field = nullptr;  // &adaptation_field_storage, or null
    ZPR_UInt8 payload[QEL_MPEG2_TS_PAYLOAD_CAPACITY] = {};  // bytes past payload_size are zero after Parse
    ZPR_UInt32 payload_size = 0;
    QEL_AdaptationField adaptation_field_storage;

    QEL_Mpeg2TsPacket() = default;
    QEL_Mpeg2TsPacket(const QEL_Mpeg2TsPacket& other) { *this = other; }
    QEL_Mpeg2TsPacket& operator=(const QEL_Mpeg2TsPacket& other);
};

// Clears the record and fills it from 188 bytes. -10003 without input or record, -120001 when
// byte 0 is not 0x47, -10010 for an adaptation field that does not add up. A packet with
// transport_error_indicator set or adaptation_field_control 0 is parsed as its header only.
// On failure the record holds no adaptation field.
ZPR_Result QEL_Mpeg2TsPacket_Parse(const ZPR_UInt8* data, QEL_Mpeg2TsPacket* packet);

// Writes exactly 188 bytes; every byte after the payload is 0xFF. -10002 when the payload does
// not fit after header and adaptation field, -10006 when the adaptation field runs past its
// declared length or the packet.
ZPR_Result QEL_Mpeg2TsPacket_Serialize(const QEL_Mpeg2TsPacket* packet, ZPR_UInt8* output);

// Drops the packet's adaptation field (nothing to free: it lives in the record).
void QEL_Mpeg2TsPacket_FreeAdaptationField(QEL_Mpeg2TsPacket* packet);
// Gives the packet a zeroed adaptation field in its own storage and returns it.
QEL_AdaptationField* QEL_Mpeg2TsPacket_AttachAdaptationField(QEL_Mpeg2TsPacket* packet);

// The 4-byte header with sync byte 0x47; each value is cut to its field width.
ZPR_Result QEL_Mpeg2TsPacketHeader_Write(ZPR_UInt8* output, ZPR_UInt32 transport_error_indicator,
                                         ZPR_UInt32 payload_unit_start_indicator, ZPR_UInt32 transport_priority,
                                         ZPR_UInt32 pid, ZPR_UInt32 transport_scrambling_control,
                                         ZPR_UInt32 adaptation_field_control, ZPR_UInt32 continuity_counter);

// The 33-bit PCR base (90 kHz ticks) of the 6 PCR bytes of an adaptation field.
inline ZPR_UInt64 QEL_Pcr_GetBase(const ZPR_UInt8* pcr) {
    return (ZPR_UInt64{pcr[0]} << 25) | (ZPR_UInt64{pcr[1]} << 17) | (ZPR_UInt64{pcr[2]} << 9) |
           (ZPR_UInt64{pcr[3]} << 1) | (pcr[4] >> 7);
}
// PCR in seconds (27 MHz ticks / 27,000,000), or -1.0 without adaptation field or PCR.
float QEL_AdaptationField_GetPcrSeconds(const QEL_AdaptationField* adaptation_field);

// Writers used by the packet serializer; both stand on a byte boundary.
ZPR_Result QEL_AdaptationField_Serialize(QEL_BitWriter* writer, const QEL_AdaptationField* adaptation_field);
ZPR_Result QEL_AdaptationFieldExtension_Serialize(const QEL_AdaptationFieldExtension* extension, QEL_BitWriter* writer);
