/*
 * Tests building and parsing Marlin content IDs of the form "cid:marlin#" + P or S + middle text +
 * "@" + eight lower-case hex digits. Build takes the four-byte extension from the KSM's service
 * record when one is set, otherwise from its programme record. Parse splits such text back into
 * middle, extension and the service flag. StringOwner manages the ZPR_String outputs, and
 * KsmWithRecords supplies a KSM whose only filled parts are those records.
 */
#include "QelContentId.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Owns one ZPR_String that starts null and is destructed when the owner leaves scope.
struct StringOwner {
    ZPR_String value = nullptr;
    ~StringOwner() { ZPR_String_Destruct(&value); }
    // Copies the text into a std::string so EXPECT_EQ can compare and print it.
    std::string Text() const { return ZPR_String_GetText(&value); }
};

// A KSM record with only the addressing records filled, as Build reads it.
struct KsmWithRecords {
    // Value-initialised, so base.programme and base.service stay null unless the constructor sets
    // them. They point at this object's own members, so a copy would still point at the original's
    // records.
    QEL_Mpeg2TsCryptKSM ksm{};
    QEL_KSM_Programme programme{};
    QEL_KSM_Service service{};

    KsmWithRecords(const std::array<ZPR_UInt8, 4>* programme_extension,
                   const std::array<ZPR_UInt8, 4>* service_extension) {
        if (programme_extension != nullptr) {
            // No PEK is given; only the four extension bytes matter to Build.
            QEL_KSM_Programme_Construct(&programme, nullptr, programme_extension->data());
            ksm.base.programme = &programme;
        }
        if (service_extension != nullptr) {
            QEL_KSM_Service_Construct(&service, service_extension->data());
            ksm.base.service = &service;
        }
    }
};

// 0x3039 is 12345, which Build prints as "00003039".
constexpr std::array<ZPR_UInt8, 4> kExtension12345 = {0x00, 0x00, 0x30, 0x39};
constexpr std::array<ZPR_UInt8, 4> kExtensionHigh = {0xDE, 0xAD, 0xBE, 0xEF};

TEST(MarlinContentIdBuild, Table) {
    // Build rows: when both records are present, the service record and its S letter win, and
    // extension bytes are printed in lower-case hex.
    const struct {
        const char* name;
        const char* middle;
        const std::array<ZPR_UInt8, 4>* programme;
        const std::array<ZPR_UInt8, 4>* service;
        const char* expected;
    } cases[] = {
        {"programme", "stream.one", &kExtension12345, nullptr, "cid:marlin#Pstream.one@00003039"},
        {"service, lower-case digits", "svc", nullptr, &kExtensionHigh, "cid:marlin#Ssvc@deadbeef"},
        {"both records give the service form", "x", &kExtension12345, &kExtensionHigh, "cid:marlin#Sx@deadbeef"},
        {"empty middle", "", &kExtension12345, nullptr, "cid:marlin#P@00003039"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KsmWithRecords ksm(c.programme, c.service);
        StringOwner id;
        // Filled beforehand so the test shows that Build replaces the text rather than appending
        // to it.
        ZPR_String_Assign(&id.value, "previous text is overwritten");
        ASSERT_EQ(QEL_MarlinContentId_Build(c.middle, &ksm.ksm, &id.value), 0);
        EXPECT_EQ(id.Text(), c.expected);
    }
}

TEST(MarlinContentIdBuild, RefusesMissingArguments) {
    // A KSM with neither record gives Build no extension to use.
    KsmWithRecords neither(nullptr, nullptr);
    KsmWithRecords programme(&kExtension12345, nullptr);
    StringOwner id;
    EXPECT_EQ(QEL_MarlinContentId_Build("x", &neither.ksm, &id.value), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_MarlinContentId_Build(nullptr, &programme.ksm, &id.value), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_MarlinContentId_Build("x", nullptr, &id.value), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_MarlinContentId_Build("x", &programme.ksm, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

// Parse rows: earlier '@' characters stay in the middle ("a@b"). The extension must be exactly
// eight lower-case hex digits, so "abcd", nine digits or "ABCD" are refused. A non-hex digit gives
// a syntax error rather than a content-id error. The prefix is matched case-sensitively.
TEST(MarlinContentIdParse, Table) {
    const struct {
        const char* text;
        ZPR_Result result;
        const char* middle;
        std::array<ZPR_UInt8, 4> extension;
        ZPR_Int32 is_service;
    } cases[] = {
        {"cid:marlin#Pstream.one@00003039", 0, "stream.one", {0x00, 0x00, 0x30, 0x39}, 0},
        {"cid:marlin#Ssvc@deadbeef", 0, "svc", {0xDE, 0xAD, 0xBE, 0xEF}, 1},
        {"cid:marlin#Pa@b@00000001", 0, "a@b", {0x00, 0x00, 0x00, 0x01}, 0},
        {"cid:marlin#P@00000001", 0, "", {0x00, 0x00, 0x00, 0x01}, 0},
        {"cid:marlin#Sx@0000ABCD", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"cid:marlin#Qx@0000abcd", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"cid:marlin#Px@abcd", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"cid:marlin#Px@000000001", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"cid:marlin#Sx@0000abcg", ZPR_ERROR_INVALID_SYNTAX, nullptr, {}, 0},
        // Digits are decoded before the letter is looked at.
        {"cid:marlin#Qx@0000abcg", ZPR_ERROR_INVALID_SYNTAX, nullptr, {}, 0},
        {"cid:marlin#Px00000001", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"cid:marlin#@00000001", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"cid:marlin@Px@00000001", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"CID:MARLIN#Px@00000001", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
        {"", QEL_ERROR_INVALID_CONTENT_ID, nullptr, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StringOwner id;
        StringOwner middle;
        ZPR_String_Assign(&id.value, c.text);
        // Outputs are preset so a value that was never written shows up; -1 matches neither 0 nor
        // 1.
        std::array<ZPR_UInt8, 4> extension = {};
        ZPR_Int32 is_service = -1;
        ASSERT_EQ(QEL_MarlinContentId_Parse(&id.value, &middle.value, extension.data(), &is_service), c.result);
        // Failing rows check only the result code; their outputs are not specified.
        if (c.result != 0) continue;
        EXPECT_EQ(middle.Text(), c.middle);
        EXPECT_EQ(extension, c.extension);
        EXPECT_EQ(is_service, c.is_service);
    }
}

TEST(MarlinContentIdParse, BuildThenParseGivesThePiecesBack) {
    KsmWithRecords ksm(nullptr, &kExtensionHigh);
    StringOwner id;
    // A middle containing ':' and '@' must survive Build followed by Parse unchanged.
    ASSERT_EQ(QEL_MarlinContentId_Build("urn:x@y", &ksm.ksm, &id.value), 0);
    StringOwner middle;
    std::array<ZPR_UInt8, 4> extension = {};
    ZPR_Int32 is_service = 0;
    ASSERT_EQ(QEL_MarlinContentId_Parse(&id.value, &middle.value, extension.data(), &is_service), 0);
    EXPECT_EQ(middle.Text(), "urn:x@y");
    EXPECT_EQ(extension, kExtensionHigh);
    EXPECT_EQ(is_service, 1);
}

}  // namespace
