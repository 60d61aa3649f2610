/*
 * Builds KSM PSI sections from engine-made KSMs and feeds raw sections back in, checking
 * QEL_KsmTable in both directions. Each fixture test hands a KSM to the table by releasing a
 * KsmPtr into table_.ksm. It then serializes through the generic QEL_PsiSection_Serialize and
 * compares the stored raw bytes, and TearDown clears the section together with the KSM it still
 * holds. The receiving tests pad a section to a packet payload and pass it to
 * QEL_PsiSection_AddPayload on a fresh table. Oversized KSMs, wrong table ids and a missing KSM
 * must each fail without replacing a section already stored.
 */
#include "QelKsmSection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "KsmVectors.h"
#include "QelBitStream.h"
#include "MarlinTestSupport.h"

namespace {

constexpr std::array<ZPR_UInt8, 4> kExtension1 = {0x00, 0x00, 0x00, 0x01};
constexpr std::array<ZPR_UInt8, 16> kZero = {};

// A KSM as the engine builds it: index 15 or 0, even, 120 s, optional access criteria block.
KsmPtr MakeKsm(ZPR_Int32 content_key_index, const std::vector<ZPR_UInt8>& access_criteria = {}) {
    QEL_KSM_Programme programme;
    QEL_KSM_Service service;
    QEL_KSM_Programme_Construct(&programme, nullptr, kExtension1.data());
    QEL_KSM_Service_Construct(&service, kExtension1.data());
    // Index 0 takes the DVB-CSA path, with CSA wrapped control words and a service block; any
    // other index takes the wrapped content keys and a programme block, so exactly one of the two
    // blocks is passed.
    const bool csa = content_key_index == 0;
    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    // EXPECT rather than ASSERT because gtest's ASSERT only works in a void function; on failure
    // ksm stays null and a null KsmPtr comes back, so the caller's later checks fail instead.
    EXPECT_EQ(QEL_Mpeg2TsCryptKSM_Create(content_key_index, 120, 0,
                                         csa ? kCsaWrappedCw.data() : kWrappedCurrentKey.data(),
                                         csa ? kCsaWrappedNextCw.data() : kWrappedNextKey.data(), kZero.data(),
                                         kZero.data(), csa ? nullptr : &programme, csa ? &service : nullptr,
                                         kMacKey.data(), kMacKey.size(),
                                         access_criteria.empty() ? nullptr : access_criteria.data(),
                                         static_cast<ZPR_Size>(access_criteria.size()), &ksm),
              0);
    return KsmPtr(ksm);
}

// An access criteria block of criteria with the given value lengths.
std::vector<ZPR_UInt8> AccessCriteria(const std::vector<ZPR_UInt8>& lengths) {
    // The block opens with 0x00 and the criteria count, then each criterion is a 0x01 byte, its
    // length byte and that many 0xA5 bytes, so it takes length + 2 bytes: lengths {255} give 2 +
    // 257 = 259 bytes.
    std::vector<ZPR_UInt8> block = {0x00, static_cast<ZPR_UInt8>(lengths.size())};
    for (ZPR_UInt8 length : lengths) {
        block.push_back(0x01);
        block.push_back(length);
        block.insert(block.end(), length, 0xA5);
    }
    return block;
}

class KsmSectionTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QEL_KsmTable_Init(&table_), 0); }
    // Clear also empties table_.ksm, as the received-section test checks, so tests hand their KSM
    // to the table with release() instead of keeping ownership.
    void TearDown() override { QEL_PsiSection_Clear(&table_.base); }

    std::vector<ZPR_UInt8> Raw() const {
        if (table_.base.raw == nullptr) return {};
        // The three header bytes come before the section_length bytes they count, so a section is
        // section_length + 3 bytes long; a table never serialized gives an empty vector.
        return std::vector<ZPR_UInt8>(table_.base.raw, table_.base.raw + table_.base.header.section_length + 3);
    }

    QEL_KsmTable table_{};
};

