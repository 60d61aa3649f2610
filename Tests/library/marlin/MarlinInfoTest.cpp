// The bounded stream scan, run over the hand-made streams of Tests/data (see make_scan_streams.py)
// and over damaged copies of them.

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QelIec62455.h"
#include "QelMarlinCaDescriptor.h"
#include "QelMarlinInfo.h"
#include "QelPmt.h"
#include "ZprMemoryStream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPacket = 188;

Bytes Load(const std::string& name) {
    std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Garbage(std::size_t size) { return Bytes(size, 0x5A); }

// Replaces packet `index` with bytes that hold no sync byte: reading it fails with -120001, so a
// scan that succeeds never read it.
Bytes PoisonPacket(Bytes stream, std::size_t index) {
    std::fill(stream.begin() + static_cast<long>(index * kPacket),
              stream.begin() + static_cast<long>((index + 1) * kPacket), 0x5A);
    return stream;
}

struct InfoHolder {
    QEL_MarlinInfo* info = nullptr;
    ~InfoHolder() { QEL_MarlinInfo_Destroy(info); }
};

ZPR_Result Scan(const Bytes& bytes, InfoHolder* holder, ZPR_Int32 max_packets = 100, ZPR_Int32 max_after_ksm = 100,
                ZPR_Int32 program_number = 1) {
    ZPR_MemoryStream* memory = nullptr;
    EXPECT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes.data(), static_cast<ZPR_Size>(bytes.size()), &memory), 0);
    ZPR_InputStream* input = nullptr;
    EXPECT_EQ(ZPR_MemoryStream_GetInputStream(memory, &input), 0);
    const ZPR_Result result = QEL_MarlinInfo_Create(input, max_packets, max_after_ksm, program_number, &holder->info);
    ZPR_Release(input);
    ZPR_MemoryStream_Destroy(memory);
    if (result != ZPR_SUCCESS) {
        EXPECT_EQ(holder->info, nullptr);
    }
    return result;
}

std::string Text(const char* text) { return text != nullptr ? text : "(none)"; }

std::vector<std::pair<int, int>> Streams(const QEL_MarlinInfo* info) {
    std::vector<std::pair<int, int>> streams;
    for (const ZPR_ListItem* item = ZPR_List_GetFirstItem(QEL_MarlinInfo_GetElementaryStreams(info));
         item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        const auto* entry = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item));
        streams.emplace_back(entry->elementary_pid, entry->stream_type);
    }
    return streams;
}

TEST(MarlinInfoScan, ProtectedStreamWithRightsUrls) {
    InfoHolder h;
    // Everything is learnt by the fifth packet: what follows is never read.
    Bytes stream = Load("scan_bbts_urls.ts");
    const Bytes garbage = Garbage(3 * kPacket);
    stream.insert(stream.begin() + 5 * kPacket, garbage.begin(), garbage.end());
    ASSERT_EQ(Scan(stream, &h), 0);
    EXPECT_EQ(QEL_MarlinInfo_GetCaSystem(h.info), QEL_CA_SYSTEM_MARLIN);
    ZPR_Int32 kdf = -1;
    EXPECT_EQ(QEL_MarlinInfo_GetTrafficProtectionSystem(h.info, &kdf), QEL_TRAFFIC_PROTECTION_BBTS_2_0);
    EXPECT_EQ(kdf, QEL_KDF_TRUNCATED_SHA1);
    EXPECT_EQ(Text(QEL_MarlinInfo_GetContentId(h.info)), "cid:marlin#Pstream.one@00003039");
    EXPECT_EQ(Text(QEL_MarlinInfo_GetRightsIssuerUrl(h.info)), "http://ri.example/");
    EXPECT_EQ(Text(QEL_MarlinInfo_GetSilentRightsUrl(h.info)), "http://silent.example/");
    EXPECT_EQ(Text(QEL_MarlinInfo_GetPreviewRightsUrl(h.info)), "http://preview.example/");
    EXPECT_EQ(Streams(h.info), (std::vector<std::pair<int, int>>{{0x101, 0x1B}, {0x102, 0x0F}}));
    EXPECT_EQ(QEL_MarlinInfo_GetDolbyVisionInfo(h.info), nullptr);
}

