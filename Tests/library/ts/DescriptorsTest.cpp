/*
 * Tests descriptor parsing and writing. QEL_Descriptor_Parse uses the tag, the loop context, the
 * length and a raw flag to choose between typed fields and raw bytes. Either way
 * QEL_Descriptor_Serialize must write length + 2 bytes, and typed descriptors write their reserved
 * bits as ones. Parse and Write wrap one round trip. The tests cover the typed or raw choice,
 * field values, input that runs short, CA descriptors built in code, descriptor lists, and loops
 * that end before the data does.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "QelDescriptors.h"
#include "TsTestSupport.h"

using ts_test::Bytes;
using ts_test::Hex;

namespace {

using DescriptorPtr = test_support::Owned<QEL_Descriptor, QEL_Descriptor_Destroy>;

// size goes in as the bytes available and comes back as the bytes consumed, which must be the
// 2-byte header plus length; on failure the returned pointer is empty.
DescriptorPtr Parse(const Bytes& bytes, ZPR_Int32 context, ZPR_Int32 raw = 0, ZPR_Result* result = nullptr) {
    ZPR_Size size = static_cast<ZPR_Size>(bytes.size());
    QEL_Descriptor* descriptor = nullptr;
    const ZPR_Result r = QEL_Descriptor_Parse(bytes.data(), &size, context, raw, &descriptor);
    if (result != nullptr) *result = r;
    if (r == ZPR_SUCCESS) {
        EXPECT_EQ(size, descriptor->length + 2u);
    }
    return DescriptorPtr(descriptor);
}

// The buffer is sized from length alone, so Serialize must fill exactly length + 2 bytes.
Bytes Write(QEL_Descriptor* descriptor) {
    Bytes out(descriptor->length + 2u, 0x00);
    EXPECT_EQ(QEL_Descriptor_Serialize(descriptor, out.data()), ZPR_SUCCESS);
    return out;
}

struct ParseCase {
    const char* name;
    const char* bytes;
    ZPR_Int32 context;
    ZPR_Int32 raw_flag;
    ZPR_Int32 expect_raw;
    const char* written;   // null: the input itself
};

TEST(Descriptors, TypedByTheLoopTheyStandInElseRaw) {
    // Typed only where shown: registration in ES_info; CA in programme info or the CAT with at
    // least 4 bytes; video of length 3, or of length 1 with bit 0x04 set; audio of length 1 or
    // more; Dolby Vision of length 4 or more. The raw flag, unknown tags, and the CA private data
    // and access criteria contexts all give raw descriptors.
    const ParseCase cases[] = {
        {"registration in programme info", "05 04 48 45 56 43", QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO, 0, 1, nullptr},
        {"registration in ES_info", "05 06 44 4F 56 49 01 02", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, nullptr},
        {"CA of length 3", "09 03 4A F4 E1", QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO, 0, 1, nullptr},
        {"CA in the CAT", "09 06 4A F4 E2 00 AA BB", QEL_DESCRIPTOR_CONTEXT_CAT, 0, 0, nullptr},
        {"CA reserved bits written as ones", "09 04 0B 00 02 00", QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO, 0, 0,
         "09 04 0B 00 E2 00"},
        {"CA in ES_info stays raw", "09 04 0B 00 02 00", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 1, nullptr},
        {"CA with the raw flag", "09 04 4A F4 E2 00", QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO, 1, 1, nullptr},
        {"TLV of CA private data", "01 03 61 62 63", QEL_DESCRIPTOR_CONTEXT_CA_PRIVATE_DATA, 0, 1, nullptr},
        {"access criterion", "05 04 01 02 03 04", QEL_DESCRIPTOR_CONTEXT_ACCESS_CRITERIA, 0, 1, nullptr},
        {"video of length 2", "02 02 12 34", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 1, nullptr},
        {"video, MPEG-1 only", "02 01 1C", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, nullptr},
        {"video of length 1 without MPEG-1 only", "02 01 18", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 1, nullptr},
        {"video of length 3", "02 03 18 48 5F", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, nullptr},
        {"video reserved bits written as ones", "02 03 18 48 40", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, "02 03 18 48 5F"},
        {"audio", "03 01 4C", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, "03 01 4F"},
        {"audio keeps its later bytes", "03 03 4C 12 34", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, "03 03 4F 12 34"},
        {"audio of length 0", "03 00", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 1, nullptr},
        {"Dolby Vision keeps bytes past its fields", "B0 05 01 00 10 25 1F", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, nullptr},
        {"Dolby Vision with dependency_pid", "B0 07 01 00 10 24 80 8F 5A", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, nullptr},
        {"Dolby Vision of length 4", "B0 04 01 00 10 24", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 0, nullptr},
        {"Dolby Vision of length 3", "B0 03 01 00 10", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 1, nullptr},
        {"unknown tag", "0A 04 65 6E 67 00", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 1, nullptr},
        {"empty payload", "0A 00", QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, 1, nullptr},
    };
    for (const ParseCase& c : cases) {
        const Bytes bytes = Hex(c.bytes);
        ZPR_Result result = ZPR_FAILURE;
        DescriptorPtr d = Parse(bytes, c.context, c.raw_flag, &result);
        ASSERT_EQ(result, ZPR_SUCCESS) << c.name;
        EXPECT_EQ(d->tag, bytes[0]) << c.name;
        EXPECT_EQ(d->length, bytes[1]) << c.name;
        EXPECT_EQ(d->raw, c.expect_raw) << c.name;
        // Reserved bits come back as ones: CA 02 00 becomes E2 00, video 0x40 becomes 0x5F, audio
        // 0x4C becomes 0x4F.
        EXPECT_EQ(Write(d.get()), c.written ? Hex(c.written) : bytes) << c.name;
    }
}

TEST(Descriptors, TypedFields) {
    // 01 00 are major and minor; 0x1025 is 0001000 000100 1 0 1, giving profile 8, level 4 and the
    // RPU and BL flags.
    DescriptorPtr dv = Parse(Hex("B0 05 01 00 10 25 1F"), QEL_DESCRIPTOR_CONTEXT_ES_INFO);
    const auto* v = reinterpret_cast<const QEL_DolbyVisionDescriptor*>(dv.get());
    EXPECT_EQ(v->dv_version_major, 1);
    EXPECT_EQ(v->dv_version_minor, 0);
    EXPECT_EQ(v->dv_profile, 8);
    EXPECT_EQ(v->dv_level, 4);
    EXPECT_EQ(v->flags, QEL_DOLBY_VISION_RPU_PRESENT | QEL_DOLBY_VISION_BL_PRESENT);
    EXPECT_EQ(v->dependency_pid, 0);

    // 0x24 leaves BL clear, so a dependency PID follows: the top 13 bits of 0x808F are
    // 1000000010001 = 0x1011, and 0x5A is kept as extra bytes.
    DescriptorPtr dependent = Parse(Hex("B0 07 01 00 10 24 80 8F 5A"), QEL_DESCRIPTOR_CONTEXT_ES_INFO);
    EXPECT_EQ(reinterpret_cast<const QEL_DolbyVisionDescriptor*>(dependent.get())->dependency_pid, 0x1011);

    DescriptorPtr audio = Parse(Hex("03 01 4C"), QEL_DESCRIPTOR_CONTEXT_ES_INFO);
    // The flags are the top five bits, 0x4C >> 3 = 0x09; the low three are reserved.
    EXPECT_EQ(reinterpret_cast<const QEL_AudioStreamDescriptor*>(audio.get())->flags, 0x09);

    // The third byte's top three bits 101 give 5; its low five bits are reserved.
    DescriptorPtr video = Parse(Hex("02 03 18 48 A5"), QEL_DESCRIPTOR_CONTEXT_ES_INFO);
    const auto* vs = reinterpret_cast<const QEL_VideoStreamDescriptor*>(video.get());
    EXPECT_EQ(vs->flags, 0x18);
    EXPECT_EQ(vs->profile_and_level_indication, 0x48);
    EXPECT_EQ(vs->chroma_format_and_frame_rate_extension, 0x5);

    DescriptorPtr registration = Parse(Hex("05 06 44 4F 56 49 01 02"), QEL_DESCRIPTOR_CONTEXT_ES_INFO);
    const auto* reg = reinterpret_cast<const QEL_RegistrationDescriptor*>(registration.get());
    // The four identifier bytes are read big-endian, and the 2 bytes after them become the
    // additional info.
    EXPECT_EQ(reg->format_identifier, 0x444F5649u);
    ASSERT_EQ(reg->additional_identification_info_size, 2u);
    EXPECT_EQ(reg->additional_identification_info[1], 0x02);

    // A changed typed field is written over the kept bytes.
    DescriptorPtr ca = Parse(Hex("09 06 4A F4 E2 00 AA BB"), QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO);
    auto* cad = reinterpret_cast<QEL_CaDescriptor*>(ca.get());
    EXPECT_EQ(cad->ca_system_id, 0x4AF4);
    EXPECT_EQ(cad->ca_pid, 0x200);
    ASSERT_EQ(cad->private_data_size, 2u);
    cad->ca_pid = 0x1ABC;
    cad->private_data[0] = 0xCC;
    // PID 0x1ABC with three reserved ones is FA BC, the edited private byte is written, and the
    // length stays 6.
    EXPECT_EQ(Write(ca.get()), Hex("09 06 4A F4 FA BC CC BB"));
}

TEST(Descriptors, RefusesDataThatRunsShort) {
    // "09" lacks its length byte, "01 05 AA" declares 5 bytes but has 1, and "" has nothing.
    for (const char* bytes : {"09", "01 05 AA", ""}) {
        ZPR_Result result = ZPR_SUCCESS;
        DescriptorPtr d = Parse(Hex(bytes), QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO, 0, &result);
        EXPECT_EQ(result, QEL_ERROR_INVALID_SIZE) << bytes;
        EXPECT_EQ(d, nullptr);
    }
    // Only the descriptor's own bytes are used from a longer range.
    const Bytes two = Hex("0A 01 FF 0B 00");
    ZPR_Size size = 5;
    QEL_Descriptor* d = nullptr;
    ASSERT_EQ(QEL_Descriptor_Parse(two.data(), &size, QEL_DESCRIPTOR_CONTEXT_ES_INFO, 0, &d), ZPR_SUCCESS);
    // Only the first descriptor's 3 bytes are consumed, and size reports that.
    EXPECT_EQ(size, 3u);
    QEL_Descriptor_Destroy(d);
}

TEST(Descriptors, CaDescriptorsBuiltInCode) {
    QEL_Descriptor* d = nullptr;
    const Bytes data(249, 0x5A);
    // 249 private bytes make length 4 + 249 = 253; 250 is refused and d stays null.
    EXPECT_EQ(QEL_CaDescriptor_Create(0x4AF4, 0x100, data.data(), 250, &d), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(d, nullptr);
    ASSERT_EQ(QEL_CaDescriptor_Create(0x4AF4, 0x100, data.data(), 249, &d), ZPR_SUCCESS);
    EXPECT_EQ(d->length, 253);
    EXPECT_EQ(d->raw, 0);
    const Bytes written = Write(d);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 6), Hex("09 FD 4A F4 E1 00"));
    EXPECT_EQ(written.back(), 0x5A);
    QEL_Descriptor_Destroy(d);
    // A null private data pointer gives no private data whatever its size, and PID 0x1FFF with its
    // reserved bits is FF FF.
    ASSERT_EQ(QEL_CaDescriptor_Create(0x4AF4, 0x1FFF, nullptr, 10, &d), ZPR_SUCCESS);
    EXPECT_EQ(Write(d), Hex("09 04 4A F4 FF FF"));
    QEL_Descriptor_Destroy(d);
}

TEST(Descriptors, Lists) {
    ZPR_List* list = nullptr;
    ASSERT_EQ(ZPR_List_Create(&list), ZPR_SUCCESS);
    for (const char* bytes : {"0A 00", "09 04 4A F4 E1 00", "05 0A 01 02 03 04 05 06 07 08 09 0A"}) {
        ZPR_List_AddData(list, Parse(Hex(bytes), QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO).release());
    }
    // The sizes add up to 2 + 6 + 12 = 20.
    EXPECT_EQ(QEL_DescriptorList_GetSize(list), 20u);
    Bytes out(20, 0);
    ASSERT_EQ(QEL_DescriptorList_Serialize(list, out.data()), ZPR_SUCCESS);
    EXPECT_EQ(out, Hex("0A 00 09 04 4A F4 E1 00 05 0A 01 02 03 04 05 06 07 08 09 0A"));
    QEL_DescriptorList_Destroy(list);

    // A null list counts as empty: size 0, serialising writes nothing, and destroying it is
    // allowed.
    EXPECT_EQ(QEL_DescriptorList_GetSize(nullptr), 0u);
    EXPECT_EQ(QEL_DescriptorList_Serialize(nullptr, out.data()), ZPR_SUCCESS);
    QEL_DescriptorList_Destroy(nullptr);
}

// A loop is read to its end, no further: a descriptor that crosses it is refused even when the
// data goes on, and what was parsed before a failure stays in the list.
TEST(Descriptors, ParsedLoops) {
    // loop_size is where the loop ends; the data size passed beside it may be larger.
    struct Case {
        const char* data;
        ZPR_Size loop_size;
        ZPR_Result result;
        ZPR_Size parsed;  // descriptors in the list afterwards
    };
    const Case cases[] = {
        {"", 0, ZPR_SUCCESS, 0},
        {"0A 00 09 04 4A F4 E1 00", 8, ZPR_SUCCESS, 2},
        {"0A 00 09 04 4A F4 E1 00 FF", 8, ZPR_SUCCESS, 2},     // bytes past the loop are not read
        {"0A 00 09 04 4A F4 E1 00", 6, ZPR_ERROR_INVALID_STATE, 1},  // crosses the loop's end
        {"0A 00 09 04 4A F4", 6, QEL_ERROR_INVALID_SIZE, 1},     // runs past the data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const Bytes data = Hex(c.data);
        ZPR_List* list = nullptr;
        ASSERT_EQ(ZPR_List_Create(&list), ZPR_SUCCESS);
        // In the failing cases the first 2-byte descriptor is already in the list: with a loop of
        // 6 the next one needs 6 more bytes and would end past the loop, and with only 6 bytes of
        // data it runs past the data.
        EXPECT_EQ(QEL_DescriptorList_Parse(data.data(), c.loop_size, static_cast<ZPR_Size>(data.size()),
                                           QEL_DESCRIPTOR_CONTEXT_PROGRAM_INFO, list),
                  c.result);
        EXPECT_EQ(ZPR_List_GetItemCount(list), c.parsed);
        QEL_DescriptorList_Destroy(list);
    }
}

}  // namespace