TEST_F(KsmSectionTest, InitFillsTheOperations) {
    // Init wires the generic section's operation slots to the KSM functions, which the
    // QEL_PsiSection calls in this file depend on.
    EXPECT_EQ(table_.base.Serialize, &QEL_KsmTable_Serialize);
    EXPECT_EQ(table_.base.CheckTableId, &QEL_KsmTable_CheckTableId);
    EXPECT_EQ(table_.base.ParseBody, &QEL_KsmTable_ParseBody);
    EXPECT_EQ(table_.base.Clear, &QEL_KsmTable_Clear);
    EXPECT_EQ(table_.ksm, nullptr);
}

TEST(KsmTable, CheckTableId) {
    for (int id = 0; id < 256; ++id) {
        const ZPR_Result expected = (id == 0x80 || id == 0x81) ? 0 : QEL_ERROR_PSI_WRONG_TABLE;
        EXPECT_EQ(QEL_KsmTable_CheckTableId(static_cast<ZPR_UInt8>(id)), expected) << id;
    }
}

TEST_F(KsmSectionTest, SerializeWritesHeaderAndKsm) {
    // private_indicator is 0 only for content key indexes 0 and 5.
    const struct {
        const char* name;
        ZPR_Int32 index;
        ZPR_UInt8 table_id;
        ZPR_UInt8 protection;  // 0: as created
        // table_id, then flag bits and a 12-bit section_length: 0x70 and 0x30 differ only in the
        // private_indicator bit 0x40, and 0x058 = 88 is the programme KSM's size while the CSA KSM
        // gives 0x036 = 54.
        std::vector<ZPR_UInt8> header;
    } cases[] = {
        {"bbts even", 15, 0x80, 0, {0x80, 0x70, 0x58}},
        {"bbts odd table", 15, 0x81, 0, {0x81, 0x70, 0x58}},
        {"dvb-csa", 0, 0x81, 0, {0x81, 0x30, 0x36}},
        {"index 5", 15, 0x80, 0x51, {0x80, 0x30, 0x58}},
        {"index 1", 15, 0x80, 0x11, {0x80, 0x70, 0x58}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clear then Init for every case, so one case's KSM and raw buffer never carry into the
        // next.
        QEL_PsiSection_Clear(&table_.base);
        ASSERT_EQ(QEL_KsmTable_Init(&table_), 0);
        table_.ksm = MakeKsm(c.index).release();
        // The override changes only the stored protection byte after Create, so the expected
        // private_indicator follows that byte, not the index given to MakeKsm.
        if (c.protection != 0) table_.ksm->protection = c.protection;
        table_.base.header.table_id = c.table_id;
        ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);

        ZPR_Result result = -1;
        std::vector<ZPR_UInt8> expected = c.header;
        // The section body must equal the KSM's own serialization byte for byte, the section
        // adding only its header.
        const std::vector<ZPR_UInt8> ksm = SerializeKsm(table_.ksm, &result);
        expected.insert(expected.end(), ksm.begin(), ksm.end());
        EXPECT_EQ(Raw(), expected);
    }
}

TEST_F(KsmSectionTest, SerializedBbtsSectionIsTheGoldenKsmBehindItsHeader) {
    table_.ksm = MakeKsm(15).release();
    table_.base.header.table_id = QEL_TABLE_ID_KSM_EVEN;
    ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);
    std::vector<ZPR_UInt8> expected = {0x80, 0x70, 0x58};
    expected.insert(expected.end(), kKsmProgramme.begin(), kKsmProgramme.end());
    EXPECT_EQ(Raw(), expected);
    EXPECT_EQ(Raw().size(), 91u);
}

