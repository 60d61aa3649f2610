/*
 * Tests the Marlin CA descriptor helpers. Creation takes a PID, a middle string, a marker flag and
 * a protection kind, and parsing reads the private data back into middle, protection and KDF id. A
 * finder returns the first Marlin CA descriptor of a descriptor list, a PMT or a CAT. Created
 * descriptors are checked against exact bytes and then parsed back, so creation and parsing must
 * agree on the TLV layout. Hand-written private data then probes the parser's handling of
 * duplicates, unknown tags, bad lengths and missing fields, and what it leaves in the output
 * string on each failure.
 */
#include "QelMarlinCaDescriptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using DescriptorPtr = test_support::Owned<QEL_Descriptor, QEL_Descriptor_Destroy>;

// Destructs the held ZPR_String when a case ends, including when an assertion returns early.
struct StringOwner {
    ZPR_String value = nullptr;
    ~StringOwner() { ZPR_String_Destruct(&value); }
    std::string Text() const { return ZPR_String_GetText(&value); }
};

std::vector<ZPR_UInt8> DescriptorBytes(QEL_Descriptor* descriptor) {
    // Tag and length bytes come before the descriptor->length body bytes, and Serialize writes all
    // of them.
    std::vector<ZPR_UInt8> bytes(descriptor->length + 2u);
    EXPECT_EQ(QEL_Descriptor_Serialize(descriptor, bytes.data()), 0);
    return bytes;
}

// A CA descriptor with the given CA_system_ID and private data.
DescriptorPtr CaDescriptor(ZPR_UInt16 ca_system_id, const std::vector<ZPR_UInt8>& private_data) {
    QEL_Descriptor* descriptor = nullptr;
    // PID is fixed at 0x0100 and only CA_system_ID and private data vary, so parse tests can
    // supply private data no Marlin Create call yields, such as a KDF id of 2.
    EXPECT_EQ(QEL_CaDescriptor_Create(ca_system_id, 0x0100, private_data.empty() ? nullptr : private_data.data(),
                                      static_cast<ZPR_Size>(private_data.size()), &descriptor),
              0);
    return DescriptorPtr(descriptor);
}

