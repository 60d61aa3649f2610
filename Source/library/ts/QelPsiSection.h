#pragma once
// One PSI table read from, or written to, TS packets. A table type embeds QEL_PsiSection as its
// first member (named base) and its Init fills the four operations. Reading gathers one section
// at a time from consecutive payloads of a PID, parses its body, checks its CRC_32 and marks the
// table complete at its last section; writing cuts the raw section into 188-byte packets.

#include "QelTsPacket.h"
#include "ZprDataBuffer.h"
#include "ZprResults.h"

inline constexpr ZPR_Int32 QEL_PSI_CRC_NONE = 0;
inline constexpr ZPR_Int32 QEL_PSI_CRC_CORRECT = 1;
inline constexpr ZPR_Int32 QEL_PSI_CRC_WRONG = 2;

// Largest value of a 12-bit length field.
inline constexpr ZPR_UInt32 QEL_PSI_MAX_LENGTH_FIELD = 0x0FFF;

struct QEL_PsiSectionHeader {
    ZPR_UInt8 table_id;
    ZPR_UInt8 section_syntax_indicator;   // 0: 3-byte header, no CRC; 1: 8-byte header and CRC_32
    ZPR_UInt8 private_indicator;
    ZPR_UInt16 section_length;
    // The next three only with section_syntax_indicator 1. extension holds table_id_extension
    // (16 bits), 2 reserved bits, version_number (5) and current_next_indicator (1).
    ZPR_UInt32 extension;
    ZPR_UInt8 section_number;
    ZPR_UInt8 last_section_number;
};

struct QEL_PsiSection {
    ZPR_Int32 complete;     // 1 once the section numbered last_section_number has been parsed
    ZPR_Int32 crc_status;   // QEL_PSI_CRC_*
    ZPR_Result (*Serialize)(QEL_PsiSection* section);     // builds raw from the table fields; null for the PAT
    ZPR_Result (*CheckTableId)(ZPR_UInt8 table_id);       // 0, or -120005 for another table
    ZPR_Result (*ParseBody)(QEL_PsiSection* section);     // adds the body's content to the table fields
    void (*Clear)(QEL_PsiSection* section);               // frees the table fields
    QEL_PsiSectionHeader header;
    ZPR_UInt8* body;        // into raw, just after the header
    // section_length + 3 bytes from table_id on, CRC_32 included; an array from
    // new (std::nothrow) ZPR_UInt8[] (table code makes it with QEL_PsiSection_PrepareRaw).
    ZPR_UInt8* raw;
    ZPR_Int32 received;     // bytes of raw filled so far
};

// Reads a 3- or 8-byte header from size bytes (fields past them read as zero).
ZPR_Result QEL_PsiSectionHeader_Parse(ZPR_Size size, const ZPR_UInt8* data, QEL_PsiSectionHeader* header,
                                      ZPR_Size* header_size);
// Writes 3 or 8 bytes (reserved bits as ones). -10006 for a section_length above 0xFFF.
ZPR_Result QEL_PsiSectionHeader_Serialize(const QEL_PsiSectionHeader* header, ZPR_UInt8* output);

// Feeds one packet of the table's PID. A packet without payload bytes adds nothing, and a packet
// without payload_unit_start_indicator is passed over while no section is being gathered.
ZPR_Result QEL_PsiSection_AddPacket(QEL_PsiSection* section, const QEL_Mpeg2TsPacket* packet);
// Feeds payload bytes; with the unit-start flag the first byte is pointer_field. A whole raw
// section can be given at once without the flag. -10004 on a complete object or for a section
// start of fewer than 8 bytes; sections of other tables are passed over with 0.
ZPR_Result QEL_PsiSection_AddPayload(QEL_PsiSection* section, const ZPR_UInt8* data, ZPR_Size size,
                                     ZPR_Int32 unit_start);
// Runs the table's Serialize operation; -10005 when the table has none.
ZPR_Result QEL_PsiSection_Serialize(QEL_PsiSection* section);
// Replaces the buffer's data with the raw section as ceil((section_length + 4) / 184) packets of
// the PID: pointer_field 0 and payload_unit_start_indicator on the first, transport_priority on
// all, 0xFF after the section. Each packet carries the low 4 bits of the counter, which then
// grows by one (it is not wrapped). -10003 without raw bytes or with section_length 0.
ZPR_Result QEL_PsiSection_WritePackets(QEL_PsiSection* section, ZPR_UInt16 pid, ZPR_DataBuffer* buffer,
                                       ZPR_Int32* continuity_counter);
// Frees raw, zeroes header, body, raw and received, then calls the table's Clear, which may zero
// the whole object: initialise it again with its table's Init before reuse.
void QEL_PsiSection_Clear(QEL_PsiSection* section);

// Bytes of body between the header and the CRC_32 (section_length with section_syntax_indicator
// 0, section_length - 9 with 1); negative for a section too short for its header and CRC.
ZPR_Int32 QEL_PsiSection_GetBodySize(const QEL_PsiSection* section);

// For table Serialize operations: with the header fields set (table_id, section_syntax_indicator,
// private_indicator and, with syntax 1, extension and section numbers), replaces raw by a zeroed
// section with room for body_size body bytes (and the CRC_32 with syntax 1), sets section_length,
// writes the header and points body after it. -10006 when section_length would not fit its 12
// bits, -10000 out of memory; the old section stays on failure.
ZPR_Result QEL_PsiSection_PrepareRaw(QEL_PsiSection* section, ZPR_Size body_size);
// With section_syntax_indicator 1 writes the CRC_32 over the bytes before it; 0.
ZPR_Result QEL_PsiSection_SealRaw(QEL_PsiSection* section);