// Packets: PAT, PMT, KSM (index 2), five null packets, CAT, rights URLs, two null packets.
TEST(MarlinInfoScan, PacketsReadForTheCatAfterTheKsm) {
    const Bytes stream = Load("scan_late_cat.ts");
    struct Row {
        ZPR_Int32 max_after_ksm;
        bool urls;
    };
    for (const Row row : {Row{0, false}, Row{5, false}, Row{6, true}, Row{-1, true}}) {
        SCOPED_TRACE(row.max_after_ksm);
        InfoHolder h;
        ASSERT_EQ(Scan(stream, &h, 100, row.max_after_ksm), 0);
        EXPECT_EQ(Text(QEL_MarlinInfo_GetContentId(h.info)), "cid:marlin#Pstream.one@00003039");
        EXPECT_EQ(QEL_MarlinInfo_GetRightsIssuerUrl(h.info) != nullptr, row.urls);
    }
    // With 0 the scan stops on the packet that completes the KSM; with 1 it reads one more.
    InfoHolder h0;
    EXPECT_EQ(Scan(PoisonPacket(stream, 3), &h0, 100, 0), 0);
    InfoHolder h1;
    EXPECT_EQ(Scan(PoisonPacket(stream, 3), &h1, 100, 1), QEL_ERROR_NO_SYNC_BYTE);
    InfoHolder h2;
    EXPECT_EQ(Scan(PoisonPacket(stream, 4), &h2, 100, 1), 0);
}

TEST(MarlinInfoScan, PacketLimit) {
    const Bytes stream = Load("scan_late_cat.ts");
    InfoHolder one;
    EXPECT_EQ(Scan(stream, &one, 1), QEL_ERROR_NO_PROGRAM);

    InfoHolder two;
    ASSERT_EQ(Scan(PoisonPacket(stream, 2), &two, 2), 0);
    EXPECT_EQ(QEL_MarlinInfo_GetCaSystem(two.info), QEL_CA_SYSTEM_MARLIN);
    EXPECT_EQ(QEL_MarlinInfo_GetContentId(two.info), nullptr);
    ZPR_Int32 kdf = -1;
    EXPECT_EQ(QEL_MarlinInfo_GetTrafficProtectionSystem(two.info, &kdf), QEL_TRAFFIC_PROTECTION_BBTS_2_0);

    for (ZPR_Int32 unlimited : {0, -1, -7}) {
        InfoHolder h;
        ASSERT_EQ(Scan(stream, &h, unlimited), 0);
        EXPECT_NE(QEL_MarlinInfo_GetPreviewRightsUrl(h.info), nullptr);
    }
    // The limit counts every packet, also those of PIDs nobody listens to.
    Bytes padded(3 * kPacket, 0xFF);
    for (std::size_t i = 0; i < 3; ++i) {
        padded[i * kPacket] = 0x47;
        padded[i * kPacket + 1] = 0x1F;
        padded[i * kPacket + 3] = 0x10;
    }
    padded.insert(padded.end(), stream.begin(), stream.end());
    InfoHolder four;
    EXPECT_EQ(Scan(padded, &four, 4), QEL_ERROR_NO_PROGRAM);
    InfoHolder five;
    EXPECT_EQ(Scan(padded, &five, 5), 0);
}

TEST(MarlinInfoScan, ProgramSelection) {
    const Bytes stream = Load("scan_bbts_urls.ts");
    struct Row {
        ZPR_Int32 program_number;
        ZPR_Result result;
    };
    for (const Row row : {Row{0, ZPR_ERROR_INVALID_PARAMETERS}, Row{2, ZPR_ERROR_NO_SUCH_ITEM},
                          Row{65536, ZPR_ERROR_INVALID_PARAMETERS}, Row{65537, 0}, Row{-65535, 0}}) {
        SCOPED_TRACE(row.program_number);
        InfoHolder h;
        EXPECT_EQ(Scan(stream, &h, 100, 100, row.program_number), row.result);
    }
}

