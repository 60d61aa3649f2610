/*
 * Builds PAT sections in memory, feeds each one whole to a QEL_Pat through
 * QEL_PsiSection_AddPayload, and checks the programme list it parses and the two PMT PID lookups
 * over that list. Most tests go through PatObject, which initialises the table before adding the
 * payload and clears it afterwards. The last test walks a fixture stream in 188-byte packets and
 * hands only the PID 0 packets to the section until it reports complete.
 */
#include <gtest/gtest.h>

#include <vector>

#include "QelBitStream.h"
#include "QelPat.h"
#include "TsTestSupport.h"

using ts_test::Bytes;
using ts_test::Concat;
using ts_test::Hex;

namespace {

// A PAT section (syntax 1) over the given entries, with its CRC_32.
Bytes PatSection(const Bytes& entries) {
    // section_length counts every byte after itself: transport_stream_id, the version byte and
    // both section numbers (5 bytes), then the entries, then the 4-byte CRC_32. Two entries give 5
    // + 8 + 4 = 17.
    const std::size_t length = 5 + entries.size() + 4;
    // 0xB0 sets section_syntax_indicator and the reserved bits above the top length bits. 0xC1
    // carries version 0 with current_next_indicator set.
    Bytes s = Concat({{0x00, static_cast<ZPR_UInt8>(0xB0 | (length >> 8)), static_cast<ZPR_UInt8>(length), 0x00, 0x01,
                       0xC1, 0x00, 0x00},
                      entries});
    const ZPR_UInt32 crc = QEL_ComputeCrc32(s.data(), static_cast<ZPR_Size>(s.size()));
    // Appends the CRC most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<ZPR_UInt8>(crc >> shift));
    return s;
}

struct PatObject {
    QEL_Pat pat;
    ZPR_Result result;
    explicit PatObject(const Bytes& section) {
        EXPECT_EQ(QEL_Pat_Init(&pat), ZPR_SUCCESS);
        result = QEL_PsiSection_AddPayload(&pat.base, section.data(), static_cast<ZPR_Size>(section.size()), 0);
    }
    ~PatObject() { QEL_PsiSection_Clear(&pat.base); }
};

// first_* is what QEL_Pat_GetFirstPmtPid must return and write. The program_* fields are the input
// and expected outcome of QEL_Pat_GetPmtPidForProgram, and program is 32-bit so that values above
// 65535 can be passed in.
struct LookupCase {
    const char* name;
    Bytes entries;
    ZPR_Result first_result;
    ZPR_UInt16 first_pid;
    ZPR_UInt32 program;
    ZPR_Result program_result;
    ZPR_UInt16 program_pid;
};

TEST(Pat, FindsPmtPids) {
    // Programme 0 on PID 0x10 (E0 10 with the three reserved bits masked off), then programme 1 on
    // PID 0x100.
    const Bytes network_then_one = Hex("00 00 E0 10 00 01 E1 00");
    // The 65536 and 65537 rows show the programme number is cut to 16 bits before the zero check:
    // 65536 becomes 0 and is refused, and 65537 finds programme 1.
    const LookupCase cases[] = {
        {"network PID skipped", network_then_one, ZPR_SUCCESS, 0x100, 1, ZPR_SUCCESS, 0x100},
        {"program 0 is refused", network_then_one, ZPR_SUCCESS, 0x100, 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"65536 is program 0, not the network PID", network_then_one, ZPR_SUCCESS, 0x100, 65536,
         ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"65537 is program 1", network_then_one, ZPR_SUCCESS, 0x100, 65537, ZPR_SUCCESS, 0x100},
        {"program not listed", network_then_one, ZPR_SUCCESS, 0x100, 2, ZPR_ERROR_NO_SUCH_ITEM, 0},
        {"list order decides", Hex("00 03 E3 00 00 01 E1 00"), ZPR_SUCCESS, 0x300, 1, ZPR_SUCCESS, 0x100},
        {"only the network PID", Hex("00 00 E0 10"), ZPR_ERROR_NO_SUCH_ITEM, 0, 1, ZPR_ERROR_NO_SUCH_ITEM, 0},
        {"no entries", {}, ZPR_ERROR_NO_SUCH_ITEM, 0, 1, ZPR_ERROR_NO_SUCH_ITEM, 0},
    };
    for (const LookupCase& c : cases) {
        PatObject object(PatSection(c.entries));
        ASSERT_EQ(object.result, ZPR_SUCCESS) << c.name;
        ASSERT_EQ(object.pat.base.complete, 1) << c.name;
        EXPECT_EQ(object.pat.base.crc_status, QEL_PSI_CRC_CORRECT) << c.name;
        // The output is preset to 0xFFFF, so an expected 0 on failure shows that the lookups
        // overwrite it.
        ZPR_UInt16 pid = 0xFFFF;
        EXPECT_EQ(QEL_Pat_GetFirstPmtPid(&object.pat, &pid), c.first_result) << c.name;
        EXPECT_EQ(pid, c.first_pid) << c.name;
        pid = 0xFFFF;
        EXPECT_EQ(QEL_Pat_GetPmtPidForProgram(&object.pat, c.program, &pid), c.program_result) << c.name;
        EXPECT_EQ(pid, c.program_pid) << c.name;
    }
    ZPR_UInt16 pid = 0;
    EXPECT_EQ(QEL_Pat_GetFirstPmtPid(nullptr, &pid), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_Pat_GetPmtPidForProgram(nullptr, 1, &pid), ZPR_ERROR_INVALID_PARAMETERS);
}

TEST(Pat, KeepsEveryEntryInOrderAndReadsTheReservedBitsAway) {
    // After the reserved bits are dropped, the all-ones entry must read as programme 0xFFFF on PID
    // 0x1FFF. Programme 0 keeps its place in the list.
    PatObject object(PatSection(Hex("00 00 E0 10 00 07 00 42 FF FF FF FF")));
    ASSERT_EQ(object.result, ZPR_SUCCESS);
    std::vector<std::pair<ZPR_UInt16, ZPR_UInt16>> entries;
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(object.pat.programmes); item; item = ZPR_ListItem_GetNext(item)) {
        const auto* e = static_cast<const QEL_PatProgramme*>(ZPR_ListItem_GetData(item));
        entries.emplace_back(e->program_number, e->pid);
    }
    const std::vector<std::pair<ZPR_UInt16, ZPR_UInt16>> expected = {{0, 0x10}, {7, 0x42}, {0xFFFF, 0x1FFF}};
    EXPECT_EQ(entries, expected);
}

