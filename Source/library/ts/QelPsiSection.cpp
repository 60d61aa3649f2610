/*
 * Gathers PSI sections from TS payloads, and turns table fields back into packets. AddPacket and
 * AddPayload both lead to AddPayloadImpl. It either starts a section with Begin, which reads
 * pointer_field and the header and allocates raw for section_length + 3 bytes, or appends to the
 * section in progress. Once received reaches that total, Finish runs the table's ParseBody, checks
 * the CRC_32 and marks the table complete at its last section. raw, header, body and received hold
 * the gathering state, which ResetGathering drops without touching table fields. For writing, a
 * table's Serialize calls PrepareRaw, fills body, then calls SealRaw, and WritePackets cuts raw
 * into packets.
 */
#include "QelPsiSection.h"

#include <cstring>
#include <new>

#include "QelBitStream.h"
#include "ZprByteOrder.h"

namespace {

constexpr ZPR_Size kShortHeaderSize = 3;
constexpr ZPR_Size kLongHeaderSize = 8;
constexpr ZPR_Size kCrcSize = 4;
constexpr ZPR_Size kPayloadSize = QEL_MPEG2_TS_PAYLOAD_CAPACITY;

ZPR_Size HeaderSize(const QEL_PsiSectionHeader& header) {
    return header.section_syntax_indicator ? kLongHeaderSize : kShortHeaderSize;
}

// section_length counts the bytes after its own field, so the whole section is 3 bytes more:
// section_length 13 gives 16.
ZPR_Int32 TotalSize(const QEL_PsiSection* section) { return section->header.section_length + 3; }

// Drops the section being gathered (or last parsed); the table fields stay.
void ResetGathering(QEL_PsiSection* section) {
    delete[] section->raw;
    section->raw = nullptr;
    section->body = nullptr;
    section->header = QEL_PsiSectionHeader{};
    section->received = 0;
}

// True while a section has been started and still lacks bytes. False when nothing is being
// gathered, and also when raw is full and waiting for or past Finish.
bool Gathering(const QEL_PsiSection* section) {
    return section->raw != nullptr && section->received < TotalSize(section);
}

ZPR_Size Min(ZPR_Size a, ZPR_Size b) { return a < b ? a : b; }

void Append(QEL_PsiSection* section, const ZPR_UInt8* data, ZPR_Size size) {
    // Copies no more than the section still needs, so trailing payload bytes (stuffing or the next
    // section) never spill past raw: with 10 bytes missing and 184 given, 10 are copied.
    const ZPR_Size count = Min(size, static_cast<ZPR_Size>(TotalSize(section) - section->received));
    if (count > 0) std::memcpy(section->raw + section->received, data, count);
    section->received += static_cast<ZPR_Int32>(count);
}

// All bytes in: parse the body, check the CRC_32, complete at the last section.
ZPR_Result Finish(QEL_PsiSection* section) {
    // A body parse failure returns at once. crc_status and complete stay as they were and raw
    // stays full, so the next call resets through the full-raw check in AddPayloadImpl.
    ZPR_CHECK(section->ParseBody(section));
    section->crc_status = QEL_PSI_CRC_NONE;
    if (section->header.section_syntax_indicator) {
        const ZPR_Size total = static_cast<ZPR_Size>(TotalSize(section));
        // The CRC_32 covers every byte before the last four and is compared with them read
        // big-endian. A long-form section shorter than 12 bytes cannot hold header and CRC and
        // stays WRONG. The body has already been parsed even when the CRC is wrong; crc_status
        // tells the caller.
        section->crc_status = QEL_PSI_CRC_WRONG;
        if (total >= kLongHeaderSize + kCrcSize &&
            QEL_ComputeCrc32(section->raw, total - kCrcSize) == ZPR_BytesToInt32Be(section->raw + total - kCrcSize)) {
            section->crc_status = QEL_PSI_CRC_CORRECT;
        }
    }
    // Only the section whose number equals last_section_number completes the table. Earlier
    // sections just add their body and are dropped on the next call.
    if (section->header.section_number == section->header.last_section_number) section->complete = 1;
    return ZPR_SUCCESS;
}

// Starts a section at data[start]. from_packet: a header that does not lie wholly in this payload
// is passed over (its section cannot be gathered from here) rather than read as zeros.
ZPR_Result Begin(QEL_PsiSection* section, const ZPR_UInt8* data, ZPR_Size size, ZPR_Int32 unit_start,
                 bool from_packet) {
    // A caller-supplied payload must hold at least a long header. Packet payloads are checked
    // after pointer_field instead.
    if (!from_packet && size < kLongHeaderSize) return ZPR_ERROR_INVALID_STATE;
    // With unit start, byte 0 is pointer_field, and the section begins after it and the bytes it
    // skips: pointer 0 gives start 1, pointer 3 gives start 4.
    const ZPR_Size start = unit_start ? static_cast<ZPR_Size>(data[0]) + 1 : 0;
    // A unit start carries a section start: a pointer_field that reaches the end of the payload
    // points past it.
    if (unit_start && start >= size) {
        ResetGathering(section);
        return ZPR_ERROR_OUT_OF_RANGE;
    }
    const ZPR_Size available = size - start;
    const ZPR_UInt8* bytes = data + start;
    // bytes[1] bit 7 is section_syntax_indicator, so a long header needs 8 bytes here. A shorter
    // tail could only be parsed with zeros for its missing fields.
    if (from_packet && (available < kShortHeaderSize || ((bytes[1] & 0x80) && available < kLongHeaderSize))) {
        ResetGathering(section);
        return ZPR_SUCCESS;
    }
    QEL_PsiSectionHeader header{};
    ZPR_Size header_size = 0;
    ZPR_Result result = QEL_PsiSectionHeader_Parse(available, bytes, &header, &header_size);
    if (result == ZPR_SUCCESS) result = section->CheckTableId(header.table_id);
    if (result != ZPR_SUCCESS) {
        ResetGathering(section);
        // A section of another table is passed over with success and nothing is left gathering, so
        // a PID carrying several tables does not stop the reader.
        return result == QEL_ERROR_PSI_WRONG_TABLE ? ZPR_SUCCESS : result;
    }
    const ZPR_Size total = static_cast<ZPR_Size>(header.section_length) + 3;
    auto* raw = new (std::nothrow) ZPR_UInt8[total];
    if (raw == nullptr) {
        ResetGathering(section);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    delete[] section->raw;
    section->raw = raw;
    section->header = header;
    // Min keeps body inside raw when section_length is too small for the header: section_length 0
    // with the long form gives total 3, so body points at raw + 3, not raw + 8.
    section->body = raw + Min(header_size, total);
    section->received = 0;
    // The first payload may already hold the whole section, and Append stores only this section's
    // bytes.
    Append(section, bytes, available);
    return ZPR_SUCCESS;
}

ZPR_Result AddPayloadImpl(QEL_PsiSection* section, const ZPR_UInt8* data, ZPR_Size size, ZPR_Int32 unit_start,
                          bool from_packet) {
    // A completed table accepts nothing more until it is cleared and initialised again.
    if (section->complete) return ZPR_ERROR_INVALID_STATE;
    if (section->CheckTableId == nullptr || section->ParseBody == nullptr) return ZPR_ERROR_INVALID_STATE;
    // A section parsed before (not the last, or its parse failed): this payload starts anew.
    if (section->raw != nullptr && section->received >= TotalSize(section)) ResetGathering(section);

    if (section->raw != nullptr) {
        // Without unit start the whole payload continues the section. Size 0 also goes this way,
        // so data[0] below is never read from an empty payload.
        if (!unit_start || size == 0) {
            Append(section, data, size);
        } else {
            // The section ends before pointer_field's offset, where the next one starts.
            const ZPR_Size pointer = data[0];
            // size - 1 leaves out pointer_field itself. Min stops at the payload end when the
            // pointer reaches beyond it.
            Append(section, data + 1, Min(pointer, size - 1));
            if (Gathering(section)) {
                // Bytes went missing: the section cannot be completed.
                ResetGathering(section);
            } else {
                ZPR_CHECK(Finish(section));
                // Once the last section completes, the section start that follows in this payload
                // is not read, because the table is done.
                if (section->complete) return ZPR_SUCCESS;
                ResetGathering(section);
            }
            // Begin runs in packet mode here even for AddPayload, so a next-section header cut off
            // at the payload end is passed over instead of failing.
            ZPR_CHECK(Begin(section, data, size, unit_start, true));
        }
    } else {
        ZPR_CHECK(Begin(section, data, size, unit_start, from_packet));
    }
    // raw is null when the payload was passed over, and Gathering means more payloads are needed.
    // Otherwise a section that fit in one payload is finished at once.
    if (section->raw == nullptr || Gathering(section)) return ZPR_SUCCESS;
    return Finish(section);
}

}  // namespace

// header_size comes from section_syntax_indicator alone (3 or 8), so callers place body right
// after it. section_length is not checked against size here; Begin sizes raw from it.
ZPR_Result QEL_PsiSectionHeader_Parse(ZPR_Size size, const ZPR_UInt8* data, QEL_PsiSectionHeader* header,
                                      ZPR_Size* header_size) {
    if (data == nullptr || header == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_BitReader reader;
    ZPR_CHECK(QEL_BitReader_Init(&reader, data, size));
    *header = QEL_PsiSectionHeader{};
    header->table_id = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
    header->section_syntax_indicator = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBit(&reader));
    header->private_indicator = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBit(&reader));
    QEL_BitReader_SkipBits(&reader, 2);
    header->section_length = static_cast<ZPR_UInt16>(QEL_BitReader_ReadBits(&reader, 12));
    ZPR_Size parsed = kShortHeaderSize;
    if (header->section_syntax_indicator) {
        header->extension = QEL_BitReader_ReadBits(&reader, 24);
        header->section_number = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
        header->last_section_number = static_cast<ZPR_UInt8>(QEL_BitReader_ReadBits(&reader, 8));
        parsed = kLongHeaderSize;
    }
    if (header_size != nullptr) *header_size = parsed;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PsiSectionHeader_Serialize(const QEL_PsiSectionHeader* header, ZPR_UInt8* output) {
    if (header == nullptr || output == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Checked first, so a section_length that cannot fit 12 bits is refused instead of being cut
    // to its low bits.
    if (header->section_length > QEL_PSI_MAX_LENGTH_FIELD) return ZPR_ERROR_OUT_OF_RANGE;
    QEL_BitWriter writer;
    // The writer is bounded to exactly the 3- or 8-byte header, so output needs only that much
    // room.
    ZPR_CHECK(QEL_BitWriter_Init(&writer, output, static_cast<ZPR_Size>(HeaderSize(*header))));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, header->table_id, 8));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, header->section_syntax_indicator ? 1 : 0, 1));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, header->private_indicator & 1, 1));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, 0x3, 2));
    ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, header->section_length, 12));
    if (header->section_syntax_indicator) {
        // The mask keeps extension to its 24 bits; the two section numbers follow only in the long
        // form.
        ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, header->extension & 0xFFFFFF, 24));
        ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, header->section_number, 8));
        ZPR_CHECK(QEL_BitWriter_WriteBits(&writer, header->last_section_number, 8));
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PsiSection_AddPacket(QEL_PsiSection* section, const QEL_Mpeg2TsPacket* packet) {
    if (section == nullptr || packet == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (section->complete) return ZPR_ERROR_INVALID_STATE;
    // No payload (adaptation field only, or a packet with transport_error_indicator): nothing to add.
    if (packet->payload_size == 0) return ZPR_SUCCESS;
    const ZPR_Int32 unit_start = (packet->header_flags & QEL_TS_FLAG_PAYLOAD_UNIT_START) ? 1 : 0;
    // The rest of a section whose start was never seen (a stream that begins mid-section).
    if (!unit_start && !Gathering(section)) return ZPR_SUCCESS;
    return AddPayloadImpl(section, packet->payload, packet->payload_size, unit_start, true);
}

ZPR_Result QEL_PsiSection_AddPayload(QEL_PsiSection* section, const ZPR_UInt8* data, ZPR_Size size,
                                     ZPR_Int32 unit_start) {
    // Null data is allowed only with size 0.
    if (section == nullptr || (data == nullptr && size > 0)) return ZPR_ERROR_INVALID_PARAMETERS;
    return AddPayloadImpl(section, data, size, unit_start, false);
}

ZPR_Result QEL_PsiSection_Serialize(QEL_PsiSection* section) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (section->Serialize == nullptr) return ZPR_ERROR_NOT_IMPLEMENTED;
    return section->Serialize(section);
}