TEST(MarlinInfoScan, MalformedStreams) {
    const Bytes bbts = Load("scan_bbts_urls.ts");
    struct Row {
        const char* name;
        Bytes stream;
        ZPR_Result result;
    };
    const Row rows[] = {
        {"garbage", Garbage(3 * kPacket), QEL_ERROR_NO_SYNC_BYTE},
        {"empty", {}, QEL_ERROR_NO_PROGRAM},
        {"cut_in_the_pmt_packet", Bytes(bbts.begin(), bbts.begin() + 300), QEL_ERROR_NO_PROGRAM},
        // A KSM section too short for its fields is a malformed section, not the end of the file.
        {"short_ksm", Load("scan_short_ksm.ts"), QEL_ERROR_INVALID_SIZE},
        // The PAT handler registers the PMT's handler, then removes PID 0's: a PMT there is lost.
        {"pmt_on_pid_0", Load("scan_pmt_on_pid0.ts"), QEL_ERROR_NO_PROGRAM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InfoHolder h;
        EXPECT_EQ(Scan(row.stream, &h), row.result);
    }
}

TEST(MarlinInfoScan, OtherCaSystemsAndOrders) {
    InfoHolder other;
    ASSERT_EQ(Scan(Load("scan_other_ca.ts"), &other), 0);
    EXPECT_EQ(QEL_MarlinInfo_GetCaSystem(other.info), QEL_CA_SYSTEM_UNKNOWN);
    EXPECT_EQ(Streams(other.info).size(), 2u);

    // A CAT ahead of the PMT: protection unknown then, so the rights URLs are not looked for.
    InfoHolder cat_first;
    ASSERT_EQ(Scan(Load("scan_cat_first.ts"), &cat_first), 0);
    EXPECT_EQ(Text(QEL_MarlinInfo_GetContentId(cat_first.info)), "cid:marlin#Pstream.one@00003039");
    EXPECT_EQ(QEL_MarlinInfo_GetRightsIssuerUrl(cat_first.info), nullptr);

    InfoHolder csa;
    ASSERT_EQ(Scan(Load("scan_dvb_csa.ts"), &csa), 0);
    ZPR_Int32 kdf = -1;
    EXPECT_EQ(QEL_MarlinInfo_GetTrafficProtectionSystem(csa.info, &kdf), QEL_TRAFFIC_PROTECTION_DVB_CSA);
    EXPECT_EQ(kdf, QEL_KDF_NONE);
    EXPECT_EQ(Text(QEL_MarlinInfo_GetContentId(csa.info)), "cid:marlin#Ssvc@fffffffe");
}

// A wrong PSI CRC does not stop a table from being used; a rights-URL table on PID 1 is never read
// because the CAT handler removes PID 1's handler after registering the table's.
TEST(MarlinInfoScan, HandlerOrderAndCrc) {
    Bytes stream = Load("scan_bbts_urls.ts");
    const std::size_t pmt = kPacket;  // packet 1, pointer_field 0
    const std::size_t section_length = ((stream[pmt + 6] & 0x0F) << 8) | stream[pmt + 7];
    stream[pmt + 5 + 3 + section_length - 1] ^= 0xFF;  // last CRC_32 byte
    InfoHolder bad_crc;
    ASSERT_EQ(Scan(stream, &bad_crc), 0);
    EXPECT_EQ(QEL_MarlinInfo_GetCaSystem(bad_crc.info), QEL_CA_SYSTEM_MARLIN);
    EXPECT_EQ(Text(QEL_MarlinInfo_GetContentId(bad_crc.info)), "cid:marlin#Pstream.one@00003039");

    InfoHolder pid1;
    ASSERT_EQ(Scan(Load("scan_urls_on_pid1.ts"), &pid1), 0);
    EXPECT_EQ(Text(QEL_MarlinInfo_GetContentId(pid1.info)), "cid:marlin#Pstream.one@00003039");
    EXPECT_EQ(QEL_MarlinInfo_GetRightsIssuerUrl(pid1.info), nullptr);
}

TEST(MarlinInfoScan, WithoutStreamTheRecordIsEmpty) {
    InfoHolder h;
    ASSERT_EQ(QEL_MarlinInfo_Create(nullptr, 100, 100, 1, &h.info), 0);
    EXPECT_EQ(QEL_MarlinInfo_GetCaSystem(h.info), QEL_CA_SYSTEM_NONE);
    ZPR_Int32 kdf = -1;
    EXPECT_EQ(QEL_MarlinInfo_GetTrafficProtectionSystem(h.info, &kdf), QEL_TRAFFIC_PROTECTION_NONE);
    EXPECT_EQ(kdf, 0);
    EXPECT_EQ(QEL_MarlinInfo_GetContentId(h.info), nullptr);
    EXPECT_EQ(QEL_MarlinInfo_GetDolbyVisionInfo(h.info), nullptr);
}

// The first 0xB0 descriptor of the base-layer entry is too short to be typed; the values come
// from the typed one after it. The enhancement-layer entry makes the signalling dual-PID.
TEST(MarlinInfoScan, DolbyVisionFromTypedDescriptorsOnly) {
    InfoHolder h;
    ASSERT_EQ(Scan(Load("scan_dolby_vision.ts"), &h), 0);
    const QEL_DolbyVisionInfo* dv = QEL_MarlinInfo_GetDolbyVisionInfo(h.info);
    ASSERT_NE(dv, nullptr);
    EXPECT_EQ(dv->sdr_compatible, 1);
    EXPECT_EQ(dv->dual_pid, 1);
    const auto fields = [](const QEL_DolbyVisionStreamInfo& s) {
        return std::array<int, 8>{s.pid, s.version_major, s.version_minor, s.profile,
                                  s.level, s.rpu_present, s.el_present, s.bl_present};
    };
    EXPECT_EQ(fields(dv->primary), (std::array<int, 8>{0x101, 1, 0, 8, 4, 1, 0, 1}));
    EXPECT_EQ(fields(dv->secondary), (std::array<int, 8>{0x102, 2, 1, 9, 6, 1, 1, 0}));
}

// Content id and protection kind of a KSM, from its protection byte and blocks.
TEST(MarlinContentIdWithProtection, ClassifiesTheProtectionByte) {
    const std::array<ZPR_UInt8, 16> key{};
    const std::array<ZPR_UInt8, 20> mac_key{};
    const std::array<ZPR_UInt8, 4> extension = {0, 0, 0x30, 0x39};
    QEL_KSM_Programme programme{};
    QEL_KSM_Service service{};
    ASSERT_EQ(QEL_KSM_Programme_Construct(&programme, nullptr, extension.data()), 0);
    ASSERT_EQ(QEL_KSM_Service_Construct(&service, extension.data()), 0);

    struct Row {
        const char* name;
        int content_key_index;
        bool with_programme;
        bool with_service;
        ZPR_UInt8 protection_override;  // 0: as Create made it
        ZPR_Result result;
        ZPR_Int32 kind;                 // -1: left as it was
        const char* content_id;
    };
    const Row rows[] = {
        {"bbts_programme", 15, true, false, 0, 0, QEL_TRAFFIC_PROTECTION_BBTS_2_0, "cid:marlin#Pm@00003039"},
        {"bbts_service", 15, false, true, 0, 0, QEL_TRAFFIC_PROTECTION_BBTS_2_0, "cid:marlin#Sm@00003039"},
        {"csa_service", 0, false, true, 0, 0, QEL_TRAFFIC_PROTECTION_DVB_CSA, "cid:marlin#Sm@00003039"},
        {"csa_with_programme", 15, true, true, 0x02, ZPR_ERROR_INVALID_PARAMETERS, QEL_TRAFFIC_PROTECTION_DVB_CSA,
         "cid:marlin#Sm@00003039"},
        {"index_5", 15, true, false, 0x51, ZPR_ERROR_NOT_SUPPORTED, -1, "cid:marlin#Pm@00003039"},
        {"index_15_csa_mode", 15, true, false, 0xF2, ZPR_ERROR_INVALID_PARAMETERS, -1, "cid:marlin#Pm@00003039"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QEL_Mpeg2TsCryptKSM* ksm = nullptr;
        ASSERT_EQ(QEL_Mpeg2TsCryptKSM_Create(row.content_key_index, 120, 0, key.data(), key.data(), key.data(),
                                             key.data(), row.with_programme ? &programme : nullptr,
                                             row.with_service ? &service : nullptr, mac_key.data(), 20, nullptr, 0,
                                             &ksm),
                  0);
        if (row.protection_override != 0) {
            ksm->protection = row.protection_override;
        }
        ZPR_String content_id = nullptr;
        ZPR_Int32 kind = -1;
        EXPECT_EQ(QEL_MarlinContentId_BuildWithProtection("m", ksm, &content_id, &kind), row.result);
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(Text(content_id), row.content_id);
        ZPR_String_Destruct(&content_id);
        ksm->base.Destroy(ksm);
    }
    ZPR_String content_id = nullptr;
    ZPR_Int32 kind = 0;
    EXPECT_EQ(QEL_MarlinContentId_BuildWithProtection(nullptr, nullptr, &content_id, &kind),
              ZPR_ERROR_INVALID_PARAMETERS);
}

}  // namespace