TEST(Pat, MalformedBodies) {
    // A body of 6 bytes: the second entry's missing bits read as zero.
    PatObject odd(PatSection(Hex("00 01 E1 00 00 02")));
    ASSERT_EQ(odd.result, ZPR_SUCCESS);
    ASSERT_EQ(ZPR_List_GetItemCount(odd.pat.programmes), 2u);
    const auto* last = static_cast<const QEL_PatProgramme*>(ZPR_ListItem_GetData(ZPR_List_GetLastItem(odd.pat.programmes)));
    EXPECT_EQ(last->program_number, 2);
    EXPECT_EQ(last->pid, 0);

    // section_length 5 leaves no room for the header and CRC_32.
    PatObject short_section(Hex("00 B0 05 00 01 C1 00 00"));
    EXPECT_EQ(short_section.result, ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(short_section.pat.base.complete, 0);
}

TEST(Pat, TheTwoProgrammeFixtureListsBothPmts) {
    const Bytes file = ts_test::LoadData("c_two_programs.ts");
    QEL_Pat pat;
    ASSERT_EQ(QEL_Pat_Init(&pat), ZPR_SUCCESS);
    QEL_Mpeg2TsPacket packet;
    // Stops at the packet that completes the section, so later PAT repetitions are never added.
    for (std::size_t at = 0; at < file.size() && !pat.base.complete; at += 188) {
        ASSERT_EQ(QEL_Mpeg2TsPacket_Parse(file.data() + at, &packet), ZPR_SUCCESS);
        if (packet.pid == 0) {
            ASSERT_EQ(QEL_PsiSection_AddPacket(&pat.base, &packet), ZPR_SUCCESS);
        }
    }
    ASSERT_EQ(pat.base.complete, 1);
    ZPR_UInt16 pid = 0;
    EXPECT_EQ(QEL_Pat_GetFirstPmtPid(&pat, &pid), ZPR_SUCCESS);
    EXPECT_EQ(pid, 0x1000);
    EXPECT_EQ(QEL_Pat_GetPmtPidForProgram(&pat, 2, &pid), ZPR_SUCCESS);
    EXPECT_EQ(pid, 0x1001);
    EXPECT_EQ(QEL_PsiSection_Serialize(&pat.base), ZPR_ERROR_NOT_IMPLEMENTED) << "the PAT is only read";
    QEL_PsiSection_Clear(&pat.base);
}

}  // namespace