TEST_F(KsmSectionTest, RefusalsLeaveTheStoredSectionAlone) {
    table_.ksm = MakeKsm(15).release();
    table_.base.header.table_id = QEL_TABLE_ID_KSM_EVEN;
    ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);
    const std::vector<ZPR_UInt8> before = Raw();
    const ZPR_UInt8* raw_before = table_.base.raw;

    // A table id the KSM table rejects fails before anything is written: the raw pointer and bytes
    // stay those of the earlier section.
    table_.base.header.table_id = 0x82;
    EXPECT_EQ(QEL_PsiSection_Serialize(&table_.base), QEL_ERROR_PSI_WRONG_TABLE);
    EXPECT_EQ(table_.base.raw, raw_before);
    table_.base.header.table_id = QEL_TABLE_ID_KSM_EVEN;
    EXPECT_EQ(Raw(), before);

    // A KSM too large for one section (section_length is 12 bits).
    QEL_PsiSection_Clear(&table_.base);
    ASSERT_EQ(QEL_KsmTable_Init(&table_), 0);
    table_.base.header.table_id = QEL_TABLE_ID_KSM_ODD;
    table_.ksm = MakeKsm(15).release();
    ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);
    const std::vector<ZPR_UInt8> small = Raw();
    // table_.ksm is swapped by hand, so the old KSM has to be destroyed first or it would be left
    // without an owner.
    table_.ksm->base.Destroy(table_.ksm);
    // Sixteen 255-byte criteria add 2 + 16 x 257 = 4114 bytes to the 88-byte KSM, far past what a
    // 12-bit section_length can hold.
    table_.ksm = MakeKsm(15, AccessCriteria(std::vector<ZPR_UInt8>(16, 255))).release();
    EXPECT_EQ(QEL_PsiSection_Serialize(&table_.base), ZPR_ERROR_NOT_ENOUGH_SPACE);
    EXPECT_EQ(Raw(), small);
}

TEST_F(KsmSectionTest, LargestKsmFitsAndOneByteMoreIsRefused) {
    table_.base.header.table_id = QEL_TABLE_ID_KSM_EVEN;
    // 88 + 2 + 15 x 257 + 148 = 4093 bytes.
    std::vector<ZPR_UInt8> lengths(15, 255);
    lengths.push_back(146);
    table_.ksm = MakeKsm(15, AccessCriteria(lengths)).release();
    ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);
    EXPECT_EQ(table_.base.header.section_length, 4093);
    const std::vector<ZPR_UInt8> raw = Raw();
    ASSERT_EQ(raw.size(), 4096u);
    EXPECT_EQ(raw[0], 0x80);
    // 0x7F 0xFD holds section_length 0xFFD = 4093 in its low 12 bits, under the same 0x70 flag
    // bits as the smaller programme section.
    EXPECT_EQ(raw[1], 0x7F);
    EXPECT_EQ(raw[2], 0xFD);

    table_.ksm->base.Destroy(table_.ksm);
    // 4094 bytes, one past the largest accepted length, so serialization must fail and keep the
    // 4096-byte section from before.
    lengths.back() = 147;
    table_.ksm = MakeKsm(15, AccessCriteria(lengths)).release();
    EXPECT_EQ(QEL_PsiSection_Serialize(&table_.base), ZPR_ERROR_NOT_ENOUGH_SPACE);
    EXPECT_EQ(Raw(), raw);
}

TEST_F(KsmSectionTest, WithoutKsmSerializeFails) {
    table_.base.header.table_id = QEL_TABLE_ID_KSM_EVEN;
    EXPECT_EQ(QEL_PsiSection_Serialize(&table_.base), ZPR_ERROR_INVALID_STATE);
}

// Feeds a whole raw section (padded like a packet payload) to a fresh KSM table.
ZPR_Result Receive(QEL_KsmTable* table, std::vector<ZPR_UInt8> section) {
    // A transport packet carries 184 payload bytes, so shorter sections are padded with 0xFF
    // stuffing to a full payload.
    if (section.size() < 184) section.resize(184, 0xFF);
    EXPECT_EQ(QEL_KsmTable_Init(table), 0);
    return QEL_PsiSection_AddPayload(&table->base, section.data(), static_cast<ZPR_Size>(section.size()), 0);
}

