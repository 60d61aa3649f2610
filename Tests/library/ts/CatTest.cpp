/*
 * Tests the CAT section: building one from CA descriptors, parsing received bytes and writing them
 * back unchanged, and refusing a body that does not end on a descriptor. When tshark is installed
 * it also decodes a CAT written into packets. CatObject holds a QEL_Cat from Init to Clear and
 * copies its raw section. WithCrc completes hand-written sections so they can be fed to AddPayload
 * or compared with serialised output.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "QelBitStream.h"
#include "QelCat.h"
#include "TsTestSupport.h"
#include "ZprDataBuffer.h"

using ts_test::Bytes;
using ts_test::Concat;
using ts_test::Hex;

namespace {

struct CatObject {
    QEL_Cat cat;
    CatObject() { EXPECT_EQ(QEL_Cat_Init(&cat), ZPR_SUCCESS); }
    ~CatObject() { QEL_PsiSection_Clear(&cat.base); }
    // section_length counts only the bytes after its own field, so the 3 leading bytes are added.
    Bytes Raw() const { return Bytes(cat.base.raw, cat.base.raw + cat.base.header.section_length + 3); }
    void AddCa(ZPR_UInt16 system_id, ZPR_UInt16 pid) {
        QEL_Descriptor* d = nullptr;
        // No private data is given, so the descriptor is 6 bytes: tag 0x09, length 4, system id
        // and PID.
        ASSERT_EQ(QEL_CaDescriptor_Create(system_id, pid, nullptr, 0, &d), ZPR_SUCCESS);
        ASSERT_EQ(ZPR_List_AddData(cat.descriptors, d), ZPR_SUCCESS);
    }
};

Bytes WithCrc(Bytes s) {
    const ZPR_UInt32 crc = QEL_ComputeCrc32(s.data(), static_cast<ZPR_Size>(s.size()));
    // The CRC is appended high byte first, using shifts of 24, 16, 8 and 0.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<ZPR_UInt8>(crc >> shift));
    return s;
}

TEST(Cat, ANewCatIsCurrentAndHasItsReservedBitsSet) {
    CatObject object;
    object.AddCa(0x4AF4, 0x100);
    ASSERT_EQ(QEL_PsiSection_Serialize(&object.cat.base), ZPR_SUCCESS);
    // 15 = 5 header bytes (FF FF, C1, then section numbers 00 00) + 6 descriptor bytes + 4 CRC
    // bytes; the empty CAT below has 5 + 4 = 9. C1 is version 0 with current_next_indicator 1, and
    // PID 0x100 with three reserved one bits is E1 00.
    EXPECT_EQ(object.cat.base.header.section_length, 15);
    EXPECT_EQ(object.Raw(), WithCrc(Hex("01 B0 0F FF FF C1 00 00 09 04 4A F4 E1 00")));

    CatObject empty;
    ASSERT_EQ(QEL_PsiSection_Serialize(&empty.cat.base), ZPR_SUCCESS);
    EXPECT_EQ(empty.Raw(), WithCrc(Hex("01 B0 09 FF FF C1 00 00")));
}

TEST(Cat, ParsedCatsWriteBackTheirOwnBytes) {
    // A tag-9 descriptor of length 2 stays raw; a full one is typed; the extension is kept.
    const Bytes section = WithCrc(Hex("01 B0 17 FF FF C7 00 00 09 02 AB CD 09 06 4A F4 E2 00 01 02 05 00"));
    CatObject object;
    // section_length 0x17 = 23 = 5 + 4 + 8 + 2 + 4, and C7 carries version 3.
    ASSERT_EQ(QEL_PsiSection_AddPayload(&object.cat.base, section.data(), static_cast<ZPR_Size>(section.size()), 0),
              ZPR_SUCCESS);
    ASSERT_EQ(object.cat.base.complete, 1);
    EXPECT_EQ(object.cat.base.crc_status, QEL_PSI_CRC_CORRECT);
    ASSERT_EQ(ZPR_List_GetItemCount(object.cat.descriptors), 3u);
    const auto* first = static_cast<const QEL_Descriptor*>(ZPR_ListItem_GetData(ZPR_List_GetFirstItem(object.cat.descriptors)));
    // The 2-byte tag-9 descriptor is too short for a system id and PID, so it stays raw.
    EXPECT_EQ(first->raw, 1);
    const auto* second = static_cast<const QEL_CaDescriptor*>(ZPR_ListItem_GetData(ZPR_List_GetItem(object.cat.descriptors, 1)));
    EXPECT_EQ(second->base.raw, 0);
    EXPECT_EQ(second->ca_pid, 0x200);
    ASSERT_EQ(QEL_PsiSection_Serialize(&object.cat.base), ZPR_SUCCESS);
    // Writing back gives the exact input, including version 3, the 01 02 private bytes and the
    // trailing 05 00.
    EXPECT_EQ(object.Raw(), section);
}

TEST(Cat, RefusesABodyThatDoesNotEndOnADescriptor) {
    // The descriptor claims 5 bytes but only 4 remain before the CRC.
    const Bytes section = WithCrc(Hex("01 B0 0F FF FF C1 00 00 09 05 4A F4 E1 00"));
    CatObject object;
    EXPECT_EQ(QEL_PsiSection_AddPayload(&object.cat.base, section.data(), static_cast<ZPR_Size>(section.size()), 0),
              QEL_ERROR_INVALID_SIZE);
    EXPECT_EQ(object.cat.base.complete, 0);
}

TEST(Cat, TsharkReadsOurCat) {
    if (!ts_test::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
    CatObject object;
    object.AddCa(0x4AF4, 0x100);
    ASSERT_EQ(QEL_PsiSection_Serialize(&object.cat.base), ZPR_SUCCESS);
    ZPR_DataBuffer* packets = nullptr;
    ASSERT_EQ(ZPR_DataBuffer_Create(0, &packets), ZPR_SUCCESS);
    ZPR_Int32 counter = 0;
    ASSERT_EQ(QEL_PsiSection_WritePackets(&object.cat.base, 1, packets, &counter), ZPR_SUCCESS);
    // Spliced after the first packets of a real stream, so that tshark recognises the file.
    const Bytes fixture = ts_test::LoadData("a_h264_aac.ts");
    const ZPR_UInt8* cat = ZPR_DataBuffer_GetData(packets);
    // The CAT packet goes after 5 fixture packets, so it is the sixth of 20 and its fields are on
    // lines[5].
    const Bytes stream = Concat({Bytes(fixture.begin(), fixture.begin() + 188 * 5), Bytes(cat, cat + 188),
                                 Bytes(fixture.begin() + 188 * 5, fixture.begin() + 188 * 20)});
    ZPR_DataBuffer_Destroy(packets);
    // The process id keeps this file apart from other test runs writing to the same directory.
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_ts_our_cat.ts";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::string out = ts_test::RunCommand(
        "tshark -r '" + path + "' -o mpeg_sect.verify_crc:TRUE -T fields -e mp2t.pid -e mpeg_ca.reserved "
        "-e mpeg_ca.version -e mpeg_ca.cur_next_ind -e mpeg_sect.crc.status -e mpeg_descr.ca.sys_id -e mpeg_descr.ca.pid");
    std::remove(path.c_str());
    const std::vector<std::string> lines = ts_test::SplitLines(out);
    ASSERT_GT(lines.size(), 5u);
    // The expected line holds PID 1, reserved bits 0x03ffff, version 0, current_next 1, the CRC
    // status and the CA system id and PID given to AddCa.
    EXPECT_EQ(lines[5], "0x00000001\t0x03ffff\t0x000000\t0x000001\t1\t0x4af4\t0x0100");
}

}  // namespace
