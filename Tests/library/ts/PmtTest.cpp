/*
 * Builds PMT sections byte by byte and parses them into a QEL_Pmt through
 * QEL_PsiSection_AddPayload. The tests check the PCR PID, the programme-info descriptors, the ES
 * entries and their Dolby Vision classification, and the error each inconsistent length field
 * raises. Serialize is checked as a byte-exact rebuild of what was parsed, and again after CA
 * descriptors are removed or added. ReadProgrammes follows a fixture's PAT to each programme's PMT
 * PID and fills one PmtObject per programme, and the last test compares that view with ffprobe's.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QelBitStream.h"
#include "QelPat.h"
#include "QelPmt.h"
#include "TsTestSupport.h"
#include "ZprDataBuffer.h"

using ts_test::Bytes;
using ts_test::Concat;
using ts_test::Hex;

namespace {

Bytes WithCrc(Bytes s) {
    // The CRC_32 covers every byte so far and is appended most significant byte first.
    const ZPR_UInt32 crc = QEL_ComputeCrc32(s.data(), static_cast<ZPR_Size>(s.size()));
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<ZPR_UInt8>(crc >> shift));
    return s;
}

// A PMT of programme 1, version 0, with the given PCR PID, programme-info loop (its length
// field given separately, so that it can lie) and ES loop bytes.
Bytes PmtSection(ZPR_UInt16 pcr_pid, ZPR_UInt16 program_info_length, const Bytes& info, const Bytes& es) {
    // Nine bytes sit between section_length and the loops: programme number, version byte, both
    // section numbers, PCR PID and program_info_length. With 4 for the CRC_32, two bare ES entries
    // give 9 + 4 + 0 + 10 = 23.
    const std::size_t length = 9 + 4 + info.size() + es.size();
    // 0xE0 and 0xF0 fill the reserved bits above the 13-bit PCR PID and the 12-bit
    // program_info_length.
    return WithCrc(Concat({{0x02, static_cast<ZPR_UInt8>(0xB0 | (length >> 8)), static_cast<ZPR_UInt8>(length), 0x00,
                            0x01, 0xC1, 0x00, 0x00, static_cast<ZPR_UInt8>(0xE0 | (pcr_pid >> 8)),
                            static_cast<ZPR_UInt8>(pcr_pid), static_cast<ZPR_UInt8>(0xF0 | (program_info_length >> 8)),
                            static_cast<ZPR_UInt8>(program_info_length)},
                           info, es}));
}

Bytes EsEntry(ZPR_UInt8 stream_type, ZPR_UInt16 pid, const Bytes& descriptors, int info_length = -1) {
    // A negative info_length writes the true descriptor size. Any other value is written as given,
    // so ES_info_length can disagree with the bytes that follow.
    const ZPR_UInt16 length = static_cast<ZPR_UInt16>(info_length < 0 ? descriptors.size() : info_length);
    return Concat({{stream_type, static_cast<ZPR_UInt8>(0xE0 | (pid >> 8)), static_cast<ZPR_UInt8>(pid),
                    static_cast<ZPR_UInt8>(0xF0 | (length >> 8)), static_cast<ZPR_UInt8>(length)},
                   descriptors});
}

struct PmtObject {
    QEL_Pmt pmt;
    ZPR_Result result = ZPR_SUCCESS;
    // The default constructor only initialises; some tests fill the lists by hand and then call
    // Serialize.
    PmtObject() { EXPECT_EQ(QEL_Pmt_Init(&pmt), ZPR_SUCCESS); }
    explicit PmtObject(const Bytes& section) : PmtObject() {
        // The result is stored rather than asserted, so a test can expect the parse to fail.
        result = QEL_PsiSection_AddPayload(&pmt.base, section.data(), static_cast<ZPR_Size>(section.size()), 0);
    }
    ~PmtObject() { QEL_PsiSection_Clear(&pmt.base); }
    std::vector<QEL_PmtEsEntry*> Entries() const {
        std::vector<QEL_PmtEsEntry*> entries;
        // The pointers stay owned by the table's list and are valid until it is cleared.
        for (ZPR_ListItem* i = ZPR_List_GetFirstItem(pmt.elementary_streams); i; i = ZPR_ListItem_GetNext(i)) {
            entries.push_back(static_cast<QEL_PmtEsEntry*>(ZPR_ListItem_GetData(i)));
        }
        return entries;
    }
    // section_length counts the bytes after table_id and the two length bytes, so adding 3 gives
    // the whole section with its CRC_32. raw holds the last parsed or serialized bytes.
    Bytes Raw() const { return Bytes(pmt.base.raw, pmt.base.raw + pmt.base.header.section_length + 3); }
};

const Bytes kDolbyVision = Hex("B0 05 01 00 10 25 1F");          // bl_present_flag 1
const Bytes kDolbyVisionEnhancement = Hex("B0 04 01 00 10 24");  // bl_present_flag 0

TEST(Pmt, ParsesAndRebuildsAPlainPmt) {
    // The input is also the expected output: rebuilding an untouched PMT must reproduce it, CRC_32
    // included.
    const Bytes section = PmtSection(0x100, 0, {}, Concat({EsEntry(0x1B, 0x100, {}), EsEntry(0x0F, 0x101, {})}));
    PmtObject object(section);
    ASSERT_EQ(object.result, ZPR_SUCCESS);
    ASSERT_EQ(object.pmt.base.complete, 1);
    EXPECT_EQ(object.pmt.pcr_pid, 0x100);
    const std::vector<QEL_PmtEsEntry*> entries = object.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->kind, QEL_ES_ENTRY_KIND_PLAIN);
    EXPECT_EQ(entries[0]->stream_type, 0x1B);
    EXPECT_EQ(entries[1]->elementary_pid, 0x101);
    EXPECT_EQ(entries[1]->marker, 255);
    ASSERT_EQ(QEL_PsiSection_Serialize(&object.pmt.base), ZPR_SUCCESS);
    EXPECT_EQ(object.Raw(), section);
}

struct KindCase {
    const char* name;
    ZPR_UInt8 stream_type;
    Bytes descriptors;
    ZPR_Int32 kind, sdr_compatible, primary, secondary;
};

TEST(Pmt, DolbyVisionDescriptorsClassifyTheirEntry) {
    // Private data (0x06) gives sdr_compatible 0 in each of its rows. A descriptor without the
    // base layer sets secondary instead of primary, and with two descriptors the last one decides.
    // A descriptor with a 3-byte body is too short to parse as typed.
    const KindCase cases[] = {
        {"HEVC", 0x24, kDolbyVision, 2, 1, 1, 0},
        {"AVC", 0x1B, kDolbyVision, 2, 1, 1, 0},
        {"private data, base layer", 0x06, kDolbyVision, 2, 0, 1, 0},
        {"private data, enhancement only", 0x06, kDolbyVisionEnhancement, 2, 0, 0, 1},
        {"last descriptor decides", 0x06, Concat({kDolbyVision, kDolbyVisionEnhancement}), 2, 0, 0, 1},
        {"MPEG-2 video", 0x02, kDolbyVision, 1, 0, 0, 0},
        {"too short to be typed", 0x24, Hex("B0 03 01 00 10"), 1, 0, 0, 0},
    };
    for (const KindCase& c : cases) {
        PmtObject object(PmtSection(0x100, 0, {}, EsEntry(c.stream_type, 0x100, c.descriptors)));
        ASSERT_EQ(object.result, ZPR_SUCCESS) << c.name;
        const QEL_PmtEsEntry* entry = object.Entries().at(0);
        EXPECT_EQ(entry->kind, c.kind) << c.name;
        EXPECT_EQ(entry->sdr_compatible, c.sdr_compatible) << c.name;
        EXPECT_EQ(entry->primary, c.primary) << c.name;
        EXPECT_EQ(entry->secondary, c.secondary) << c.name;
        // Even an unclassified entry keeps its descriptors, raw ones included.
        EXPECT_NE(ZPR_List_GetItemCount(entry->descriptors), 0u) << c.name;
    }
}

struct BadCase {
    const char* name;
    Bytes section;
    ZPR_Result result;
};

TEST(Pmt, RefusesInconsistentLoops) {
    const Bytes ca = Hex("09 04 4A F4 E2 00");
    // Overruns of the body and a truncated entry give QEL_ERROR_INVALID_SIZE, except
    // program_info_length past the body, which gives ZPR_ERROR_INVALID_STATE like a descriptor
    // crossing either length. In row two the first descriptor takes bytes 0 to 2, and the second
    // needs bytes 3 to 6, one past ES_info_length 6.
    const BadCase cases[] = {
        {"ES_info_length past the body", PmtSection(0x100, 0, {}, EsEntry(0x1B, 0x100, Hex("0A 04 65 6E"), 10)),
         QEL_ERROR_INVALID_SIZE},
        {"descriptor crossing ES_info_length", PmtSection(0x100, 0, {}, EsEntry(0x0F, 0x101, Hex("0A 01 00 0A 02 00 00"), 6)),
         ZPR_ERROR_INVALID_STATE},
        // The CA descriptor crosses program_info_length 4; read over the whole body it would take
        // the ES entry's first bytes with it and leave the stream unannounced.
        {"descriptor crossing program_info_length", PmtSection(0x100, 4, ca, EsEntry(0x1B, 0x100, {})),
         ZPR_ERROR_INVALID_STATE},
        {"program_info_length past the body", PmtSection(0x100, 40, ca, {}), ZPR_ERROR_INVALID_STATE},
        {"truncated ES entry", PmtSection(0x100, 0, {}, Hex("1B E1 00")), QEL_ERROR_INVALID_SIZE},
        {"section_length below 9", WithCrc(Hex("02 B0 06 00 01 C1 00 00 E1")), ZPR_ERROR_OUT_OF_RANGE},
    };
    // Each failure must also leave the section incomplete.
    for (const BadCase& c : cases) {
        PmtObject object(c.section);
        EXPECT_EQ(object.result, c.result) << c.name;
        EXPECT_EQ(object.pmt.base.complete, 0) << c.name;
    }
}

TEST(Pmt, ProgrammeInfoLoopEndsAtItsLength) {
    const Bytes info = Hex("09 04 4A F4 E2 00 05 04 41 42 43 44");
    // The 12 info bytes are a 6-byte CA descriptor and a 6-byte tag 0x05 descriptor, followed by
    // one ES entry.
    PmtObject object(PmtSection(0x100, static_cast<ZPR_UInt16>(info.size()), info, EsEntry(0x1B, 0x100, {})));
    ASSERT_EQ(object.result, ZPR_SUCCESS);
    EXPECT_EQ(ZPR_List_GetItemCount(object.pmt.descriptors), 2u);
    ASSERT_EQ(object.Entries().size(), 1u);
    EXPECT_EQ(object.Entries()[0]->elementary_pid, 0x100);
    // The CA descriptor is parsed into its typed form (raw 0). Its PID bytes E2 00 lose the three
    // reserved bits and read 0x200.
    const auto* ca = static_cast<const QEL_Descriptor*>(ZPR_ListItem_GetData(ZPR_List_GetFirstItem(object.pmt.descriptors)));
    EXPECT_EQ(ca->raw, 0);
    EXPECT_EQ(reinterpret_cast<const QEL_CaDescriptor*>(ca)->ca_pid, 0x200);
}

TEST(Pmt, RemovesEveryCaDescriptorAndRebuildsWithAGoodCrc) {
    // The 20 bytes are a 6-byte CA descriptor, a 6-byte tag 0x05 descriptor and an 8-byte CA
    // descriptor. Removing both CA descriptors leaves 6.
    const Bytes info = Hex("09 04 4A F4 E2 00 05 04 41 42 43 44 09 06 01 00 E3 00 AA BB");
    const Bytes es = Concat({EsEntry(0x24, 0x100, kDolbyVision), EsEntry(0x81, 0x101, Hex("0A 04 75 6E 64 00"))});
    PmtObject object(PmtSection(0x100, static_cast<ZPR_UInt16>(info.size()), info, es));
    ASSERT_EQ(object.result, ZPR_SUCCESS);
    EXPECT_EQ(object.pmt.program_info_length, 20);
    EXPECT_EQ(QEL_Pmt_RemoveCaDescriptors(&object.pmt), ZPR_SUCCESS);
    EXPECT_EQ(object.pmt.program_info_length, 6);
    EXPECT_EQ(ZPR_List_GetItemCount(object.pmt.descriptors), 1u);
    EXPECT_EQ(QEL_Pmt_RemoveCaDescriptors(&object.pmt), ZPR_ERROR_NO_SUCH_ITEM);

    // The version set by the caller is kept; the rest is rebuilt.
    object.pmt.base.header.extension = 0x0001C5;  // version 2
    ASSERT_EQ(QEL_PsiSection_Serialize(&object.pmt.base), ZPR_SUCCESS);
    // es holds 12 + 11 = 23 bytes, so section_length is 13 + 6 + 23 = 42.
    EXPECT_EQ(object.pmt.base.header.section_length, 13 + 6 + es.size());
    // The CRC over a section that ends in its own CRC_32 is zero, so this checks the appended
    // value.
    EXPECT_EQ(QEL_ComputeCrc32(object.pmt.base.raw, object.pmt.base.header.section_length + 3u), 0u);
    // Byte 5 is the version byte, after table_id, the two length bytes and the programme number.
    // The old CRC is dropped and recomputed.
    Bytes expected = PmtSection(0x100, 6, Hex("05 04 41 42 43 44"), es);
    expected[5] = 0xC5;
    expected.resize(expected.size() - 4);
    EXPECT_EQ(object.Raw(), WithCrc(expected));

    // Serialized again with a Marlin-like CA descriptor added, and parsed back.
    QEL_Descriptor* added = nullptr;
    // CA system, PID and 3 private bytes make a descriptor of 2 + 4 + 3 = 9 bytes.
    ASSERT_EQ(QEL_CaDescriptor_Create(0x4AF4, 0x1FF, Hex("03 01 01").data(), 3, &added), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_List_AddData(object.pmt.descriptors, added), ZPR_SUCCESS);
    ASSERT_EQ(QEL_PsiSection_Serialize(&object.pmt.base), ZPR_SUCCESS);
    EXPECT_EQ(object.pmt.program_info_length, 6 + 9);
    // Reparsing the rebuilt bytes yields the tag 0x05 descriptor, the new CA descriptor and both
    // ES entries again.
    PmtObject again(object.Raw());
    ASSERT_EQ(again.result, ZPR_SUCCESS);
    EXPECT_EQ(again.pmt.base.crc_status, QEL_PSI_CRC_CORRECT);
    EXPECT_EQ(ZPR_List_GetItemCount(again.pmt.descriptors), 2u);
    EXPECT_EQ(again.Entries().size(), 2u);
}

TEST(Pmt, LengthFieldsThatDoNotFitAreRefused) {
    // 255 payload bytes plus tag and length make each descriptor 257 bytes.
    const Bytes big(255, 0x11);
    {
        // 16 descriptors of 257 bytes: program_info_length 4112.
        PmtObject object;
        for (int i = 0; i < 16; ++i) {
            QEL_Descriptor* d = nullptr;
            ASSERT_EQ(QEL_RawDescriptor_Create(&d, big.data(), 0x80, 255), ZPR_SUCCESS);
            ZPR_List_AddData(object.pmt.descriptors, d);
        }
        // 4112 is above 4095, the most a 12-bit program_info_length holds. Serialize fails and
        // leaves raw null.
        EXPECT_EQ(QEL_PsiSection_Serialize(&object.pmt.base), ZPR_ERROR_OUT_OF_RANGE);
        EXPECT_EQ(object.pmt.base.raw, nullptr);
    }
    {
        // Each length fits on its own, the section does not.
        PmtObject object;
        for (int i = 0; i < 2; ++i) {
            QEL_PmtEsEntry* entry = nullptr;
            const Bytes es = EsEntry(0x06, static_cast<ZPR_UInt16>(0x100 + i), {});
            ZPR_Size size = 5;
            ASSERT_EQ(QEL_PmtEsEntry_Parse(es.data(), &size, &entry), ZPR_SUCCESS);
            for (int k = 0; k < 8; ++k) {
                QEL_Descriptor* d = nullptr;
                QEL_RawDescriptor_Create(&d, big.data(), 0x80, 255);
                ZPR_List_AddData(entry->descriptors, d);
            }
            ZPR_List_AddData(object.pmt.elementary_streams, entry);
        }
        // Each entry's 8 × 257 = 2056 descriptor bytes fit a 12-bit ES_info_length, but 9 + 4 + 2
        // × (5 + 2056) = 4135 does not fit a 12-bit section_length.
        EXPECT_EQ(QEL_PsiSection_Serialize(&object.pmt.base), ZPR_ERROR_OUT_OF_RANGE);
        const auto* first = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(ZPR_List_GetFirstItem(object.pmt.elementary_streams)));
        Bytes out(QEL_PmtEsEntry_GetSize(first));
        EXPECT_EQ(QEL_PmtEsEntry_Serialize(first, out.data()), ZPR_SUCCESS);
        // 2056 is 0x808. Its high nibble joins the reserved bits as F8 and the low byte is 08, so
        // the entry still serialises after the section is refused.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Hex("06 E1 00 F8 08")) << "ES_info_length 2056";
    }
}

TEST(Pmt, FindDescriptorGivesOnlyTypedDescriptorsForTypedTags) {
    // The first descriptor has the Dolby Vision tag but only 3 body bytes, so it stays raw. The
    // typed one follows, then a 0x0A descriptor that is kept raw.
    const Bytes descriptors = Concat({Hex("B0 03 01 00 10"), kDolbyVision, Hex("0A 04 65 6E 67 00")});
    PmtObject object(PmtSection(0x100, 0, {}, EsEntry(0x24, 0x100, descriptors)));
    ASSERT_EQ(object.result, ZPR_SUCCESS);
    const QEL_PmtEsEntry* entry = object.Entries().at(0);
    // The lookup skips the raw descriptor with the same tag and returns the typed one, of length
    // 5.
    const QEL_Descriptor* dv = QEL_PmtEsEntry_FindDescriptor(entry, QEL_DESCRIPTOR_TAG_DOLBY_VISION);
    ASSERT_NE(dv, nullptr);
    EXPECT_EQ(dv->raw, 0);
    EXPECT_EQ(dv->length, 5);
    // For tag 0x0A, which is parsed raw here, the raw descriptor is what the lookup returns.
    const QEL_Descriptor* language = QEL_PmtEsEntry_FindDescriptor(entry, 0x0A);
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->raw, 1);
    EXPECT_EQ(QEL_PmtEsEntry_FindDescriptor(entry, QEL_DESCRIPTOR_TAG_REGISTRATION), nullptr);

    PmtObject only_raw(PmtSection(0x100, 0, {}, EsEntry(0x24, 0x100, Hex("B0 03 01 00 10"))));
    // A tag with a typed form gives null when only a raw descriptor carries it.
    EXPECT_EQ(QEL_PmtEsEntry_FindDescriptor(only_raw.Entries().at(0), QEL_DESCRIPTOR_TAG_DOLBY_VISION), nullptr);
}

// ---- Real streams ----

struct StreamView {
    // program_number -> (PMT PID, complete PMT)
    std::map<ZPR_UInt16, std::pair<ZPR_UInt16, std::shared_ptr<PmtObject>>> programmes;
    std::vector<ZPR_UInt16> order;   // programme numbers in PAT order
};

// The first PAT of a stream and the first complete PMT of each of its programmes.
StreamView ReadProgrammes(const std::string& name) {
    const Bytes file = ts_test::LoadData(name);
    StreamView view;
    QEL_Pat pat;
    QEL_Pat_Init(&pat);
    std::map<ZPR_UInt16, ZPR_UInt16> pid_to_programme;
    QEL_Mpeg2TsPacket packet;
    // Steps 188 bytes at a time from offset 0, so the fixture must start on a packet boundary.
    for (std::size_t at = 0; at < file.size(); at += 188) {
        EXPECT_EQ(QEL_Mpeg2TsPacket_Parse(file.data() + at, &packet), ZPR_SUCCESS);
        // PID 0 packets go to the PAT only until it completes; later ones fall through to the PMT
        // lookup.
        if (packet.pid == 0 && !pat.base.complete) {
            EXPECT_EQ(QEL_PsiSection_AddPacket(&pat.base, &packet), ZPR_SUCCESS);
            // Nothing is mapped before the PAT completes, so PMT packets that arrive earlier are
            // ignored.
            if (!pat.base.complete) continue;
            for (ZPR_ListItem* i = ZPR_List_GetFirstItem(pat.programmes); i; i = ZPR_ListItem_GetNext(i)) {
                const auto* p = static_cast<const QEL_PatProgramme*>(ZPR_ListItem_GetData(i));
                // Programme 0 carries the network PID, not a PMT.
                if (p->program_number == 0) continue;
                view.order.push_back(p->program_number);
                // shared_ptr lets the view be copied and returned without copying a PmtObject,
                // whose destructor clears its table. If two programmes share a PMT PID, the later
                // one owns it in pid_to_programme.
                view.programmes[p->program_number] = {p->pid, std::make_shared<PmtObject>()};
                pid_to_programme[p->pid] = p->program_number;
            }
        } else if (auto found = pid_to_programme.find(packet.pid); found != pid_to_programme.end()) {
            PmtObject& pmt = *view.programmes[found->second].second;
            // Packets are added only until the PMT completes, so the first complete version is the
            // one kept.
            if (!pmt.pmt.base.complete) {
                EXPECT_EQ(QEL_PsiSection_AddPacket(&pmt.pmt.base, &packet), ZPR_SUCCESS);
            }
        }
    }
    QEL_PsiSection_Clear(&pat.base);
    return view;
}

TEST(Pmt, TheDolbyVisionFixture) {
    StreamView view = ReadProgrammes("d_hevc_dovi.ts");
    ASSERT_EQ(view.order, std::vector<ZPR_UInt16>{1});
    PmtObject& pmt = *view.programmes[1].second;
    ASSERT_EQ(pmt.pmt.base.complete, 1);
    EXPECT_EQ(view.programmes[1].first, 0x1000);
    EXPECT_EQ(pmt.pmt.pcr_pid, 0x100);
    const std::vector<QEL_PmtEsEntry*> entries = pmt.Entries();
    ASSERT_EQ(entries.size(), 2u);
    const QEL_PmtEsEntry* video = entries[0];
    EXPECT_EQ(video->stream_type, 0x24);
    EXPECT_EQ(video->elementary_pid, 0x100);
    EXPECT_EQ(video->kind, QEL_ES_ENTRY_KIND_DOLBY_VISION);
    EXPECT_EQ(video->sdr_compatible, 1);
    EXPECT_EQ(video->primary, 1);
    EXPECT_EQ(video->secondary, 0);
    const auto* dv = reinterpret_cast<const QEL_DolbyVisionDescriptor*>(
        QEL_PmtEsEntry_FindDescriptor(video, QEL_DESCRIPTOR_TAG_DOLBY_VISION));
    ASSERT_NE(dv, nullptr);
    EXPECT_EQ(dv->dv_version_major, 1);
    EXPECT_EQ(dv->dv_version_minor, 0);
    EXPECT_EQ(dv->dv_profile, 8);
    EXPECT_EQ(dv->dv_level, 4);
    EXPECT_EQ(dv->flags, QEL_DOLBY_VISION_RPU_PRESENT | QEL_DOLBY_VISION_BL_PRESENT);
    const auto* registration = reinterpret_cast<const QEL_RegistrationDescriptor*>(
        QEL_PmtEsEntry_FindDescriptor(video, QEL_DESCRIPTOR_TAG_REGISTRATION));
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->format_identifier, 0x48455643u);  // 'HEVC'
    EXPECT_EQ(entries[1]->stream_type, 0x81);
    EXPECT_EQ(entries[1]->kind, QEL_ES_ENTRY_KIND_PLAIN);

    // The descriptor, with its bl_signal_compatibility_id byte, survives a rebuild.
    const Bytes before = pmt.Raw();
    // Serialize recomputes the CRC_32, so equal bytes also confirm the fixture's CRC.
    ASSERT_EQ(QEL_PsiSection_Serialize(&pmt.pmt.base), ZPR_SUCCESS);
    EXPECT_EQ(pmt.Raw(), before);
}

// Our view in ffprobe's flat form: programmes, their PMT and PCR PIDs, and their streams' PIDs
// and codec tags (the stream type, or the last registration's format identifier as ffprobe reads it).
std::string OurFlatView(const std::string& name) {
    StreamView view = ReadProgrammes(name);
    std::string out;
    char line[160];
    int index = 0;
    for (ZPR_UInt16 number : view.order) {
        const auto& [pmt_pid, pmt] = view.programmes[number];
        // Programmes are numbered from 0 in PAT order, and the exact comparison below requires
        // that order.
        const std::string prefix = "programs.program." + std::to_string(index++) + ".";
        out += prefix + "program_num=" + std::to_string(number) + "\n";
        out += prefix + "pmt_pid=" + std::to_string(pmt_pid) + "\n";
        out += prefix + "pcr_pid=" + std::to_string(pmt->pmt.pcr_pid) + "\n";
        int stream = 0;
        for (const QEL_PmtEsEntry* entry : pmt->Entries()) {
            ZPR_UInt32 tag = entry->stream_type;
            for (ZPR_ListItem* i = ZPR_List_GetFirstItem(entry->descriptors); i; i = ZPR_ListItem_GetNext(i)) {
                const auto* d = static_cast<const QEL_Descriptor*>(ZPR_ListItem_GetData(i));
                // Raw registrations are skipped, and each typed one overwrites the tag, so the
                // last one wins.
                if (d->tag != QEL_DESCRIPTOR_TAG_REGISTRATION || d->raw) continue;
                const ZPR_UInt32 id = reinterpret_cast<const QEL_RegistrationDescriptor*>(d)->format_identifier;
                // Reverses the four bytes, so 0x48455643 becomes 0x43564548.
                tag = (id >> 24) | ((id >> 8) & 0xFF00) | ((id << 8) & 0xFF0000) | (id << 24);
            }
            // %04x pads the tag to at least four hex digits, while the PID is printed unpadded.
            // snprintf truncates anything longer than the 160-byte line.
            std::snprintf(line, sizeof line, "%sstreams.stream.%d.codec_tag=\"0x%04x\"\n%sstreams.stream.%d.id=\"0x%x\"\n",
                          prefix.c_str(), stream, tag, prefix.c_str(), stream, entry->elementary_pid);
            out += line;
            ++stream;
        }
    }
    return out;
}

TEST(Pmt, FfprobeAgreesOnProgrammesAndStreams) {
    // GTEST_SKIP reports the test as skipped rather than passed when ffprobe is missing.
    if (!ts_test::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    for (const char* name : ts_test::kFixtures) {
        const std::string theirs = ts_test::RunCommand(
            "ffprobe -v error -show_entries 'program=program_num,pmt_pid,pcr_pid:stream=id,codec_tag' -of flat '" +
            ts_test::DataPath(name) + "'");
        std::string programme_lines;
        for (const std::string& line : ts_test::SplitLines(theirs)) {
            // rfind at position 0 is a prefix test. Only programme lines are kept, and the exact
            // comparison means programme and stream order must match too.
            if (line.rfind("programs.", 0) == 0) programme_lines += line + "\n";
        }
        EXPECT_FALSE(programme_lines.empty()) << name;
        EXPECT_EQ(OurFlatView(name), programme_lines) << name;
    }
}

}  // namespace
