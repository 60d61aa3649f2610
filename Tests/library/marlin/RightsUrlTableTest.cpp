/*
 * Tests a rights URL table: a PSI section with table id 0x82 whose body holds up to three URL
 * strings as tag-length-value entries, with tag 0x02 for the issuer, 0x03 for silent and 0x04 for
 * preview. The fixture owns one table. SetUrls fills its strings, QEL_PsiSection_Serialize writes
 * the raw section and Raw copies it out. Receive clears and re-initialises the same table, then
 * feeds bytes back through QEL_PsiSection_AddPayload, so every written section is also checked by
 * parsing it. The cases cover the exact byte layout, the length limits, tolerant and refused
 * parsing, and sections of other tables.
 */
#include "QelRightsUrlTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<ZPR_UInt8> Text(const std::string& text) { return std::vector<ZPR_UInt8>(text.begin(), text.end()); }

std::vector<ZPR_UInt8> Concat(std::initializer_list<std::vector<ZPR_UInt8>> parts) {
    std::vector<ZPR_UInt8> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class RightsUrlTableTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QEL_RightsUrlTable_Init(&table_), 0); }
    void TearDown() override { QEL_PsiSection_Clear(&table_.base); }

    void SetUrls(const std::string& issuer, const std::string& silent, const std::string& preview) {
        ZPR_String_Assign(&table_.rights_issuer_url, issuer.c_str());
        ZPR_String_Assign(&table_.silent_rights_url, silent.c_str());
        ZPR_String_Assign(&table_.preview_rights_url, preview.c_str());
    }

    std::vector<ZPR_UInt8> Raw() const {
        if (table_.base.raw == nullptr) return {};
        // The three leading bytes (table id and the two bytes that carry section_length) are not
        // counted in section_length, hence the +3.
        return std::vector<ZPR_UInt8>(table_.base.raw, table_.base.raw + table_.base.header.section_length + 3);
    }

    // Feeds a whole raw section (padded like a packet payload) to a freshly initialised table.
    ZPR_Result Receive(std::vector<ZPR_UInt8> section) {
        // Clearing and re-initialising first means nothing set by SetUrls or an earlier Receive
        // can leak into the parsed result.
        QEL_PsiSection_Clear(&table_.base);
        EXPECT_EQ(QEL_RightsUrlTable_Init(&table_), 0);
        // Short sections are padded with 0xFF to 184 bytes, the payload of a 188-byte packet after
        // its 4-byte header; the padding follows the section and is not part of it.
        if (section.size() < 184) section.resize(184, 0xFF);
        return QEL_PsiSection_AddPayload(&table_.base, section.data(), static_cast<ZPR_Size>(section.size()), 0);
    }

    std::string Issuer() const { return ZPR_String_GetText(&table_.rights_issuer_url); }
    std::string Silent() const { return ZPR_String_GetText(&table_.silent_rights_url); }
    std::string Preview() const { return ZPR_String_GetText(&table_.preview_rights_url); }
    // True only when every string pointer is null, which is the state after Clear or after a
    // failed parse.
    bool AllNull() const {
        return table_.rights_issuer_url == nullptr && table_.silent_rights_url == nullptr &&
               table_.preview_rights_url == nullptr;
    }

    QEL_RightsUrlTable table_{};
};

// Init installs the table's own functions as the base section's operations, and the table id check
// accepts 0x82 but not its neighbours 0x80 or 0x83.
TEST_F(RightsUrlTableTest, InitFillsTheOperations) {
    EXPECT_EQ(table_.base.Serialize, &QEL_RightsUrlTable_Serialize);
    EXPECT_EQ(table_.base.CheckTableId, &QEL_RightsUrlTable_CheckTableId);
    EXPECT_EQ(table_.base.ParseBody, &QEL_RightsUrlTable_ParseBody);
    EXPECT_EQ(table_.base.Clear, &QEL_RightsUrlTable_Clear);
    EXPECT_EQ(QEL_RightsUrlTable_CheckTableId(0x82), 0);
    EXPECT_EQ(QEL_RightsUrlTable_CheckTableId(0x80), QEL_ERROR_PSI_WRONG_TABLE);
    EXPECT_EQ(QEL_RightsUrlTable_CheckTableId(0x83), QEL_ERROR_PSI_WRONG_TABLE);
}