ZPR_Result QEL_PsiSection_WritePackets(QEL_PsiSection* section, ZPR_UInt16 pid, ZPR_DataBuffer* buffer,
                                       ZPR_Int32* continuity_counter) {
    if (section == nullptr || buffer == nullptr || continuity_counter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // A zero section_length or a missing raw leaves nothing to cut into packets.
    if (section->header.section_length == 0 || section->raw == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const auto total = static_cast<ZPR_Size>(TotalSize(section));
    // One extra byte for pointer_field, rounded up to whole 184-byte payloads: a 16-byte section
    // needs 17 bytes, one packet; a 184-byte section needs 185, two packets.
    const ZPR_Size packets = (total + 1 + kPayloadSize - 1) / kPayloadSize;  // pointer_field + section
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(buffer, packets * QEL_MPEG2_TS_PACKET_SIZE));
    ZPR_UInt8* out = ZPR_DataBuffer_GetWritableData(buffer);
    // The counter runs unwrapped in 32 bits; the header writer keeps only its low 4 bits.
    ZPR_UInt32 counter = static_cast<ZPR_UInt32>(*continuity_counter);
    ZPR_Size written = 0;
    for (ZPR_Size i = 0; i < packets; ++i, out += QEL_MPEG2_TS_PACKET_SIZE) {
        // No transport error, unit start on the first packet only, transport_priority 1,
        // scrambling 0, payload only.
        QEL_Mpeg2TsPacketHeader_Write(out, 0, i == 0 ? 1 : 0, 1, pid, 0, QEL_TS_AFC_PAYLOAD, counter);
        ++counter;
        ZPR_Size at = 4;
        if (i == 0) out[at++] = 0;  // pointer_field
        // Room is 183 bytes in the first packet (after pointer_field) and 184 in later ones. The
        // last packet takes what is left, and 0xFF fills the rest.
        const ZPR_Size count = Min(QEL_MPEG2_TS_PACKET_SIZE - at, total - written);
        std::memcpy(out + at, section->raw + written, count);
        written += count;
        at += count;
        std::memset(out + at, 0xFF, QEL_MPEG2_TS_PACKET_SIZE - at);
    }
    *continuity_counter = static_cast<ZPR_Int32>(counter);
    return ZPR_SUCCESS;
}

void QEL_PsiSection_Clear(QEL_PsiSection* section) {
    if (section == nullptr) return;
    // Gathering state is dropped before the table's Clear, which may zero the whole object.
    ResetGathering(section);
    if (section->Clear != nullptr) section->Clear(section);
}

ZPR_Int32 QEL_PsiSection_GetBodySize(const QEL_PsiSection* section) {
    const ZPR_Int32 length = section->header.section_length;
    if (!section->header.section_syntax_indicator) return length;
    // The long form spends 5 bytes of section_length on header fields after it and 4 on the
    // CRC_32, so section_length 13 gives 4 body bytes.
    return length + 3 - static_cast<ZPR_Int32>(kLongHeaderSize + kCrcSize);
}

ZPR_Result QEL_PsiSection_PrepareRaw(QEL_PsiSection* section, ZPR_Size body_size) {
    if (section == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const ZPR_Size header_size = HeaderSize(section->header);
    const ZPR_Size trailer = section->header.section_syntax_indicator ? kCrcSize : 0;
    // body_size is bounded before the sum below, so the sum cannot wrap.
    if (body_size > QEL_PSI_MAX_LENGTH_FIELD) return ZPR_ERROR_OUT_OF_RANGE;
    // section_length counts what follows its own field: the rest of the header (0 or 5 bytes), the
    // body and the CRC_32. Body 20 with the long form gives 29, a total of 32.
    const ZPR_Size section_length = header_size - 3 + body_size + trailer;
    if (section_length > QEL_PSI_MAX_LENGTH_FIELD) return ZPR_ERROR_OUT_OF_RANGE;
    const ZPR_Size total = section_length + 3;
    // Value-initialised, so body bytes the table leaves unwritten, and the CRC slot before
    // SealRaw, are zero.
    auto* raw = new (std::nothrow) ZPR_UInt8[total]();
    if (raw == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_PsiSectionHeader header = section->header;
    header.section_length = static_cast<ZPR_UInt16>(section_length);
    const ZPR_Result result = QEL_PsiSectionHeader_Serialize(&header, raw);
    if (result != ZPR_SUCCESS) {
        delete[] raw;
        return result;
    }
    delete[] section->raw;
    section->raw = raw;
    section->header = header;
    section->body = raw + header_size;
    // received equal to total marks raw as a full section. Gathering is then false, and the next
    // AddPayload starts afresh.
    section->received = static_cast<ZPR_Int32>(total);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PsiSection_SealRaw(QEL_PsiSection* section) {
    if (section == nullptr || section->raw == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (!section->header.section_syntax_indicator) return ZPR_SUCCESS;
    const auto total = static_cast<ZPR_Size>(TotalSize(section));
    // A long-form section needs 12 bytes for header and CRC_32. This must run after the body is
    // written, because the CRC covers it.
    if (total < kLongHeaderSize + kCrcSize) return ZPR_ERROR_INVALID_STATE;
    // The CRC_32 of every byte before the last four is stored in them big-endian, the form Finish
    // compares against.
    ZPR_BytesFromInt32Be(section->raw + total - kCrcSize, QEL_ComputeCrc32(section->raw, total - kCrcSize));
    return ZPR_SUCCESS;
}
