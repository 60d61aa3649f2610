/*
 * Tests the PSI section gatherer. Packets or raw payloads are fed into a QEL_PsiSection, which
 * collects one section's bytes, checks its CRC_32 and hands the body to the table's ParseBody
 * hook. A probe table of table_id 0x42 supplies the CheckTableId, ParseBody and Clear hooks and
 * records every body, so tests can compare bodies byte for byte; PAT and PMT objects exercise the
 * real tables. Helpers build sections with correct CRCs and cut them into PID 0x50 packets. The
 * later tests gather the PAT and PMT sections of fixture streams and check them against what
 * tshark reports.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QelBitStream.h"
#include "QelPat.h"
#include "QelPmt.h"
#include "QelPsiSection.h"
#include "TsTestSupport.h"
#include "ZprByteOrder.h"
#include "ZprDataBuffer.h"

using ts_test::Bytes;
using ts_test::Concat;
using ts_test::Hex;
using ts_test::MakePacket;

namespace {

// A table of table_id 0x42 that records the body of every section it parses.
struct ProbeTable {
    // Must stay the first member: ProbeParseBody and ProbeClear reinterpret a QEL_PsiSection
    // pointer as a ProbeTable, which only works because base sits at offset zero.
    QEL_PsiSection base;
    // Points at the owning Probe's vector; Probe::Init sets it.
    std::vector<Bytes>* bodies;
};

// Accepts only table_id 0x42; any other id gives QEL_ERROR_PSI_WRONG_TABLE.
ZPR_Result ProbeCheckTableId(ZPR_UInt8 table_id) { return table_id == 0x42 ? ZPR_SUCCESS : QEL_ERROR_PSI_WRONG_TABLE; }

// Copies GetBodySize bytes from section->body into the probe's list. The tests show this is the
// bytes after the header, without the CRC_32 of a syntax 1 section.
ZPR_Result ProbeParseBody(QEL_PsiSection* section) {
    auto* probe = reinterpret_cast<ProbeTable*>(section);
    const ZPR_Int32 size = QEL_PsiSection_GetBodySize(section);
    // A negative size is reported as out of range rather than used as a copy length.
    if (size < 0) return ZPR_ERROR_OUT_OF_RANGE;
    probe->bodies->emplace_back(section->body, section->body + size);
    return ZPR_SUCCESS;
}

// Zeroes the whole base, hook pointers included, so Probe::Init must run again before the object
// gathers anything else; the bodies pointer is left untouched.
void ProbeClear(QEL_PsiSection* section) { reinterpret_cast<ProbeTable*>(section)->base = QEL_PsiSection{}; }

// A probe table object that frees its section on scope exit.
struct Probe {
    ProbeTable table{};
    std::vector<Bytes> bodies;
    Probe() { Init(); }
    // Releases whatever the section still holds, so tests using Probe need not clear it
    // themselves.
    ~Probe() { QEL_PsiSection_Clear(&table.base); }
    // Resets the base and installs the three hooks. Tests call it again after QEL_PsiSection_Clear
    // before reusing the probe.
    void Init() {
        table.base = QEL_PsiSection{};
        table.base.CheckTableId = ProbeCheckTableId;
        table.base.ParseBody = ProbeParseBody;
        table.base.Clear = ProbeClear;
        table.bodies = &bodies;
    }
    QEL_PsiSection* section() { return &table.base; }
};

// A section of table 0x42 with syntax 1: 8-byte header, body, correct CRC_32.
Bytes LongSection(const Bytes& body, ZPR_UInt8 section_number = 0, ZPR_UInt8 last_section_number = 0) {
    // section_length counts every byte after the length field: 5 remaining header bytes, the body
    // and 4 CRC bytes. A 391-byte body gives 400. The value must stay below 4096, because only its
    // upper 4 bits fit into byte 1.
    const std::size_t length = 5 + body.size() + 4;
    Bytes s = {0x42, static_cast<ZPR_UInt8>(0xB0 | (length >> 8)), static_cast<ZPR_UInt8>(length), 0x00, 0x01, 0xC1,
               section_number, last_section_number};
    s.insert(s.end(), body.begin(), body.end());
    // The CRC covers every byte before it and is appended most significant byte first, so the
    // gatherer reports QEL_PSI_CRC_CORRECT.
    const ZPR_UInt32 crc = QEL_ComputeCrc32(s.data(), static_cast<ZPR_Size>(s.size()));
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<ZPR_UInt8>(crc >> shift));
    return s;
}

// Bytes start, start+1, … wrapping at 256, so every body offset holds a checkable value.
Bytes Counting(std::size_t size, ZPR_UInt8 start = 0) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<ZPR_UInt8>(start + i);
    return b;
}

// Cuts a section into packets of PID 0x50: pointer_field `pointer` (and that many filler bytes)
// before it in the first packet, 0xFF after it in the last.
std::vector<Bytes> Packetize(const Bytes& section, ZPR_UInt8 pointer = 0) {
    std::vector<Bytes> packets;
    // The pointer byte and its filler precede the section, so the first packet carries fewer
    // section bytes than the later ones.
    Bytes stream = Concat({{pointer}, Bytes(pointer, 0xEE), section});
    // Each packet carries 184 payload bytes, and only the first has payload_unit_start set. The
    // continuity counter is the packet's index. A 400-byte section_length gives 403 section bytes
    // plus 1 pointer byte, so 404 bytes fill 184, 184 and 36.
    for (std::size_t at = 0; at < stream.size(); at += 184) {
        const Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 184, stream.size())));
        packets.push_back(MakePacket(0x50, at == 0, 1, static_cast<ZPR_UInt8>(packets.size()), chunk));
    }
    return packets;
}

// Parses 188 bytes into a packet and feeds it to the section. A parse failure is recorded as a
// test failure, but the packet is still passed on.
ZPR_Result AddPacketBytes(QEL_PsiSection* section, const Bytes& bytes) {
    QEL_Mpeg2TsPacket packet;
    EXPECT_EQ(QEL_Mpeg2TsPacket_Parse(bytes.data(), &packet), ZPR_SUCCESS);
    return QEL_PsiSection_AddPacket(section, &packet);
}

// A 16-byte PAT section with its CRC_32. Bytes 10 and 11 hold a PMT PID, which the next test
// changes.
const Bytes kPat = Hex("00 B0 0D 00 01 C1 00 00 00 01 E1 00 E8 F9 5E 7D");

TEST(PsiSection, GathersASectionOverSeveralPacketsAndChecksItsCrc) {
    Probe probe;
    // A 391-byte body gives section_length 400, which needs three packets.
    const Bytes body = Counting(400 - 9);
    const std::vector<Bytes> packets = Packetize(LongSection(body));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(AddPacketBytes(probe.section(), packets[0]), ZPR_SUCCESS);
    EXPECT_EQ(AddPacketBytes(probe.section(), packets[1]), ZPR_SUCCESS);
    // After two packets the section is still partial, and no body has been parsed yet.
    EXPECT_EQ(probe.section()->complete, 0);
    EXPECT_TRUE(probe.bodies.empty());
    EXPECT_EQ(AddPacketBytes(probe.section(), packets[2]), ZPR_SUCCESS);
    EXPECT_EQ(probe.section()->complete, 1);
    EXPECT_EQ(probe.section()->crc_status, QEL_PSI_CRC_CORRECT);
    ASSERT_EQ(probe.bodies.size(), 1u);
    EXPECT_EQ(probe.bodies[0], body) << "the body ends before the CRC_32";
    EXPECT_EQ(probe.section()->header.section_length, 400);

    // Once complete, the object refuses further packets until it is cleared.
    EXPECT_EQ(AddPacketBytes(probe.section(), packets[0]), ZPR_ERROR_INVALID_STATE) << "complete";
    QEL_PsiSection_Clear(probe.section());
    // The Clear hook wiped the hooks, so Init reinstalls them before the probe gathers again.
    probe.Init();
    EXPECT_EQ(AddPacketBytes(probe.section(), packets[0]), ZPR_SUCCESS);
}

TEST(PsiSection, WrongCrcStillCompletes) {
    QEL_Pat pat;
    ASSERT_EQ(QEL_Pat_Init(&pat), ZPR_SUCCESS);
    Bytes changed = kPat;
    changed[11] = 0x02;  // PID 0x102
    // Only byte 11 changes and the CRC is not recomputed, so the CRC check must fail.
    ASSERT_EQ(QEL_PsiSection_AddPayload(&pat.base, changed.data(), static_cast<ZPR_Size>(changed.size()), 0), ZPR_SUCCESS);
    EXPECT_EQ(pat.base.complete, 1);
    EXPECT_EQ(pat.base.crc_status, QEL_PSI_CRC_WRONG);
    ZPR_UInt16 pid = 0;
    // The body is parsed even though the CRC is wrong, so the changed PID is visible.
    EXPECT_EQ(QEL_Pat_GetFirstPmtPid(&pat, &pid), ZPR_SUCCESS);
    EXPECT_EQ(pid, 0x102);
    QEL_PsiSection_Clear(&pat.base);
}

TEST(PsiSection, PointerFieldAndOtherTablesOnThePid) {
    {
        Probe probe;
        const Bytes body = Counting(20, 0x30);
        // pointer_field 5 skips five filler bytes before the section, and the body still starts at
        // the section header.
        EXPECT_EQ(AddPacketBytes(probe.section(), Packetize(LongSection(body), 5)[0]), ZPR_SUCCESS);
        ASSERT_EQ(probe.bodies.size(), 1u);
        EXPECT_EQ(probe.bodies[0], body);
    }
    {
        // A section of another table is passed over and leaves the object empty.
        QEL_Pat pat;
        QEL_Pat_Init(&pat);
        Bytes pmt = kPat;
        // Gives the section table_id 0x02, which the PAT refuses. AddPacket still succeeds, but
        // nothing is kept.
        pmt[0] = 0x02;
        EXPECT_EQ(AddPacketBytes(&pat.base, Packetize(pmt)[0]), ZPR_SUCCESS);
        EXPECT_EQ(pat.base.raw, nullptr);
        EXPECT_EQ(pat.base.complete, 0);
        EXPECT_EQ(ZPR_List_GetItemCount(pat.programmes), 0u);
        QEL_PsiSection_Clear(&pat.base);
    }
    // pointer_field past the end of the payload: 183 leaves no byte of the payload for the
    // section the unit start announces.
    for (const ZPR_UInt8 pointer : {183, 184, 255}) {
        SCOPED_TRACE(static_cast<int>(pointer));
        Probe probe;
        Bytes packet = Packetize(LongSection({}))[0];
        // Byte 4 is the pointer_field, because Packetize's packets have a 4-byte header and no
        // adaptation field. 1 pointer byte plus 183 skipped bytes uses all 184 payload bytes; 184
        // and 255 point past the payload.
        packet[4] = pointer;
        EXPECT_EQ(AddPacketBytes(probe.section(), packet), ZPR_ERROR_OUT_OF_RANGE);
        EXPECT_EQ(probe.section()->raw, nullptr);
    }
}

TEST(PsiSection, PacketsWithoutPayloadOrWithoutASectionStartAddNothing) {
    Probe probe;
    // A 300-byte body makes a 313-byte stream with the pointer byte, so there are two packets and
    // packets[1] has no unit start.
    const Bytes section = LongSection(Counting(300));
    const std::vector<Bytes> packets = Packetize(section);
    // A stream that starts in the middle of the section, and packets without payload bytes:
    // adaptation field only, and a transport error.
    const Bytes adaptation_only = MakePacket(0x50, false, 2, 0, Concat({{183, 0x00}}));
    const Bytes transport_error = MakePacket(0x50, true, 1, 0, packets[0], 0xFF, true);
    // None of these packets starts a section, so nothing is gathered and raw stays null.
    for (const Bytes* p : {&packets[1], &adaptation_only, &transport_error}) {
        EXPECT_EQ(AddPacketBytes(probe.section(), *p), ZPR_SUCCESS);
        EXPECT_EQ(probe.section()->raw, nullptr);
    }
    EXPECT_EQ(AddPacketBytes(probe.section(), packets[0]), ZPR_SUCCESS);
    // A packet without payload arriving mid-section neither aborts nor corrupts the section being
    // gathered.
    EXPECT_EQ(AddPacketBytes(probe.section(), adaptation_only), ZPR_SUCCESS) << "also while gathering";
    EXPECT_EQ(AddPacketBytes(probe.section(), packets[1]), ZPR_SUCCESS);
    EXPECT_EQ(probe.section()->complete, 1);
    EXPECT_EQ(probe.section()->crc_status, QEL_PSI_CRC_CORRECT);
}

TEST(PsiSection, ASectionEndingInThePacketWhereTheNextStarts) {
    // Section 0 ends 10 bytes into a packet whose pointer_field is 10; section 1 starts there.
    Probe probe;
    // A 181-byte body gives 8 + 181 + 4 = 193 bytes, which is 183 bytes in the first packet after
    // its pointer byte and 10 in the next.
    const Bytes first = LongSection(Counting(183 + 10 - 12), 0, 1);
    const Bytes second = LongSection(Counting(30, 0x80), 1, 1);
    ASSERT_EQ(first.size(), 183u + 10u);
    const Bytes p1 = MakePacket(0x50, true, 1, 0, Concat({{0}, Bytes(first.begin(), first.begin() + 183)}));
    // pointer_field 10 covers the 10 bytes that finish section 0, and section 1 follows at once in
    // the same payload.
    const Bytes p2 = MakePacket(0x50, true, 1, 1, Concat({{10}, Bytes(first.begin() + 183, first.end()), second}));
    EXPECT_EQ(AddPacketBytes(probe.section(), p1), ZPR_SUCCESS);
    EXPECT_EQ(AddPacketBytes(probe.section(), p2), ZPR_SUCCESS);
    ASSERT_EQ(probe.bodies.size(), 2u);
    EXPECT_EQ(probe.bodies[0], Counting(183 + 10 - 12)) << "pointer_field is not part of the section";
    EXPECT_EQ(probe.bodies[1], Counting(30, 0x80));
    // The object ends up holding the later section, which is complete because its section_number
    // equals last_section_number.
    EXPECT_EQ(probe.section()->complete, 1);
    EXPECT_EQ(probe.section()->crc_status, QEL_PSI_CRC_CORRECT);

    // When the earlier section lost bytes it is dropped, and the new one is gathered.
    Probe lossy;
    // Only 4 of the 10 remaining bytes arrive before the new section starts, so section 0 is 6
    // bytes short. It is dropped without a parsed body, and section 1 is gathered from the pointer
    // onwards.
    const Bytes p2_short = MakePacket(0x50, true, 1, 1, Concat({{4}, Bytes(first.begin() + 183, first.begin() + 187), second}));
    EXPECT_EQ(AddPacketBytes(lossy.section(), p1), ZPR_SUCCESS);
    EXPECT_EQ(AddPacketBytes(lossy.section(), p2_short), ZPR_SUCCESS);
    ASSERT_EQ(lossy.bodies.size(), 1u);
    EXPECT_EQ(lossy.bodies[0], Counting(30, 0x80));
}

TEST(PsiSection, AHeaderCutByThePacketEndIsNotReadAsZeros) {
    Probe probe;
    // pointer_field 181: only 2 bytes of the section lie in this packet.
    const Bytes packet = MakePacket(0x50, true, 1, 0, Concat({{181}, Bytes(181, 0xEE), {0x42, 0xB0}}));
    EXPECT_EQ(AddPacketBytes(probe.section(), packet), ZPR_SUCCESS);
    EXPECT_EQ(probe.section()->raw, nullptr);
    EXPECT_EQ(probe.section()->complete, 0);
}

TEST(PsiSection, SectionsOfOneTableInArrivalOrder) {
    // section_length 13 makes each section 16 bytes once the CRC is appended, hence the size 16
    // passed below. The two differ in section_number and in their programme entry.
    const Bytes first = Hex("00 B0 0D 00 01 C1 00 01 00 01 E1 00");
    const Bytes second = Hex("00 B0 0D 00 01 C1 01 01 00 02 E2 00");
    auto with_crc = [](Bytes s) {
        const ZPR_UInt32 crc = QEL_ComputeCrc32(s.data(), static_cast<ZPR_Size>(s.size()));
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<ZPR_UInt8>(crc >> shift));
        return s;
    };
    for (bool reversed : {false, true}) {
        QEL_Pat pat;
        QEL_Pat_Init(&pat);
        const Bytes a = with_crc(reversed ? second : first);
        const Bytes b = with_crc(reversed ? first : second);
        EXPECT_EQ(QEL_PsiSection_AddPayload(&pat.base, a.data(), 16, 0), ZPR_SUCCESS);
        // The test expects a table to be complete when the section carrying last_section_number
        // arrives. When that section comes first, the table completes with that section alone.
        EXPECT_EQ(pat.base.complete, reversed ? 1 : 0);
        if (!reversed) {
            EXPECT_EQ(QEL_PsiSection_AddPayload(&pat.base, b.data(), 16, 0), ZPR_SUCCESS);
            EXPECT_EQ(pat.base.complete, 1);
            // Gathered in order, both sections add their programme to the same PAT.
            EXPECT_EQ(ZPR_List_GetItemCount(pat.programmes), 2u);
            ZPR_UInt16 pid = 0;
            EXPECT_EQ(QEL_Pat_GetPmtPidForProgram(&pat, 2, &pid), ZPR_SUCCESS);
            EXPECT_EQ(pid, 0x200);
        }
        QEL_PsiSection_Clear(&pat.base);
    }
}

TEST(PsiSection, AddPayloadTakesWholeRawSections) {
    Probe probe;
    const Bytes section = LongSection(Counting(4));
    // Fewer than the 8 bytes of a long header is refused as INVALID_STATE.
    EXPECT_EQ(QEL_PsiSection_AddPayload(probe.section(), section.data(), 7, 0), ZPR_ERROR_INVALID_STATE)
        << "a section start of fewer than 8 bytes";
    EXPECT_EQ(QEL_PsiSection_AddPayload(probe.section(), section.data(), static_cast<ZPR_Size>(section.size()), 0),
              ZPR_SUCCESS);
    EXPECT_EQ(probe.section()->complete, 1);
    // A short (syntax 0) section: no CRC, body of section_length bytes.
    Probe short_form;
    // Byte 1 0x70 clears section_syntax_indicator and sets private_indicator. section_length 5
    // makes the whole section 3 + 5 = 8 bytes, with no CRC.
    const Bytes private_section = Concat({{0x42, 0x70, 0x05}, Counting(5, 0x10)});
    EXPECT_EQ(QEL_PsiSection_AddPayload(short_form.section(), private_section.data(), 8, 0), ZPR_SUCCESS);
    EXPECT_EQ(short_form.section()->complete, 1);
    EXPECT_EQ(short_form.section()->crc_status, QEL_PSI_CRC_NONE);
    EXPECT_EQ(short_form.section()->header.private_indicator, 1);
    ASSERT_EQ(short_form.bodies.size(), 1u);
    EXPECT_EQ(short_form.bodies[0], Counting(5, 0x10));
}

// One expected result of WritePackets for a syntax 0 section of 3 + section_length bytes.
struct WriteCase {
    ZPR_UInt16 section_length;
    ZPR_Size packets;
    // How many section bytes the last packet carries before its 0xFF stuffing.
    ZPR_Size section_bytes_in_last;
};

TEST(PsiSection, WritePacketsCutsTheSectionIntoPackets) {
    // The first packet fits 183 section bytes after the pointer_field, and later ones fit 184. So
    // 180 gives 183 bytes in one full packet, 181 gives 184 bytes and spills 1 byte into a second,
    // 364 gives 367 = 183 + 184, 365 spills 1 byte into a third, and 13 gives 16 bytes in one
    // packet.
    const WriteCase cases[] = {{180, 1, 183}, {181, 2, 1}, {364, 2, 184}, {365, 3, 1}, {13, 1, 16}};
    for (const WriteCase& c : cases) {
        Probe probe;
        const Bytes section = Concat({{0x42, static_cast<ZPR_UInt8>(0x70 | (c.section_length >> 8)),
                                       static_cast<ZPR_UInt8>(c.section_length)},
                                      Counting(c.section_length, 1)});
        ASSERT_EQ(QEL_PsiSection_AddPayload(probe.section(), section.data(), static_cast<ZPR_Size>(section.size()), 0),
                  ZPR_SUCCESS);
        ZPR_DataBuffer* buffer = nullptr;
        ASSERT_EQ(ZPR_DataBuffer_Create(0, &buffer), ZPR_SUCCESS);
        // Filling the buffer first shows WritePackets replaces its contents, since only the new
        // packets' bytes may remain.
        ZPR_DataBuffer_SetData(buffer, Bytes(1000, 0xAB).data(), 1000);
        // Starting at 15 makes the second packet's counter wrap to 0 in the header. The returned
        // counter is expected to be 15 + packets, not wrapped.
        ZPR_Int32 counter = 15;
        ASSERT_EQ(QEL_PsiSection_WritePackets(probe.section(), 0x1234, buffer, &counter), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_DataBuffer_GetDataSize(buffer), c.packets * 188) << c.section_length;
        EXPECT_EQ(counter, static_cast<ZPR_Int32>(15 + c.packets));
        const ZPR_UInt8* out = ZPR_DataBuffer_GetData(buffer);
        Bytes carried;
        for (ZPR_Size i = 0; i < c.packets; ++i) {
            const ZPR_UInt8* p = out + 188 * i;
            // Only the first packet has payload_unit_start set. The fourth byte is the
            // payload-only flag 0x10 with the counter in its low nibble.
            const Bytes header = Concat({Hex(i == 0 ? "47 72 34" : "47 32 34"),
                                         {static_cast<ZPR_UInt8>(0x10 | ((15 + i) & 0xF))}});
            EXPECT_EQ(Bytes(p, p + 4), header) << c.section_length << " packet " << i;
            const ZPR_Size start = i == 0 ? 5 : 4;
            if (i == 0) {
                EXPECT_EQ(p[4], 0) << "pointer_field";
            }
            // The first packet's payload starts after the pointer_field, and later packets start
            // right after the header.
            carried.insert(carried.end(), p + start, p + 188);
        }
        EXPECT_EQ(Bytes(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(section.size())), section);
        EXPECT_EQ(Bytes(carried.begin() + static_cast<std::ptrdiff_t>(section.size()), carried.end()),
                  Bytes(carried.size() - section.size(), 0xFF));
        const ZPR_Size last_start = c.packets == 1 ? 5 : 4;
        // Subtracting the stuffing from the last packet's payload gives the section bytes it
        // carries.
        EXPECT_EQ(188 - last_start - (carried.size() - section.size()), c.section_bytes_in_last) << c.section_length;
        ZPR_DataBuffer_Destroy(buffer);
    }
}

TEST(PsiSection, WritePacketsRefusals) {
    Probe probe;
    ZPR_DataBuffer* buffer = nullptr;
    ASSERT_EQ(ZPR_DataBuffer_Create(0, &buffer), ZPR_SUCCESS);
    ZPR_Int32 counter = 3;
    // A section with nothing gathered cannot be written.
    EXPECT_EQ(QEL_PsiSection_WritePackets(probe.section(), 0x50, buffer, &counter), ZPR_ERROR_INVALID_PARAMETERS);
    ZPR_DataBuffer_Destroy(buffer);

    // A 200-byte body gives 213 section bytes, more than the 183 one packet can hold.
    const Bytes section = LongSection(Counting(200));
    ASSERT_EQ(QEL_PsiSection_AddPayload(probe.section(), section.data(), static_cast<ZPR_Size>(section.size()), 0),
              ZPR_SUCCESS);
    // Caller memory too small for two packets.
    Bytes memory(188);
    ASSERT_EQ(ZPR_DataBuffer_Create(0, &buffer), ZPR_SUCCESS);
    ZPR_DataBuffer_SetBuffer(buffer, memory.data(), 188);
    // Memory supplied by the caller cannot grow to the 376 bytes needed. The write is refused and
    // the counter left as it was.
    EXPECT_EQ(QEL_PsiSection_WritePackets(probe.section(), 0x50, buffer, &counter), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(counter, 3);
    ZPR_DataBuffer_Destroy(buffer);

    // The probe installs only three hooks, and Serialize on it reports NOT_IMPLEMENTED.
    EXPECT_EQ(QEL_PsiSection_Serialize(probe.section()), ZPR_ERROR_NOT_IMPLEMENTED);
}

TEST(PsiSection, LengthFieldsAreRangeChecked) {
    Probe probe;
    probe.section()->header.table_id = 0x42;
    probe.section()->header.section_syntax_indicator = 1;
    // 4086 body bytes + 5 + 4 = 4095, the largest value a 12-bit section_length can hold.
    EXPECT_EQ(QEL_PsiSection_PrepareRaw(probe.section(), 4095 - 9), ZPR_SUCCESS);
    EXPECT_EQ(probe.section()->header.section_length, 4095);
    ZPR_UInt8* kept = probe.section()->raw;
    // 4087 would make 4096. It is refused, and the previously prepared raw buffer is kept.
    EXPECT_EQ(QEL_PsiSection_PrepareRaw(probe.section(), 4095 - 8), ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(probe.section()->raw, kept) << "the old section stays";
    // A size near the 32-bit limit must be refused instead of wrapping when the header and CRC
    // bytes are added.
    EXPECT_EQ(QEL_PsiSection_PrepareRaw(probe.section(), 0xFFFFFFF0u), ZPR_ERROR_OUT_OF_RANGE);

    QEL_PsiSectionHeader header{};
    header.section_length = 0x1000;
    ZPR_UInt8 out[8];
    EXPECT_EQ(QEL_PsiSectionHeader_Serialize(&header, out), ZPR_ERROR_OUT_OF_RANGE);
}

TEST(PsiSection, HeaderRoundTrip) {
    const Bytes long_header = Hex("02 B0 1D 00 01 C3 05 07");
    QEL_PsiSectionHeader header{};
    ZPR_Size size = 0;
    // The first argument is the number of bytes available; a long header consumes all 8.
    ASSERT_EQ(QEL_PsiSectionHeader_Parse(8, long_header.data(), &header, &size), ZPR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(header.section_length, 0x1D);
    // extension is the 24 bits from byte 3 through byte 5, here 0x0001C3.
    EXPECT_EQ(header.extension, 0x0001C3u);
    EXPECT_EQ(header.section_number, 5);
    EXPECT_EQ(header.last_section_number, 7);
    ZPR_UInt8 out[8];
    ASSERT_EQ(QEL_PsiSectionHeader_Serialize(&header, out), ZPR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 8), long_header);

    // Byte 1 0x40 means syntax 0 with private_indicator set, so only 3 bytes are read.
    const Bytes short_header = Hex("80 40 58");  // reserved bits 00 on input are written as 11
    ASSERT_EQ(QEL_PsiSectionHeader_Parse(3, short_header.data(), &header, &size), ZPR_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(header.private_indicator, 1);
    ASSERT_EQ(QEL_PsiSectionHeader_Serialize(&header, out), ZPR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 3), Hex("80 70 58"));
    // A size that converts to the largest ZPR_Size is refused as out of range.
    EXPECT_EQ(QEL_PsiSectionHeader_Parse(static_cast<ZPR_Size>(-1), short_header.data(), &header, &size),
              ZPR_ERROR_OUT_OF_RANGE);
}

// ---- Real streams ----

struct GatheredSection {
    // Index of the packet in which the section completed.
    std::size_t packet_index;
    ZPR_UInt16 pid;
    ZPR_Int32 crc_status;
};

// Gathers every PAT and PMT section of a stream, checking each one's bytes as it completes:
// the PAT written again as packets carries the payload it came in, the PMT serialized again
// gives the same section bytes.
std::vector<GatheredSection> GatherAndCheck(const std::string& name, std::set<ZPR_UInt16>* pmt_pids) {
    // Walks the file in 188-byte steps. PID 0 feeds the PAT, and PIDs listed in an earlier
    // complete PAT feed their own PMT object.
    const Bytes file = ts_test::LoadData(name);
    std::vector<GatheredSection> gathered;
    QEL_Pat pat;
    QEL_Pat_Init(&pat);
    std::map<ZPR_UInt16, std::unique_ptr<QEL_Pmt>> pmts;
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_DataBuffer_Create(0, &buffer);
    QEL_Mpeg2TsPacket packet;
    for (std::size_t at = 0, index = 0; at < file.size(); at += 188, ++index) {
        const ZPR_UInt8* bytes = file.data() + at;
        EXPECT_EQ(QEL_Mpeg2TsPacket_Parse(bytes, &packet), ZPR_SUCCESS);
        if (packet.pid == 0) {
            EXPECT_EQ(QEL_PsiSection_AddPacket(&pat.base, &packet), ZPR_SUCCESS) << name << " @" << index;
            if (!pat.base.complete) continue;
            // Only complete sections are recorded, together with their CRC result.
            gathered.push_back({index, 0, pat.base.crc_status});
            ZPR_Int32 counter = packet.continuity_counter;
            // The rewritten packet is compared from byte 4 onwards, which covers the
            // pointer_field, the section and the stuffing. So each PAT in the fixtures must fit in
            // one packet.
            EXPECT_EQ(QEL_PsiSection_WritePackets(&pat.base, 0, buffer, &counter), ZPR_SUCCESS);
            EXPECT_EQ(ZPR_DataBuffer_GetDataSize(buffer), 188u);
            EXPECT_TRUE(std::equal(bytes + 4, bytes + 188, ZPR_DataBuffer_GetData(buffer) + 4)) << name << " @" << index;
            for (ZPR_ListItem* item = ZPR_List_GetFirstItem(pat.programmes); item; item = ZPR_ListItem_GetNext(item)) {
                const auto* programme = static_cast<const QEL_PatProgramme*>(ZPR_ListItem_GetData(item));
                // Programme number 0 gets no PMT gatherer. A PID already known keeps its existing
                // gatherer, so a repeated PAT adds nothing.
                if (programme->program_number == 0 || pmts.count(programme->pid)) continue;
                pmt_pids->insert(programme->pid);
                pmts[programme->pid] = std::make_unique<QEL_Pmt>();
                QEL_Pmt_Init(pmts[programme->pid].get());
            }
            // Clearing and re-initializing lets the next PAT on PID 0 be gathered from scratch.
            QEL_PsiSection_Clear(&pat.base);
            QEL_Pat_Init(&pat);
        } else if (auto found = pmts.find(packet.pid); found != pmts.end()) {
            QEL_Pmt* pmt = found->second.get();
            EXPECT_EQ(QEL_PsiSection_AddPacket(&pmt->base, &packet), ZPR_SUCCESS) << name << " @" << index;
            if (!pmt->base.complete) continue;
            gathered.push_back({index, packet.pid, pmt->base.crc_status});
            // The whole section is 3 header bytes plus section_length. It is copied before
            // Serialize rewrites raw in place.
            const Bytes original(pmt->base.raw, pmt->base.raw + pmt->base.header.section_length + 3);
            EXPECT_EQ(QEL_PsiSection_Serialize(&pmt->base), ZPR_SUCCESS);
            EXPECT_EQ(Bytes(pmt->base.raw, pmt->base.raw + pmt->base.header.section_length + 3), original)
                << name << " PMT @" << index;
            QEL_PsiSection_Clear(&pmt->base);
            QEL_Pmt_Init(pmt);
        }
    }
    // Gatherers still holding partial sections at the end of the file are released here.
    for (auto& entry : pmts) QEL_PsiSection_Clear(&entry.second->base);
    QEL_PsiSection_Clear(&pat.base);
    ZPR_DataBuffer_Destroy(buffer);
    return gathered;
}

TEST(PsiSection, EveryPatAndPmtOfTheFixturesGathersWithGoodCrcAndWritesBackTheSameBytes) {
    for (const char* name : ts_test::kFixtures) {
        std::set<ZPR_UInt16> pmt_pids;
        const std::vector<GatheredSection> gathered = GatherAndCheck(name, &pmt_pids);
        std::size_t pats = 0;
        for (const GatheredSection& s : gathered) {
            EXPECT_EQ(s.crc_status, QEL_PSI_CRC_CORRECT) << name << " @" << s.packet_index;
            if (s.pid == 0) ++pats;
        }
        // Each fixture must repeat both its PAT and its PMT.
        EXPECT_GT(pats, 1u) << name;
        EXPECT_GT(gathered.size() - pats, 1u) << name;
        const std::set<ZPR_UInt16> expected_pmts =
            std::string(name) == "c_two_programs.ts" ? std::set<ZPR_UInt16>{0x1000, 0x1001} : std::set<ZPR_UInt16>{0x1000};
        EXPECT_EQ(pmt_pids, expected_pmts) << name;
    }
}

// tshark's view of each packet: PID, continuity counter and, where a section ends, its CRC check.
struct TsharkPacket {
    ZPR_UInt16 pid;
    int cc;
    // Only the first status is kept when several sections end in one packet.
    std::string crc_status;   // "1" good, "0" bad, "" no section ends here
};

std::vector<TsharkPacket> TsharkView(const std::string& path) {
    std::vector<TsharkPacket> view;
    // Prints one tab-separated line per packet, with mpeg_sect.verify_crc enabled so tshark checks
    // section CRCs.
    const std::string out = ts_test::RunCommand("tshark -r '" + path +
                                                "' -o mpeg_sect.verify_crc:TRUE -T fields -e mp2t.pid -e mp2t.cc "
                                                "-e mpeg_sect.crc.status");
    for (const std::string& line : ts_test::SplitLines(out)) {
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = line.find('\t', tab1 + 1);
        // Lines without both tabs are skipped.
        if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
        std::string crc = line.substr(tab2 + 1);
        if (const std::size_t comma = crc.find(','); comma != std::string::npos) crc = crc.substr(0, comma);
        // The PID field is parsed as hexadecimal; std::stoul with base 16 also accepts a leading
        // 0x.
        view.push_back({static_cast<ZPR_UInt16>(std::stoul(line.substr(0, tab1), nullptr, 16)),
                        std::stoi(line.substr(tab1 + 1, tab2 - tab1 - 1)), crc});
    }
    return view;
}

TEST(PsiSection, TsharkAgreesOnPidsCountersAndSectionCrcs) {
    if (!ts_test::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
    for (const char* name : ts_test::kFixtures) {
        const std::vector<TsharkPacket> view = TsharkView(ts_test::DataPath(name));
        const Bytes file = ts_test::LoadData(name);
        // tshark must print exactly one line per packet, so view indices line up with packet
        // indices.
        ASSERT_EQ(view.size(), file.size() / 188) << name;
        QEL_Mpeg2TsPacket packet;
        for (std::size_t i = 0; i < view.size(); ++i) {
            ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(file.data() + 188 * i, &packet), ZPR_SUCCESS);
            ASSERT_EQ(packet.pid, view[i].pid) << name << " packet " << i;
            ASSERT_EQ(packet.continuity_counter, view[i].cc) << name << " packet " << i;
        }
        std::set<ZPR_UInt16> pmt_pids;
        const std::vector<GatheredSection> gathered = GatherAndCheck(name, &pmt_pids);
        std::size_t tshark_sections = 0;
        for (std::size_t i = 0; i < view.size(); ++i) {
            // Counts packets where tshark saw a section end on PID 0 or on one of our PMT PIDs.
            // Each such packet counts once, even if several sections end there.
            if (view[i].pid == 0 || pmt_pids.count(view[i].pid)) tshark_sections += !view[i].crc_status.empty();
        }
        EXPECT_EQ(gathered.size(), tshark_sections) << name;
        for (const GatheredSection& s : gathered) {
            // Each section we gathered must complete in a packet where tshark found a good CRC.
            EXPECT_EQ(view[s.packet_index].crc_status, "1") << name << " packet " << s.packet_index;
        }
    }
}

TEST(PsiSection, TsharkAndWeBothSeeACorruptedPmt) {
    if (!ts_test::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
    Bytes file = ts_test::LoadData("a_h264_aac.ts");
    file.resize(188 * 400);
    // The first PMT packet: flip a bit of PCR_PID, leaving the structure intact.
    std::size_t pmt_index = 0;
    while (((file[188 * pmt_index + 1] & 0x1F) << 8 | file[188 * pmt_index + 2]) != 0x1000) ++pmt_index;
    // After the 4-byte header and the pointer_field, section byte 9 lies at packet byte 14.
    file[188 * pmt_index + 14] ^= 0x01;
    // The process id in the name keeps concurrent test runs from sharing a file.
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_ts_corrupted_pmt.ts";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const std::vector<TsharkPacket> view = TsharkView(path);
    std::remove(path.c_str());
    ASSERT_GT(view.size(), pmt_index);
    EXPECT_EQ(view[pmt_index].crc_status, "0");

    QEL_Pmt pmt;
    QEL_Pmt_Init(&pmt);
    // The first PMT section is expected to fit in this single packet.
    EXPECT_EQ(AddPacketBytes(&pmt.base, Bytes(file.begin() + 188 * pmt_index, file.begin() + 188 * (pmt_index + 1))),
              ZPR_SUCCESS);
    EXPECT_EQ(pmt.base.complete, 1);
    EXPECT_EQ(pmt.base.crc_status, QEL_PSI_CRC_WRONG);
    // The parsed value is the one with the flipped bit, which shows the body is still parsed
    // despite the wrong CRC.
    EXPECT_EQ(pmt.pcr_pid, 0x101);
    QEL_PsiSection_Clear(&pmt.base);
}

}  // namespace