TEST_F(RightsUrlTableTest, SerializeTable) {
    const std::string s253(253, 's');
    const std::string u254(254, 'u');
    // Each expected section is 0x82, then 0x70 plus the high bits of section_length, then its low
    // byte, then the TLVs, with empty URLs left out. The silent TLV puts a 0x00 prefix byte before
    // its text, so "b" becomes 03 02 00 'b', and 253 characters need length 254 (0xFE). Body
    // sizes: 2+6 = 8 for the issuer alone, 3+4+3 = 10 for all three, 2+254 = 256 giving 0x71 0x00,
    // and 2+254+2+254 = 512 giving 0x72 0x00.
    const struct {
        const char* name;
        std::string issuer, silent, preview;
        std::vector<ZPR_UInt8> raw;
    } cases[] = {
        {"issuer alone", "http:/", "", "", Concat({{0x82, 0x70, 0x08, 0x02, 0x06}, Text("http:/")})},
        {"none", "", "", "", {0x82, 0x70, 0x00}},
        {"all three in tag order", "a", "b", "c",
         {0x82, 0x70, 0x0A, 0x02, 0x01, 'a', 0x03, 0x02, 0x00, 'b', 0x04, 0x01, 'c'}},
        {"longest silent", "", s253, "", Concat({{0x82, 0x71, 0x00, 0x03, 0xFE, 0x00}, Text(s253)})},
        {"longest issuer and preview", u254, "", u254,
         Concat({{0x82, 0x72, 0x00, 0x02, 0xFE}, Text(u254), {0x04, 0xFE}, Text(u254)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUrls(c.issuer, c.silent, c.preview);
        ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);
        EXPECT_EQ(Raw(), c.raw);
        // SetUrls assigns "" here, so IsEmpty must treat empty strings as empty, not only null
        // ones.
        EXPECT_EQ(QEL_RightsUrlTable_IsEmpty(&table_), c.issuer.empty() && c.silent.empty() && c.preview.empty());

        // What is written reads back the same.
        const std::vector<ZPR_UInt8> raw = Raw();
        // Because Receive re-initialises the table, the strings compared below come from parsing
        // alone.
        ASSERT_EQ(Receive(raw), 0);
        EXPECT_EQ(table_.base.complete, 1);
        EXPECT_EQ(Issuer(), c.issuer);
        EXPECT_EQ(Silent(), c.silent);
        EXPECT_EQ(Preview(), c.preview);
    }
}

TEST_F(RightsUrlTableTest, UrlsTooLongAreRefusedBeforeAnythingChanges) {
    SetUrls("a", "", "");
    ASSERT_EQ(QEL_PsiSection_Serialize(&table_.base), 0);
    // The accepted section is kept so each refused case can show that a failed Serialize leaves
    // the earlier raw bytes in place.
    const std::vector<ZPR_UInt8> before = Raw();
    // The limits are 254 characters for issuer and preview and 253 for silent, whose TLV also
    // holds the prefix byte. Each case goes one past a single limit while the other URLs stay
    // valid.
    const struct {
        const char* name;
        std::string issuer, silent, preview;
    } cases[] = {
        {"issuer 255", std::string(255, 'i'), "", ""},
        {"silent 254", "a", std::string(254, 's'), ""},
        {"preview 255", "a", "b", std::string(255, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUrls(c.issuer, c.silent, c.preview);
        EXPECT_EQ(QEL_RightsUrlTable_CheckLengths(&table_), ZPR_ERROR_NOT_ENOUGH_SPACE);
        EXPECT_EQ(QEL_PsiSection_Serialize(&table_.base), ZPR_ERROR_NOT_ENOUGH_SPACE);
        EXPECT_EQ(Raw(), before);
    }
    // All three URLs at their largest accepted lengths together still pass.
    SetUrls(std::string(254, 'i'), std::string(253, 's'), std::string(254, 'p'));
    EXPECT_EQ(QEL_RightsUrlTable_CheckLengths(&table_), 0);
}

TEST_F(RightsUrlTableTest, ParseBodyTable) {
    // Unknown tags such as 0x07 are skipped by their length, and a repeated tag keeps the later
    // value. The silent prefix may be 0 or 1; 2 is refused, and a silent TLV of length 0 has no
    // room for the prefix. Two trailing bytes 04 05 are ignored, but 04 05 followed by one value
    // byte fails with ZPR_ERROR_END_OF_STREAM.
    const struct {
        const char* name;
        std::vector<ZPR_UInt8> body;
        ZPR_Result result;
        const char* issuer;
        const char* silent;
        const char* preview;
    } cases[] = {
        {"unknown tag between 2 and 4", {0x02, 0x01, 'a', 0x07, 0x02, 0xAA, 0xBB, 0x04, 0x01, 'c'}, 0, "a", "", "c"},
        {"silent with prefix 1", {0x03, 0x02, 0x01, 'b'}, 0, "", "b", ""},
        {"later TLV replaces", {0x02, 0x01, 'a', 0x02, 0x01, 'b'}, 0, "b", "", ""},
        {"empty issuer TLV", {0x02, 0x00, 0x04, 0x01, 'c'}, 0, "", "", "c"},
        {"two trailing bytes ignored", {0x02, 0x01, 'a', 0x04, 0x05}, 0, "a", "", ""},
        {"silent prefix 2", {0x02, 0x01, 'a', 0x03, 0x02, 0x02, 'b'}, QEL_ERROR_UNSUPPORTED_VALUE, "", "", ""},
        // Without room for the prefix the TLV would swallow the preview TLV behind it.
        {"silent of length 0", {0x02, 0x01, 'a', 0x03, 0x00, 0x00, 0x04, 0x01, 'c'}, QEL_ERROR_INVALID_SIZE, "",
         "", ""},
        {"value past the body", {0x02, 0x01, 'a', 0x04, 0x05, 'c'}, ZPR_ERROR_END_OF_STREAM, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the low byte of section_length is filled, with 0x70 above it, which holds because
        // every body here is under 256 bytes.
        std::vector<ZPR_UInt8> section = {0x82, 0x70, static_cast<ZPR_UInt8>(c.body.size())};
        section.insert(section.end(), c.body.begin(), c.body.end());
        ASSERT_EQ(Receive(section), c.result);
        if (c.result != 0) {
            // On any failure all three strings are null, including an issuer that was parsed
            // before the failing TLV.
            EXPECT_TRUE(AllNull());
            continue;
        }
        EXPECT_EQ(Issuer(), c.issuer);
        EXPECT_EQ(Silent(), c.silent);
        EXPECT_EQ(Preview(), c.preview);
    }
}

TEST_F(RightsUrlTableTest, SectionsOfOtherTablesArePassedOver) {
    // A section with table id 0x80 is accepted without error yet ignored: the table is not marked
    // complete and no string is set.
    ASSERT_EQ(Receive({0x80, 0x70, 0x03, 0x02, 0x01, 'a'}), 0);
    EXPECT_EQ(table_.base.complete, 0);
    EXPECT_TRUE(AllNull());
}

TEST_F(RightsUrlTableTest, IsEmptyAndClear) {
    EXPECT_EQ(QEL_RightsUrlTable_IsEmpty(&table_), 1);
    SetUrls("", "", "p");
    EXPECT_EQ(QEL_RightsUrlTable_IsEmpty(&table_), 0);
    // Clear takes the base section, as it does when called through the operation table, and resets
    // all three strings.
    QEL_RightsUrlTable_Clear(&table_.base);
    EXPECT_TRUE(AllNull());
    EXPECT_EQ(QEL_RightsUrlTable_IsEmpty(&table_), 1);
}

}  // namespace