TEST(MarlinCaDescriptorCreate, Table) {
    const std::string longest(244, 'm');  // 246 bytes of TLV 1 + 3 bytes of TLV 3: 249 bytes
    const std::string too_long(245, 'm');
    const struct {
        const char* name;
        ZPR_UInt16 pid;
        const char* middle;
        // Nonzero adds the empty TLV 2 marker; combined with protection 4 it is refused.
        ZPR_Int32 single_key_layer;
        // 3 writes TLV 3 with KDF byte 1, 4 writes no TLV 3 and needs a nonempty middle, and 0 or
        // 5 is refused.
        ZPR_Int32 protection;
        ZPR_Result result;
        // Tag 0x09, length, two CA_system_ID bytes, the PID with its three reserved bits set (0xE1
        // 0x00 is PID 0x100), then TLV 1 with the middle, empty TLV 2 and TLV 3 with one KDF byte;
        // the first case's length 0x0C is 4 + 5 + 3.
        std::vector<ZPR_UInt8> bytes;
    } cases[] = {
        {"bbts with middle", 0x0100, "abc", 0, 3, 0,
         {0x09, 0x0C, 0x4A, 0xF4, 0xE1, 0x00, 0x01, 0x03, 0x61, 0x62, 0x63, 0x03, 0x01, 0x01}},
        {"bbts with middle and marker: TLVs 1, 2, 3", 0x1FFE, "abc", 1, 3, 0,
         {0x09, 0x0E, 0x4A, 0xF4, 0xFF, 0xFE, 0x01, 0x03, 0x61, 0x62, 0x63, 0x02, 0x00, 0x03, 0x01, 0x01}},
        {"bbts, null middle, marker", 0x0100, nullptr, 1, 3, 0,
         {0x09, 0x09, 0x4A, 0xF4, 0xE1, 0x00, 0x02, 0x00, 0x03, 0x01, 0x01}},
        {"bbts, empty middle, marker", 0x0100, "", 1, 3, 0,
         {0x09, 0x09, 0x4A, 0xF4, 0xE1, 0x00, 0x02, 0x00, 0x03, 0x01, 0x01}},
        {"CAT form: CA_PID and KDF only", 0x0101, nullptr, 0, 3, 0,
         {0x09, 0x07, 0x4A, 0xF4, 0xE1, 0x01, 0x03, 0x01, 0x01}},
        {"dvb-csa", 0x0100, "abc", 0, 4, 0, {0x09, 0x09, 0x4A, 0xF4, 0xE1, 0x00, 0x01, 0x03, 0x61, 0x62, 0x63}},
        {"longest middle", 0x0100, longest.c_str(), 0, 3, 0, {}},
        {"middle too long", 0x0100, too_long.c_str(), 0, 3, ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"dvb-csa, empty middle", 0x0100, "", 0, 4, ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"dvb-csa, null middle", 0x0100, nullptr, 0, 4, ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"dvb-csa with marker", 0x0100, "abc", 1, 4, ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"protection 5", 0x0100, "abc", 0, 5, ZPR_ERROR_INVALID_PARAMETERS, {}},
        {"protection 0", 0x0100, "abc", 0, 0, ZPR_ERROR_INVALID_PARAMETERS, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null sentinel, so the failure cases prove Create writes nullptr instead of leaving
        // the pointer untouched.
        QEL_Descriptor* raw = reinterpret_cast<QEL_Descriptor*>(0x1);
        ASSERT_EQ(QEL_MarlinCaDescriptor_Create(c.pid, c.middle, c.single_key_layer, c.protection, &raw), c.result);
        // Ownership is taken before any check so the descriptor is destroyed whatever fails; on
        // failure the pointer is null.
        DescriptorPtr descriptor(raw);
        if (c.result != 0) {
            EXPECT_EQ(raw, nullptr);
            continue;
        }
        EXPECT_EQ(descriptor->tag, QEL_DESCRIPTOR_TAG_CA);
        EXPECT_EQ(reinterpret_cast<QEL_CaDescriptor*>(raw)->ca_pid, c.pid);
        // An empty bytes vector checks only success and ca_pid, as for the longest case, whose
        // body is 4 + 249 = 253 bytes.
        if (!c.bytes.empty()) {
            EXPECT_EQ(DescriptorBytes(raw), c.bytes);
        }
    }
}

TEST(MarlinCaDescriptorParse, CreatedDescriptorsParseBack) {
    const struct {
        const char* middle;
        ZPR_Int32 single_key_layer;
        ZPR_Int32 protection;
        ZPR_Result result;
        // The KDF byte read back: 1 where TLV 3 was written, 0 for protection 4, which writes no
        // TLV 3.
        ZPR_Int32 kdf_id;
    } cases[] = {
        {"abc", 0, 3, 0, 1},
        {"abc", 1, 3, 0, 1},
        {"abc", 0, 4, 0, 0},
        {nullptr, 1, 3, ZPR_ERROR_NO_SUCH_ITEM, 0},
        {nullptr, 0, 3, ZPR_ERROR_NO_SUCH_ITEM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.middle ? c.middle : "(null)") << " " << c.single_key_layer << " "
                                        << c.protection);
        QEL_Descriptor* raw = nullptr;
        // Create succeeds in every row; the null-middle rows show that a descriptor without TLV 1
        // can be built but the parser refuses it with ZPR_ERROR_NO_SUCH_ITEM.
        ASSERT_EQ(QEL_MarlinCaDescriptor_Create(0x0100, c.middle, c.single_key_layer, c.protection, &raw), 0);
        DescriptorPtr descriptor(raw);
        StringOwner middle;
        ZPR_Int32 protection = -1;
        ZPR_Int32 kdf_id = -1;
        ASSERT_EQ(QEL_MarlinCaDescriptor_ParsePrivateData(raw, &middle.value, &protection, &kdf_id), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(middle.Text(), c.middle);
        EXPECT_EQ(protection, c.protection);
        EXPECT_EQ(kdf_id, c.kdf_id);
    }
}

TEST(MarlinCaDescriptorParse, PrivateDataTable) {
    const struct {
        const char* name;
        std::vector<ZPR_UInt8> data;
        ZPR_Result result;
        const char* middle;
        // Protection follows the presence of TLV 3: 3 when it is there, even with KDF byte 0, and
        // 4 when it is absent.
        ZPR_Int32 protection;
        ZPR_Int32 kdf_id;
    } cases[] = {
        {"KDF none", {0x01, 0x01, 0x61, 0x03, 0x01, 0x00}, 0, "a", 3, 0},
        {"a later middle replaces an earlier one", {0x01, 0x01, 0x61, 0x01, 0x02, 0x62, 0x63}, 0, "bc", 4, 0},
        {"unknown tag skipped", {0x07, 0x00, 0x01, 0x01, 0x78}, 0, "x", 4, 0},
        {"marker skipped", {0x02, 0x00, 0x01, 0x01, 0x78, 0x03, 0x01, 0x01}, 0, "x", 3, 1},
        {"KDF id 2", {0x01, 0x03, 0x61, 0x62, 0x63, 0x03, 0x01, 0x02}, ZPR_ERROR_INVALID_FORMAT, nullptr, 0, 0},
        {"KDF length 2", {0x01, 0x03, 0x61, 0x62, 0x63, 0x03, 0x02, 0x01, 0x01}, ZPR_ERROR_INVALID_FORMAT, nullptr, 0,
         0},
        {"TLV past the end", {0x01, 0x01, 0x61, 0x01, 0x05, 0x61, 0x62}, QEL_ERROR_INVALID_SIZE, nullptr, 0, 0},
        {"lone tag byte at the end", {0x01, 0x01, 0x61, 0x03}, QEL_ERROR_INVALID_SIZE, nullptr, 0, 0},
        {"one byte", {0x01}, ZPR_ERROR_NO_SUCH_ITEM, nullptr, 0, 0},
        {"no private data", {}, ZPR_ERROR_NO_SUCH_ITEM, nullptr, 0, 0},
        {"empty middle TLV", {0x01, 0x00, 0x03, 0x01, 0x01}, ZPR_ERROR_NO_SUCH_ITEM, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorPtr descriptor = CaDescriptor(QEL_MARLIN_CA_SYSTEM_ID, c.data);
        StringOwner middle;
        // Seeding "old" separates a refusal before the walk, which leaves the string alone, from a
        // failed walk, which empties it.
        ZPR_String_Assign(&middle.value, "old");
        ZPR_Int32 protection = -1;
        ZPR_Int32 kdf_id = -1;
        // A later TLV 1 replaces the middle and tags other than 1 and 3 are skipped. A TLV 3 with
        // length 2 or value 2 gives ZPR_ERROR_INVALID_FORMAT, and a length running past the data
        // gives QEL_ERROR_INVALID_SIZE. Fewer than two bytes or an empty middle gives
        // ZPR_ERROR_NO_SUCH_ITEM.
        ASSERT_EQ(QEL_MarlinCaDescriptor_ParsePrivateData(descriptor.get(), &middle.value, &protection, &kdf_id),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(middle.Text(), c.middle);
            EXPECT_EQ(protection, c.protection);
            EXPECT_EQ(kdf_id, c.kdf_id);
        } else {
            // Refused before the walk: untouched; a failed walk leaves no partly filled middle.
            EXPECT_EQ(middle.Text(), c.data.size() < 2 ? "old" : "");
        }
    }
}

TEST(MarlinCaDescriptorParse, RefusesOtherDescriptors) {
    // Another CA_system_ID is refused although its private data is a well-formed TLV 1.
    DescriptorPtr other = CaDescriptor(0x0B00, {0x01, 0x01, 0x61});
    StringOwner middle;
    ZPR_Int32 protection = 0;
    EXPECT_EQ(QEL_MarlinCaDescriptor_ParsePrivateData(other.get(), &middle.value, &protection, nullptr),
              ZPR_ERROR_INVALID_PARAMETERS);
    DescriptorPtr marlin = CaDescriptor(QEL_MARLIN_CA_SYSTEM_ID, {0x01, 0x01, 0x61});
    EXPECT_EQ(QEL_MarlinCaDescriptor_ParsePrivateData(nullptr, &middle.value, &protection, nullptr),
              ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_MarlinCaDescriptor_ParsePrivateData(marlin.get(), nullptr, &protection, nullptr),
              ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_MarlinCaDescriptor_ParsePrivateData(marlin.get(), &middle.value, nullptr, nullptr),
              ZPR_ERROR_INVALID_PARAMETERS);
    // The KDF id is optional.
    EXPECT_EQ(QEL_MarlinCaDescriptor_ParsePrivateData(marlin.get(), &middle.value, &protection, nullptr), 0);
    // Private data holding only TLV 1 has no TLV 3, so protection comes out as DVB-CSA.
    EXPECT_EQ(protection, QEL_TRAFFIC_PROTECTION_DVB_CSA);
}

// Fills a descriptor list with: a raw tag-9 descriptor, a registration descriptor, a CA descriptor
// of another system and two Marlin CA descriptors; returns the first Marlin one.
QEL_Descriptor* FillList(ZPR_List* list) {
    // Tag 9 but only three body bytes, one short of a CA_system_ID plus PID, so the search must
    // pass over it despite its leading ID bytes.
    const ZPR_UInt8 short_ca[] = {0x4A, 0xF4, 0xE1};
    QEL_Descriptor* raw = nullptr;
    EXPECT_EQ(QEL_RawDescriptor_Create(&raw, short_ca, QEL_DESCRIPTOR_TAG_CA, sizeof short_ca), 0);
    // The list keeps each descriptor and is disposed of with QEL_DescriptorList_Destroy or the
    // table's clear, so nothing is freed here.
    ZPR_List_AddData(list, raw);
    const ZPR_UInt8 registration[] = {0x48, 0x44, 0x4D, 0x56};
    EXPECT_EQ(QEL_RawDescriptor_Create(&raw, registration, QEL_DESCRIPTOR_TAG_REGISTRATION, sizeof registration), 0);
    ZPR_List_AddData(list, raw);
    ZPR_List_AddData(list, CaDescriptor(0x0B00, {}).release());
    QEL_Descriptor* first = nullptr;
    EXPECT_EQ(QEL_MarlinCaDescriptor_Create(0x0100, "first", 0, 3, &first), 0);
    ZPR_List_AddData(list, first);
    QEL_Descriptor* second = nullptr;
    // A second Marlin descriptor, so the search has to return the first match rather than any
    // later one.
    EXPECT_EQ(QEL_MarlinCaDescriptor_Create(0x0101, "second", 0, 3, &second), 0);
    ZPR_List_AddData(list, second);
    return first;
}

TEST(MarlinCaDescriptorFind, FirstMarlinDescriptorOfAListPmtAndCat) {
    ZPR_List* list = nullptr;
    ASSERT_EQ(ZPR_List_Create(&list), 0);
    // An empty list, and below a null list, both give nullptr.
    EXPECT_EQ(QEL_DescriptorList_FindMarlinCaDescriptor(list), nullptr);
    QEL_Descriptor* first = FillList(list);
    EXPECT_EQ(QEL_DescriptorList_FindMarlinCaDescriptor(list), first);
    EXPECT_EQ(QEL_DescriptorList_FindMarlinCaDescriptor(nullptr), nullptr);
    QEL_DescriptorList_Destroy(list);

    QEL_Pmt pmt;
    ASSERT_EQ(QEL_Pmt_Init(&pmt), 0);
    EXPECT_EQ(QEL_Pmt_FindMarlinCaDescriptor(&pmt), nullptr);
    // FillList fills the PMT's own descriptor list, the one QEL_Pmt_FindMarlinCaDescriptor
    // searches; QEL_PsiSection_Clear disposes of it with the table.
    first = FillList(pmt.descriptors);
    EXPECT_EQ(QEL_Pmt_FindMarlinCaDescriptor(&pmt), first);
    QEL_PsiSection_Clear(&pmt.base);

    QEL_Cat cat;
    ASSERT_EQ(QEL_Cat_Init(&cat), 0);
    EXPECT_EQ(QEL_Cat_FindMarlinCaDescriptor(&cat), nullptr);
    first = FillList(cat.descriptors);
    EXPECT_EQ(QEL_Cat_FindMarlinCaDescriptor(&cat), first);
    QEL_PsiSection_Clear(&cat.base);
}

}  // namespace
