/*
 * Reads 188-byte transport stream packets into QEL_Mpeg2TsPacket records and writes them back.
 * Parsing splits the 4-byte header, walks the optional adaptation field and its extension in the
 * order their flags give, checks each part against the declared length, and copies the payload.
 * The adaptation field and extension live in storage inside the record, and adaptation_field and
 * extension point at that storage or are null. Copy assignment re-points them at the copy's own
 * storage. Serializing writes the header, then the adaptation field padded with 0xFF to its
 * declared length, then the payload and 0xFF stuffing to the packet's end.
 */
#include "QelTsPacket.h"

#include <cstring>

#include "ZprByteOrder.h"

namespace {

constexpr ZPR_Size kPacketSize = QEL_MPEG2_TS_PACKET_SIZE;
// The adaptation field can fill the packet after the 4-byte header and its own length byte: 188 -
// 4 - 1 = 183.
constexpr ZPR_UInt8 kMaxAdaptationFieldLength = 183;

// Resets the fields a parse sets. The payload array and storage blocks are left;
// QEL_Mpeg2TsPacket_Parse zero-pads the payload afterwards.
void ClearHeader(QEL_Mpeg2TsPacket* packet) {
    packet->header_flags = 0;
    packet->pid = 0;
    packet->transport_scrambling_control = 0;
    packet->adaptation_field_control = 0;
    packet->continuity_counter = 0;
    packet->adaptation_field = nullptr;
    packet->payload_size = 0;
}

// Parses the extension from its bytes after the length byte (size E - 1).
ZPR_Result ParseExtension(const ZPR_UInt8* data, ZPR_Size size, QEL_AdaptationFieldExtension* extension) {
    // data[0] is the flags byte; the only caller passes a non-zero length, so size is at least 1.
    const ZPR_UInt8 flags = data[0];
    extension->flags = flags;
    ZPR_Size at = 1;
    ZPR_Size left = size - 1;
    // Each optional part is taken only when its flag is set and enough bytes remain, in the order
    // legal_time_window, piecewise_rate, seamless_splice. A part too long for the declared length
    // is a format error.
    if (flags & QEL_AFE_FLAG_LTW) {
        if (left < 2) return ZPR_ERROR_INVALID_FORMAT;
        extension->ltw = ZPR_BytesToInt16Be(data + at);
        at += 2;
        left -= 2;
    }
    if (flags & QEL_AFE_FLAG_PIECEWISE_RATE) {
        if (left < 3) return ZPR_ERROR_INVALID_FORMAT;
        // piecewise_rate is read as 24 bits with its 2 reserved bits. Serializing masks it back to
        // 22 bits and writes the reserved bits as ones.
        extension->piecewise_rate =
            (static_cast<ZPR_UInt32>(data[at]) << 16) | (static_cast<ZPR_UInt32>(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        left -= 3;
    }
    if (flags & QEL_AFE_FLAG_SEAMLESS_SPLICE) {
        if (left < 5) return ZPR_ERROR_INVALID_FORMAT;
        std::memcpy(extension->seamless_splice, data + at, 5);
        at += 5;
        left -= 5;
    }
    // Bytes after the known parts are kept as they are, so serializing can reproduce them.
    extension->other_bytes_size = static_cast<ZPR_UInt8>(left);
    if (left > 0) std::memcpy(extension->other_bytes, data + at, left);
    return ZPR_SUCCESS;
}

// Parses the adaptation field from its bytes after the length byte (size L >= 1).
ZPR_Result ParseAdaptationField(const ZPR_UInt8* data, ZPR_Size size, QEL_AdaptationField* field) {
    // Fields not named by the flags are reset, so a reused record shows no values from an earlier
    // packet.
    field->length = static_cast<ZPR_UInt8>(size);
    field->flags = data[0];
    std::memset(field->pcr, 0, sizeof field->pcr);
    std::memset(field->opcr, 0, sizeof field->opcr);
    field->splice_countdown = 0;
    field->transport_private_data_length = 0;
    field->extension = nullptr;
    ZPR_Size at = 1;
    ZPR_Size left = size - 1;
    const ZPR_UInt8 flags = field->flags;
    if (flags & QEL_AF_FLAG_PCR) {
        if (left < 6) return ZPR_ERROR_INVALID_FORMAT;
        std::memcpy(field->pcr, data + at, 6);
        at += 6;
        left -= 6;
    }
    if (flags & QEL_AF_FLAG_OPCR) {
        if (left < 6) return ZPR_ERROR_INVALID_FORMAT;
        std::memcpy(field->opcr, data + at, 6);
        at += 6;
        left -= 6;
    }
    if (flags & QEL_AF_FLAG_SPLICING_POINT) {
        if (left < 1) return ZPR_ERROR_INVALID_FORMAT;
        field->splice_countdown = data[at];
        at += 1;
        left -= 1;
    }
    if (flags & QEL_AF_FLAG_PRIVATE_DATA) {
        // The private-data length byte must fit, with its data, in what remains: with 4 bytes
        // left, lengths up to 3 are accepted.
        if (left < 1 || data[at] > left - 1) return ZPR_ERROR_INVALID_FORMAT;
        const ZPR_UInt8 n = data[at];
        field->transport_private_data_length = n;
        if (n > 0) std::memcpy(field->transport_private_data, data + at + 1, n);
        at += 1 + n;
        left -= 1 + n;
    }
    if (flags & QEL_AF_FLAG_EXTENSION) {
        if (left < 1 || data[at] > left - 1) return ZPR_ERROR_INVALID_FORMAT;
        const ZPR_UInt8 e = data[at];
        at += 1;
        left -= 1;
        // An extension length of 0 leaves extension null, with only its length byte read.
        if (e != 0) {
            QEL_AdaptationFieldExtension* extension = &field->extension_storage;
            *extension = QEL_AdaptationFieldExtension{};
            extension->length = e;
            ZPR_CHECK(ParseExtension(data + at, e, extension));
            field->extension = extension;
            // The extension's bytes are counted only in left, since nothing is parsed after it;
            // any remaining bytes are stuffing.
            left -= e;
        }
    }
    // The bytes left are stuffing.
    return ZPR_SUCCESS;
}

// Fills the cleared record from the packet, payload bytes up to payload_size only.
ZPR_Result ParsePacket(const ZPR_UInt8* data, QEL_Mpeg2TsPacket* packet) {
    if (data[0] != QEL_MPEG2_TS_SYNC_BYTE) return QEL_ERROR_NO_SYNC_BYTE;
    // header_flags holds the top three bits of byte 1: bit 2 is transport_error_indicator, bit 1
    // is payload_unit_start_indicator and bit 0 is transport_priority, the order Serialize writes
    // them back in.
    packet->header_flags = static_cast<ZPR_UInt8>(data[1] >> 5);
    // The 13-bit PID is the low 5 bits of byte 1 followed by all of byte 2.
    packet->pid = static_cast<ZPR_UInt16>(((data[1] & 0x1F) << 8) | data[2]);
    packet->transport_scrambling_control = data[3] >> 6;
    packet->adaptation_field_control = (data[3] >> 4) & 0x03;
    packet->continuity_counter = data[3] & 0x0F;

    const ZPR_UInt32 afc = packet->adaptation_field_control;
    // adaptation_field_control 0, or a transport error, returns success with the cleared record:
    // no adaptation field and payload_size 0, so callers see no payload.
    if (afc == 0 || (packet->header_flags & QEL_TS_FLAG_TRANSPORT_ERROR)) return ZPR_SUCCESS;

    ZPR_Size start = 4;
    if (afc & QEL_TS_AFC_ADAPTATION_FIELD) {
        const ZPR_UInt8 length = data[4];
        // A length above 183 would run past the packet.
        if (length > kMaxAdaptationFieldLength) return ZPR_ERROR_INVALID_FORMAT;
        if (length > 0) {
            QEL_AdaptationField* field = &packet->adaptation_field_storage;
            const ZPR_Result result = ParseAdaptationField(data + 5, length, field);
            if (result != ZPR_SUCCESS) return result;
            packet->adaptation_field = field;
        }
        // The payload starts after the length byte and the field: length 7 gives start 12 and 176
        // payload bytes, and length 0 gives a 183-byte payload.
        start = 5 + static_cast<ZPR_Size>(length);
    }

    // A field of length 183 leaves no room, so start 188 skips the payload and payload_size stays
    // 0.
    if ((afc & QEL_TS_AFC_PAYLOAD) && start < kPacketSize) {
        packet->payload_size = kPacketSize - start;
        if (packet->payload_size == QEL_MPEG2_TS_PAYLOAD_CAPACITY) {
            // The common case, as a fixed-size copy the compiler can unroll.
            std::memcpy(packet->payload, data + 4, QEL_MPEG2_TS_PAYLOAD_CAPACITY);
        } else {
            std::memcpy(packet->payload, data + start, packet->payload_size);
        }
        return ZPR_SUCCESS;
    }
    // When only an adaptation field is signalled, it must fill the packet. A shorter field is a
    // format error, and the parsed field is unlinked.
    if (start != kPacketSize) {
        packet->adaptation_field = nullptr;
        return ZPR_ERROR_INVALID_FORMAT;
    }
    return ZPR_SUCCESS;
}

// Pads with 0xFF up to end_byte; content that already runs past it does not fit its declared length.
ZPR_Result FillTo(QEL_BitWriter* writer, ZPR_UInt64 end_byte) {
    // Only byte-aligned positions can be padded. end_byte is an offset in the writer's buffer, the
    // end of a block whose length was declared.
    if (writer->bit_position % 8 != 0) return ZPR_ERROR_INVALID_STATE;
    const ZPR_UInt64 at = writer->bit_position / 8;
    // Content already longer than the declared length is refused.
    if (at > end_byte) return ZPR_ERROR_OUT_OF_RANGE;
    if (at < end_byte) {
        std::memset(writer->buffer + at, 0xFF, end_byte - at);
        writer->bit_position = end_byte * 8;
    }
    return ZPR_SUCCESS;
}

}  // namespace

QEL_AdaptationField& QEL_AdaptationField::operator=(const QEL_AdaptationField& other) {
    if (this == &other) return *this;
    length = other.length;
    flags = other.flags;
    std::memcpy(pcr, other.pcr, sizeof pcr);
    std::memcpy(opcr, other.opcr, sizeof opcr);
    splice_countdown = other.splice_countdown;
    transport_private_data_length = other.transport_private_data_length;
    std::memcpy(transport_private_data, other.transport_private_data, sizeof transport_private_data);
    extension_storage = other.extension_storage;
    // When the source's extension pointed at its own storage, the copy points at its own storage,
    // so it never points into the source.
    extension = other.extension == &other.extension_storage ? &extension_storage : other.extension;
    return *this;
}

QEL_Mpeg2TsPacket& QEL_Mpeg2TsPacket::operator=(const QEL_Mpeg2TsPacket& other) {
    if (this == &other) return *this;
    header_flags = other.header_flags;
    pid = other.pid;
    transport_scrambling_control = other.transport_scrambling_control;
    adaptation_field_control = other.adaptation_field_control;
    continuity_counter = other.continuity_counter;
    std::memcpy(payload, other.payload, sizeof payload);
    payload_size = other.payload_size;
    // The adaptation field storage is copied only when in use, and its operator= re-points the
    // extension too.
    if (other.adaptation_field == &other.adaptation_field_storage) {
        adaptation_field_storage = other.adaptation_field_storage;
        adaptation_field = &adaptation_field_storage;
    } else {
        adaptation_field = other.adaptation_field;
    }
    return *this;
}

ZPR_Result QEL_Mpeg2TsPacket_Parse(const ZPR_UInt8* data, QEL_Mpeg2TsPacket* packet) {
    if (data == nullptr || packet == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ClearHeader(packet);
    const ZPR_Result result = ParsePacket(data, packet);
    // Nothing after the payload is left from an earlier packet.
    if (packet->payload_size < QEL_MPEG2_TS_PAYLOAD_CAPACITY) {
        std::memset(packet->payload + packet->payload_size, 0, QEL_MPEG2_TS_PAYLOAD_CAPACITY - packet->payload_size);
    }
    return result;
}

ZPR_Result QEL_AdaptationFieldExtension_Serialize(const QEL_AdaptationFieldExtension* extension,
                                                  QEL_BitWriter* writer) {
    ZPR_CHECK(QEL_BitWriter_WriteBits(writer, extension->length, 8));
    if (extension->length == 0) return ZPR_SUCCESS;
    // end is the byte just past the length byte plus the declared length.
    const ZPR_UInt64 end = writer->bit_position / 8 + extension->length;
    ZPR_CHECK(QEL_BitWriter_WriteBits(writer, extension->flags, 8));
    if (extension->flags & QEL_AFE_FLAG_LTW) ZPR_CHECK(QEL_BitWriter_WriteBits(writer, extension->ltw, 16));
    if (extension->flags & QEL_AFE_FLAG_PIECEWISE_RATE) {
        // Two reserved bits are written as ones ahead of the 22-bit rate.
        ZPR_CHECK(QEL_BitWriter_WriteBits(writer, 0x3, 2));
        ZPR_CHECK(QEL_BitWriter_WriteBits(writer, extension->piecewise_rate & 0x3FFFFF, 22));
    }
    if (extension->flags & QEL_AFE_FLAG_SEAMLESS_SPLICE) {
        ZPR_CHECK(QEL_BitWriter_WriteBytes(writer, extension->seamless_splice, 5));
    }
    // other_bytes_size is checked against the array, so the write reads only inside it.
    if (extension->other_bytes_size > sizeof extension->other_bytes) return ZPR_ERROR_OUT_OF_RANGE;
    if (extension->other_bytes_size > 0) {
        ZPR_CHECK(QEL_BitWriter_WriteBytes(writer, extension->other_bytes, extension->other_bytes_size));
    }
    // Pads with 0xFF up to the declared length, or fails when the parts written exceed it.
    return FillTo(writer, end);
}

ZPR_Result QEL_AdaptationField_Serialize(QEL_BitWriter* writer, const QEL_AdaptationField* field) {
    // The field must start on a byte boundary, so end can be counted in bytes.
    if (writer->bit_position % 8 != 0) return ZPR_ERROR_INTERNAL;
    ZPR_CHECK(QEL_BitWriter_WriteBits(writer, field->length, 8));
    const ZPR_UInt64 end = writer->bit_position / 8 + field->length;
    // end is checked against the writer's room before any content is written.
    if (end > writer->size) return ZPR_ERROR_OUT_OF_RANGE;
    if (field->length == 0) return ZPR_SUCCESS;
    ZPR_CHECK(QEL_BitWriter_WriteBits(writer, field->flags, 8));
    if (field->flags & QEL_AF_FLAG_PCR) ZPR_CHECK(QEL_BitWriter_WriteBytes(writer, field->pcr, 6));
    if (field->flags & QEL_AF_FLAG_OPCR) ZPR_CHECK(QEL_BitWriter_WriteBytes(writer, field->opcr, 6));
    if (field->flags & QEL_AF_FLAG_SPLICING_POINT) ZPR_CHECK(QEL_BitWriter_WriteBits(writer, field->splice_countdown, 8));
    if (field->flags & QEL_AF_FLAG_PRIVATE_DATA) {
        if (field->transport_private_data_length > sizeof field->transport_private_data) return ZPR_ERROR_OUT_OF_RANGE;
        ZPR_CHECK(QEL_BitWriter_WriteBits(writer, field->transport_private_data_length, 8));
        ZPR_CHECK(QEL_BitWriter_WriteBytes(writer, field->transport_private_data, field->transport_private_data_length));
    }
    if (field->flags & QEL_AF_FLAG_EXTENSION) {
        if (field->extension != nullptr) {
            ZPR_CHECK(QEL_AdaptationFieldExtension_Serialize(field->extension, writer));
        } else {
            // With the extension flag set but no extension record, a length byte 0 is written: an
            // empty extension.
            ZPR_CHECK(QEL_BitWriter_WriteBits(writer, 0, 8));
        }
    }
    return FillTo(writer, end);
}

ZPR_Result QEL_Mpeg2TsPacket_Serialize(const QEL_Mpeg2TsPacket* packet, ZPR_UInt8* output) {
    if (packet == nullptr || output == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_Mpeg2TsPacketHeader_Write(output, (packet->header_flags >> 2) & 1, (packet->header_flags >> 1) & 1,
                                  packet->header_flags & 1, packet->pid, packet->transport_scrambling_control,
                                  packet->adaptation_field_control, packet->continuity_counter);
    ZPR_Size position = 4;
    const ZPR_UInt32 afc = packet->adaptation_field_control & 0x03;
    // Payload only, with a full 184-byte payload, fills the packet exactly, so no stuffing is
    // needed.
    if (afc == QEL_TS_AFC_PAYLOAD && packet->payload_size == QEL_MPEG2_TS_PAYLOAD_CAPACITY) {
        // The common case, as a fixed-size copy the compiler can unroll.
        std::memcpy(output + position, packet->payload, QEL_MPEG2_TS_PAYLOAD_CAPACITY);
        return ZPR_SUCCESS;
    }
    if (afc & QEL_TS_AFC_ADAPTATION_FIELD) {
        if (packet->adaptation_field != nullptr) {
            QEL_BitWriter writer;
            // The writer covers the 184 bytes after the header. position then moves past the
            // length byte and the field together.
            ZPR_CHECK(QEL_BitWriter_Init(&writer, output + 4, kPacketSize - 4));
            ZPR_CHECK(QEL_AdaptationField_Serialize(&writer, packet->adaptation_field));
            position += QEL_BitWriter_GetBytePosition(&writer);
        } else {
            // With the adaptation field flagged but no record, a single length byte 0 is written,
            // the smallest field, leaving room for 183 payload bytes.
            output[position++] = 0;
        }
    }
    if (afc & QEL_TS_AFC_PAYLOAD) {
        // A payload that cannot fit after the adaptation field is refused before copying.
        if (packet->payload_size > kPacketSize - position) return ZPR_ERROR_INTERNAL;
        std::memcpy(output + position, packet->payload, packet->payload_size);
        position += packet->payload_size;
    }
    // Whatever remains after an adaptation-only field or a short payload is stuffed with 0xFF.
    std::memset(output + position, 0xFF, kPacketSize - position);
    return ZPR_SUCCESS;
}

void QEL_Mpeg2TsPacket_FreeAdaptationField(QEL_Mpeg2TsPacket* packet) {
    // The field lives inside the packet, so only the pointer is cleared and nothing is freed.
    if (packet != nullptr) packet->adaptation_field = nullptr;
}

QEL_AdaptationField* QEL_Mpeg2TsPacket_AttachAdaptationField(QEL_Mpeg2TsPacket* packet) {
    if (packet == nullptr) return nullptr;
    // The storage is zeroed, so the caller fills a field with no values left over from parsing.
    packet->adaptation_field_storage = QEL_AdaptationField{};
    packet->adaptation_field = &packet->adaptation_field_storage;
    return packet->adaptation_field;
}

ZPR_Result QEL_Mpeg2TsPacketHeader_Write(ZPR_UInt8* output, ZPR_UInt32 transport_error_indicator,
                                         ZPR_UInt32 payload_unit_start_indicator, ZPR_UInt32 transport_priority,
                                         ZPR_UInt32 pid, ZPR_UInt32 transport_scrambling_control,
                                         ZPR_UInt32 adaptation_field_control, ZPR_UInt32 continuity_counter) {
    if (output == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    output[0] = QEL_MPEG2_TS_SYNC_BYTE;
    // Each argument is masked to its width. The PID's top 5 bits go into byte 1 and its low 8 bits
    // into byte 2.
    output[1] = static_cast<ZPR_UInt8>(((transport_error_indicator & 1) << 7) | ((payload_unit_start_indicator & 1) << 6) |
                                       ((transport_priority & 1) << 5) | ((pid >> 8) & 0x1F));
    output[2] = static_cast<ZPR_UInt8>(pid & 0xFF);
    output[3] = static_cast<ZPR_UInt8>(((transport_scrambling_control & 3) << 6) | ((adaptation_field_control & 3) << 4) |
                                       (continuity_counter & 0x0F));
    return ZPR_SUCCESS;
}

float QEL_AdaptationField_GetPcrSeconds(const QEL_AdaptationField* field) {
    // -1 signals no field or no PCR flag; a PCR time computed below is never negative.
    if (field == nullptr || !(field->flags & QEL_AF_FLAG_PCR)) return -1.0f;
    const ZPR_UInt8* b = field->pcr;
    const ZPR_UInt64 base = QEL_Pcr_GetBase(b);
    const ZPR_UInt64 extension = (static_cast<ZPR_UInt64>(b[4] & 1) << 8) | b[5];
    // The PCR is a 90 kHz base times 300 plus a 9-bit extension (low bit of byte 4 and all of byte
    // 5), in 27 MHz ticks. Base 90000 with extension 0 gives 27,000,000 ticks, or 1.0 second.
    const ZPR_UInt64 ticks = base * 300 + extension;
    return static_cast<float>(static_cast<double>(ticks) / 27000000.0);
}