TEST_F(KsmSectionTest, ReceivedSectionParsesIntoAHeldKsm) {
    table_.ksm = MakeKsm(15).release();
    table_.base.header.table_id = QEL_TABLE_ID_KSM_ODD;
    ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);

    QEL_KsmTable received{};
    ASSERT_EQ(Receive(&received, Raw()), 0);
    EXPECT_EQ(received.base.complete, 1);
    ASSERT_NE(received.ksm, nullptr);
    // The parsed KSM points into the table's raw buffer just past the 3-byte header, so it is tied
    // to the lifetime of that section.
    EXPECT_EQ(received.ksm->base.source_data, received.base.raw + 3);
    // In the golden KSM the signed part is the first 76 bytes and the MAC follows directly after
    // it.
    EXPECT_EQ(received.ksm->base.programme->signed_payload_size, 76);
    EXPECT_EQ(std::memcmp(received.ksm->base.programme->mac, kKsmProgramme.data() + 76, QEL_KSM_MAC_SIZE), 0);
    QEL_PsiSection_Clear(&received.base);
    EXPECT_EQ(received.ksm, nullptr);
}

TEST_F(KsmSectionTest, ReceivedSectionLongerThanItsKsmIsRefused) {
    // section_length 0x059 = 89 claims one byte more than the 88-byte KSM, supplied by the
    // trailing 0x00; a body the KSM does not fill is refused and no KSM is kept.
    std::vector<ZPR_UInt8> section = {0x80, 0x70, 0x59};
    section.insert(section.end(), kKsmProgramme.begin(), kKsmProgramme.end());
    section.push_back(0x00);
    QEL_KsmTable received{};
    EXPECT_EQ(Receive(&received, section), QEL_ERROR_INVALID_SIZE);
    EXPECT_EQ(received.ksm, nullptr);
    QEL_PsiSection_Clear(&received.base);
}

// A long-form section carries five more header bytes and a CRC_32: the KSM is only the body
// between them, and nothing past the section is read (the sanitizer build sees an overread).
TEST_F(KsmSectionTest, LongFormSectionParsesOnlyItsBody) {
    const ZPR_Size section_length = 5 + static_cast<ZPR_Size>(kKsmProgramme.size()) + 4;
    // 0xB0 sets section_syntax_indicator plus the top length bits; then come table_id_extension, a
    // version/current_next byte and the two section numbers.
    std::vector<ZPR_UInt8> section = {0x80, static_cast<ZPR_UInt8>(0xB0 | (section_length >> 8)),
                                      static_cast<ZPR_UInt8>(section_length), 0x00, 0x01, 0xC1, 0x00, 0x00};
    section.insert(section.end(), kKsmProgramme.begin(), kKsmProgramme.end());
    const ZPR_UInt32 crc = QEL_ComputeCrc32(section.data(), static_cast<ZPR_Size>(section.size()));
    // The CRC_32 covers every byte before it and is appended most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<ZPR_UInt8>(crc >> shift));
    QEL_KsmTable received{};
    ASSERT_EQ(Receive(&received, section), 0);
    ASSERT_NE(received.ksm, nullptr);
    EXPECT_EQ(received.ksm->base.programme->signed_payload_size, 76);
    QEL_PsiSection_Clear(&received.base);
}

TEST_F(KsmSectionTest, OtherTablesOnThePidArePassedOver) {
    // 0x82 is no KSM table id: the section is passed over with success, complete stays 0 and no
    // KSM is made.
    std::vector<ZPR_UInt8> section = {0x82, 0x70, 0x58};
    section.insert(section.end(), kKsmProgramme.begin(), kKsmProgramme.end());
    QEL_KsmTable received{};
    EXPECT_EQ(Receive(&received, section), 0);
    EXPECT_EQ(received.base.complete, 0);
    EXPECT_EQ(received.ksm, nullptr);
    QEL_PsiSection_Clear(&received.base);
}

}  // namespace
