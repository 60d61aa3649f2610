#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DecryptTestSupport.h"
#include "QelBufferCrypter.h"

namespace {

using dec::Bytes;
using dec::Keys;

using DataBufferPtr = test_support::Owned<ZPR_DataBuffer, ZPR_DataBuffer_Destroy>;

DataBufferPtr NewBuffer() {
    ZPR_DataBuffer* b = nullptr;
    EXPECT_EQ(ZPR_DataBuffer_Create(0, &b), 0);
    return DataBufferPtr(b);
}

Bytes Contents(const ZPR_DataBuffer* b) {
    const ZPR_UInt8* data = ZPR_DataBuffer_GetData(b);
    return data == nullptr ? Bytes{} : Bytes(data, data + ZPR_DataBuffer_GetDataSize(b));
}

using EncrypterPtr = test_support::Owned<QEL_BbtsBufferEncrypter, QEL_BbtsBufferEncrypter_Destroy>;

using DecrypterPtr = test_support::Owned<QEL_BbtsBufferDecrypter, QEL_BbtsBufferDecrypter_Destroy>;

EncrypterPtr NewEncrypter(const enc::Options& o = {}) {
    QEL_BbtsBufferEncrypter* e = nullptr;
    EXPECT_EQ(QEL_BbtsBufferEncrypter_Create(o.content_id.c_str(), o.drm_key.data(), o.iv ? o.iv->data() : nullptr,
                                             o.protection, o.crypto_period, o.rights_issuer_url,
                                             o.silent_rights_url, o.preview_rights_url, o.skip_pusi,
                                             o.single_key_layer, nullptr, 0, &e),
              0);
    return EncrypterPtr(e);
}

DecrypterPtr NewDecrypter(const Keys& keys) {
    QEL_BbtsBufferDecrypter* d = nullptr;
    EXPECT_EQ(QEL_BbtsBufferDecrypter_Create(keys.crypto(), &d), 0);
    return DecrypterPtr(d);
}

// Feeds `input` in pieces of `piece` bytes (0: whole), then the end of the input, and joins the
// outputs.
template <class Call>
Bytes FeedInPieces(const Bytes& input, std::size_t piece, Call call) {
    Bytes joined;
    const std::size_t step = piece == 0 ? input.size() : piece;
    for (std::size_t at = 0; at < input.size(); at += step) {
        const std::size_t n = std::min(step, input.size() - at);
        DataBufferPtr out = NewBuffer();
        const ZPR_Result r = call(input.data() + at, static_cast<ZPR_Size>(n), out.get());
        EXPECT_EQ(r, 0) << "piece at " << at;
        if (r != 0) break;
        const Bytes produced = Contents(out.get());
        EXPECT_EQ(produced.size() % 188, 0u);
        joined.insert(joined.end(), produced.begin(), produced.end());
    }
    // The end of the input (an empty buffer) gives out what waited for a later buffer.
    DataBufferPtr out = NewBuffer();
    EXPECT_EQ(call(nullptr, 0, out.get()), 0);
    const Bytes rest = Contents(out.get());
    joined.insert(joined.end(), rest.begin(), rest.end());
    return joined;
}

class BufferCrypterTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = tsb::ReadFile(std::string(QEL_TEST_DATA_DIR) + "/b_mpeg2_mp2.ts");
        ASSERT_FALSE(source_.empty());
        options_.crypto_period = 1;  // several rotations over the 5 s of the fixture
    }
    Bytes source_;
    enc::Options options_;
};

TEST_F(BufferCrypterTest, EncryptingInPiecesGivesTheStreamsBytes) {
    Bytes reference;
    {
        enc::RepeatableRandom random;
        reference = enc::Encrypt(source_, options_);
    }
    for (std::size_t piece : {188u, 1000u, 1316u, 0u}) {
        SCOPED_TRACE(piece);
        enc::RepeatableRandom random;
        EncrypterPtr e = NewEncrypter(options_);
        const Bytes joined = FeedInPieces(source_, piece, [&](const ZPR_UInt8* data, ZPR_Size size, ZPR_DataBuffer* out) {
            return QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), data, size, out);
        });
        EXPECT_TRUE(joined == reference) << "sizes " << joined.size() << " and " << reference.size();
    }
}

TEST_F(BufferCrypterTest, DecryptingInPiecesGivesTheStreamsBytes) {
    const Bytes encrypted = enc::Encrypt(source_, options_);
    Keys keys;
    const dec::Decrypted reference = dec::Decrypt(encrypted, keys);
    ASSERT_EQ(reference.end, ZPR_ERROR_END_OF_STREAM);
    dec::ExpectSameAsSource(source_, reference.bytes);
    for (std::size_t piece : {188u, 1000u, 1316u, 0u}) {
        SCOPED_TRACE(piece);
        DecrypterPtr d = NewDecrypter(keys);
        const Bytes joined = FeedInPieces(encrypted, piece, [&](const ZPR_UInt8* data, ZPR_Size size, ZPR_DataBuffer* out) {
            return QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), data, size, out);
        });
        EXPECT_TRUE(joined == reference.bytes) << "sizes " << joined.size() << " and " << reference.bytes.size();
    }
}

// With its output limited, each call gives out at most the limit and what goes beyond it waits
// for the next calls: the calls' outputs joined are the stream's bytes, the end of the input
// giving out what still waits.
TEST_F(BufferCrypterTest, LimitedOutputGoesOutOverTheNextCalls) {
    const Bytes encrypted = enc::Encrypt(source_, options_);
    Keys keys;
    const dec::Decrypted reference = dec::Decrypt(encrypted, keys);
    ASSERT_EQ(reference.end, ZPR_ERROR_END_OF_STREAM);
    DecrypterPtr d = NewDecrypter(keys);
    EXPECT_EQ(QEL_BbtsBufferDecrypter_LimitOutput(d.get(), 187), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_BbtsBufferDecrypter_LimitOutput(nullptr, 376), ZPR_ERROR_INVALID_PARAMETERS);
    // Smaller than the buffers: what waits grows until the end of the input.
    ASSERT_EQ(QEL_BbtsBufferDecrypter_LimitOutput(d.get(), 188 + 100), 0);
    Bytes joined;
    bool waited = false;
    DataBufferPtr out = NewBuffer();
    for (std::size_t at = 0; at < encrypted.size(); at += 2 * 188) {
        const std::size_t n = std::min<std::size_t>(2 * 188, encrypted.size() - at);
        ASSERT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), encrypted.data() + at, static_cast<ZPR_Size>(n), out.get()),
                  0);
        const Bytes produced = Contents(out.get());
        EXPECT_LE(produced.size(), 188u);
        waited = waited || d->backlog != nullptr;
        joined.insert(joined.end(), produced.begin(), produced.end());
    }
    EXPECT_TRUE(waited);
    ASSERT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), nullptr, 0, out.get()), 0);
    const Bytes rest = Contents(out.get());
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_TRUE(joined == reference.bytes) << "sizes " << joined.size() << " and " << reference.bytes.size();
}

TEST_F(BufferCrypterTest, APacketCutByTheBufferEndComesWithTheNextBuffer) {
    const Bytes clear = tsb::Join(dec::ClearPackets(1, 4));
    Keys keys;
    DecrypterPtr d = NewDecrypter(keys);
    DataBufferPtr out = NewBuffer();
    // Empty first buffer: no output, and the stream is kept.
    ASSERT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), nullptr, 0, out.get()), 0);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(out.get()), 0u);
    EXPECT_NE(d->stream, nullptr);

    // Output only up to the last whole packet; the cut one completes with the next buffer.
    Bytes joined;
    const std::pair<std::size_t, std::size_t> pieces[] = {{0, 288}, {288, 88}, {376, clear.size() - 376}};
    const std::size_t expected_sizes[] = {188, 188, clear.size() - 376};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), clear.data() + pieces[i].first,
                                                        static_cast<ZPR_Size>(pieces[i].second), out.get()),
                  0);
        const Bytes produced = Contents(out.get());
        EXPECT_EQ(produced.size(), expected_sizes[i]) << i;
        joined.insert(joined.end(), produced.begin(), produced.end());
    }
    dec::ExpectSameAsSource(clear, joined);
}

TEST_F(BufferCrypterTest, SectionsComeOutWithTheBufferThatCompletesThem) {
    const Bytes clear = tsb::Join(dec::ClearPackets(1, 2));  // PAT, PMT, video, audio
    EncrypterPtr e = NewEncrypter();
    DataBufferPtr out = NewBuffer();
    struct Step {
        std::size_t offset, size;
        std::vector<bool> scrambled;  // per output packet
        std::vector<ZPR_UInt16> pids;  // 0xFFFF: the KSM PID, whatever was allocated
    };
    const Step steps[] = {
        {0, 188, {false}, {0}},
        {188, 100, {}, {}},
        {288, 88, {false, false}, {dec::kPmtPid, 0xFFFF}},
        {376, 376, {true, true}, {dec::kVideoPid, dec::kAudioPid}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offset);
        ASSERT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), clear.data() + step.offset,
                                                        static_cast<ZPR_Size>(step.size), out.get()),
                  0);
        const auto packets = tsb::Split(Contents(out.get()));
        ASSERT_EQ(packets.size(), step.pids.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (step.pids[i] != 0xFFFF) {
                EXPECT_EQ(packets[i].pid(), step.pids[i]);
            } else {
                EXPECT_GE(packets[i].pid(), 32);
                EXPECT_EQ(packets[i].bytes[5], 0x80);  // the first KSM's table_id
            }
            EXPECT_EQ(packets[i].tsc() != 0, step.scrambled[i]);
        }
    }
}

// A first buffer without a whole packet is kept like any other: the start of a packet is completed
// by the next buffer, leading junk is skipped.
TEST_F(BufferCrypterTest, AFirstBufferWithoutAWholePacketIsKept) {
    const Bytes clear = tsb::Join(dec::ClearPackets(2, 4));
    Bytes reference;
    {
        enc::RepeatableRandom random;
        reference = enc::Encrypt(clear);
    }
    const Bytes junk(4096, 0x00);
    const Bytes junk_then_clear = [&] {
        Bytes bytes = junk;
        bytes.insert(bytes.end(), clear.begin(), clear.end());
        return bytes;
    }();
    struct Case {
        const char* name;
        const Bytes& input;
        std::size_t first;
        std::uint64_t skipped;
    };
    const Case cases[] = {
        {"the start of a packet", clear, 100, 0},
        {"junk", junk_then_clear, junk.size(), junk.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncrypterPtr e = NewEncrypter();
        DataBufferPtr out = NewBuffer();
        enc::RepeatableRandom random;
        ASSERT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), c.input.data(), static_cast<ZPR_Size>(c.first),
                                                        out.get()),
                  0);
        EXPECT_EQ(ZPR_DataBuffer_GetDataSize(out.get()), 0u);
        Bytes joined;
        ASSERT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), c.input.data() + c.first,
                                                        static_cast<ZPR_Size>(c.input.size() - c.first), out.get()),
                  0);
        joined = Contents(out.get());
        ASSERT_EQ(QEL_BbtsBufferEncrypter_EndInput(e.get(), out.get()), 0);
        const Bytes rest = Contents(out.get());
        joined.insert(joined.end(), rest.begin(), rest.end());
        EXPECT_TRUE(joined == reference);
        EXPECT_EQ(QEL_BbtsBufferEncrypter_GetReport(e.get()).damage.bytes, c.skipped);
    }
}

TEST_F(BufferCrypterTest, DrmResetCarriesTheNewContentId) {
    const Bytes clear = tsb::Join(dec::ClearPackets(2, 6));
    EncrypterPtr e = NewEncrypter();
    const std::string new_id = "cid:marlin#Pstream.two@00000002";
    const enc::Key new_key = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                              0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
    EXPECT_EQ(QEL_BbtsBufferEncrypter_ResetDrm(e.get(), new_id.c_str(), new_key.data()), ZPR_ERROR_INVALID_STATE);
    EXPECT_EQ(QEL_BbtsBufferEncrypter_ResetDrmEx(e.get(), new_id.c_str(), new_key.data(), nullptr, 0),
              ZPR_ERROR_INVALID_STATE);

    DataBufferPtr out = NewBuffer();
    ASSERT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), clear.data(), static_cast<ZPR_Size>(clear.size()),
                                                    out.get()),
              0);
    Bytes encrypted = Contents(out.get());
    ASSERT_EQ(QEL_BbtsBufferEncrypter_ResetDrm(e.get(), new_id.c_str(), new_key.data()), 0);
    ASSERT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), clear.data(), static_cast<ZPR_Size>(clear.size()),
                                                    out.get()),
              0);
    const Bytes after_reset = Contents(out.get());
    encrypted.insert(encrypted.end(), after_reset.begin(), after_reset.end());

    Keys both({{enc::kContentId, enc::kDrmKey}, {new_id, new_key}});
    const dec::Decrypted d = dec::Decrypt(encrypted, both);
    EXPECT_EQ(d.end, ZPR_ERROR_END_OF_STREAM);
    // The PMT written after the reset names the new content id: its version_number moves on.
    std::uint8_t cc = 0;
    const std::vector<tsb::EsEntry> streams = {{0x1B, dec::kVideoPid}, {0x0F, dec::kAudioPid}};
    const Bytes pmt_v1 = tsb::Packetize(dec::kPmtPid, tsb::PmtSection(1, dec::kVideoPid, streams, {}, 1), &cc)[0];
    std::vector<Bytes> second = dec::ClearPackets(2, 6);
    for (Bytes& p : second) {
        if (tsb::Packet{p}.pid() == dec::kPmtPid) p = pmt_v1;
    }
    Bytes expected = clear;
    const Bytes after = tsb::Join(second);
    expected.insert(expected.end(), after.begin(), after.end());
    dec::ExpectSameAsSource(expected, d.bytes);

    Keys old_only;
    EXPECT_EQ(dec::Decrypt(encrypted, old_only).end, QEL_ERROR_NO_KEY);
}

TEST_F(BufferCrypterTest, DrmResetIsRefusedInSingleKeyLayerMode) {
    enc::Options o;
    o.single_key_layer = 1;
    EncrypterPtr e = NewEncrypter(o);
    const Bytes clear = tsb::Join(dec::ClearPackets(1, 2));
    DataBufferPtr out = NewBuffer();
    ASSERT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), clear.data(), static_cast<ZPR_Size>(clear.size()),
                                                    out.get()),
              0);
    EXPECT_EQ(QEL_BbtsBufferEncrypter_ResetDrm(e.get(), enc::kContentId, enc::kDrmKey.data()),
              ZPR_ERROR_INVALID_STATE);
    EXPECT_EQ(QEL_BbtsBufferEncrypter_ResetDrmEx(e.get(), enc::kContentId, enc::kDrmKey.data(), nullptr, 0),
              ZPR_ERROR_INVALID_STATE);
}

TEST(BufferCrypterCreateTest, Refusals) {
    const enc::Key& key = enc::kDrmKey;
    struct Case {
        const char* name;
        const char* content_id;
        const ZPR_UInt8* key;
        ZPR_UInt32 period;
    };
    const Case cases[] = {
        {"no content id", nullptr, key.data(), 10},
        {"no key", enc::kContentId, nullptr, 10},
        {"period 0", enc::kContentId, key.data(), 0},
        {"period 121", enc::kContentId, key.data(), 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QEL_BbtsBufferEncrypter* e = reinterpret_cast<QEL_BbtsBufferEncrypter*>(1);
        EXPECT_EQ(QEL_BbtsBufferEncrypter_Create(c.content_id, c.key, nullptr, 3, c.period, nullptr, nullptr,
                                                 nullptr, 0, 0, nullptr, 0, &e),
                  ZPR_ERROR_INVALID_PARAMETERS);
        EXPECT_EQ(e, nullptr);
    }
    QEL_BbtsBufferDecrypter* d = reinterpret_cast<QEL_BbtsBufferDecrypter*>(1);
    EXPECT_EQ(QEL_BbtsBufferDecrypter_Create(nullptr, &d), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(QEL_BbtsBufferEncrypter_Destroy(nullptr), 0);
    EXPECT_EQ(QEL_BbtsBufferDecrypter_Destroy(nullptr), 0);
}

TEST_F(BufferCrypterTest, OutputLargerThanACallersBlockIsRefused) {
    const Bytes clear = tsb::Join(dec::ClearPackets(1, 4));
    Keys keys;
    DecrypterPtr d = NewDecrypter(keys);
    std::vector<ZPR_UInt8> room(188 * 2);
    DataBufferPtr out = NewBuffer();
    ASSERT_EQ(ZPR_DataBuffer_SetBuffer(out.get(), room.data(), static_cast<ZPR_Size>(room.size())), 0);
    EXPECT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), clear.data(), static_cast<ZPR_Size>(clear.size()),
                                                    out.get()),
              ZPR_ERROR_EXTERNAL_BUFFER_TOO_SMALL);
}

}  // namespace

namespace {

// The first packet of every KSM section of a protected stream (table_id 0x80 or 0x81 after
// pointer_field 0).
std::vector<std::size_t> KsmStarts(const Bytes& stream) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i + 188 <= stream.size(); i += 188) {
        const std::uint8_t* p = stream.data() + i;
        if ((p[1] & 0x40) != 0 && (p[3] & 0x30) == 0x10 && p[4] == 0 && (p[5] == 0x80 || p[5] == 0x81)) {
            found.push_back(i / 188);
        }
    }
    return found;
}

// After damage the decrypter's reader waits for the next buffer to confirm a packet at a buffer's
// end: a region across buffers is named once, and an empty buffer ends the input, which confirms
// the last packet past a torn one.
TEST_F(BufferCrypterTest, DamageAcrossBuffersIsOneRegionAndAnEmptyBufferEndsTheInput) {
    const std::vector<Bytes> packets = dec::ClearPackets(1, 9);  // PAT, PMT, 9 elementary packets
    Bytes input;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const bool torn = i == 9;
        input.insert(input.end(), packets[i].begin(), packets[i].end() - (torn ? 88 : 0));
        // Zeros after packet 5, which they tear.
        if (i == 5) input.insert(input.end(), 300, 0x00);
        if (i != 5 && !torn) expected.push_back(packets[i]);
    }
    enc::NoticeCapture notices;
    Keys keys;
    DecrypterPtr d = NewDecrypter(keys);
    Bytes joined;
    const std::size_t cut = 6 * 188 + 150;  // inside the zeros
    const std::pair<const ZPR_UInt8*, std::size_t> buffers[] = {
        {input.data(), cut}, {input.data() + cut, input.size() - cut}, {nullptr, 0}};
    std::size_t sizes[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        DataBufferPtr out = NewBuffer();
        ASSERT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), buffers[i].first, static_cast<ZPR_Size>(buffers[i].second),
                                                        out.get()),
                  0);
        const Bytes produced = Contents(out.get());
        sizes[i] = produced.size();
        joined.insert(joined.end(), produced.begin(), produced.end());
    }
    EXPECT_EQ(sizes[2], 188u) << "the last packet waits for the end of the input";
    std::vector<Bytes> elementary;
    for (const auto& p : tsb::Split(joined)) {
        if (p.pid() != 0 && p.pid() != dec::kPmtPid) elementary.push_back(p.bytes);
    }
    expected.erase(expected.begin(), expected.begin() + 2);  // PAT and PMT are written anew
    EXPECT_TRUE(elementary == expected);
    EXPECT_EQ(notices.lines, (std::vector<std::string>{"damaged input: 488 bytes skipped at byte offset 940\n",
                                                 "damaged input: 100 bytes skipped at byte offset 1992\n"}));
}

}  // namespace

// A damaged packet or key stream message inside a buffer costs only itself: the rest of the
// buffer, and the buffers after it, come out as from the sound stream, and the report counts it.
TEST_F(BufferCrypterTest, DamageInsideABufferCostsOnlyTheDamagedParts) {
    const Bytes encrypted = enc::Encrypt(source_, options_);
    Keys keys;
    const dec::Decrypted reference = dec::Decrypt(encrypted, keys);
    const std::vector<std::size_t> ksms = KsmStarts(encrypted);
    ASSERT_GE(ksms.size(), 3u);

    Bytes damaged = encrypted;
    // A KSM repetition whose section ends 30 bytes before its fields do.
    std::uint8_t* ksm = damaged.data() + ksms[2] * 188;
    const std::size_t size = 3 + (((ksm[6] & 0x0F) << 8) | ksm[7]) - 30;
    ksm[6] = static_cast<std::uint8_t>((ksm[6] & 0xF0) | ((size - 3) >> 8));
    ksm[7] = static_cast<std::uint8_t>(size - 3);
    // 188 bytes without a sync byte where a packet was: that packet is lost.
    const std::size_t lost = ksms[2] + 40;
    std::fill_n(damaged.begin() + static_cast<long>(lost * 188), 188, 0x00);
    Bytes expected = reference.bytes;
    {
        // The lost packet is the clear output's packet with the same bytes once decrypted: find it by
        // its position among the packets that reach the output.
        const Bytes alone = dec::Decrypt(Bytes(encrypted.begin(), encrypted.begin() + static_cast<long>(lost * 188)), keys).bytes;
        expected.erase(expected.begin() + static_cast<long>(alone.size()), expected.begin() + static_cast<long>(alone.size() + 188));
    }
    for (std::size_t piece : {1316u, 0u}) {
        SCOPED_TRACE(piece);
        DecrypterPtr d = NewDecrypter(keys);
        const Bytes joined = FeedInPieces(damaged, piece, [&](const ZPR_UInt8* data, ZPR_Size n, ZPR_DataBuffer* out) {
            return QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), data, n, out);
        });
        EXPECT_TRUE(joined == expected) << "sizes " << joined.size() << " and " << expected.size();
        const QEL_StreamReport report = QEL_BbtsBufferDecrypter_GetReport(d.get());
        EXPECT_EQ(report.damaged_ksms, 1u);
        EXPECT_EQ(report.damage.regions, 1u);
        EXPECT_EQ(report.damage.bytes, 188u);
        EXPECT_EQ(report.dropped_scrambled, 0u);
        EXPECT_GT(report.decrypted_packets, 0u);
    }
}

// Key stream messages lost or damaged around key changes, fed in datagram-sized pieces: the
// buffer decrypter gives what the stream gives, and each media packet it gives is the source's.
TEST_F(BufferCrypterTest, KeyChangesUnderDamageDecryptOnlyWithTheirOwnKeys) {
    const Bytes encrypted = enc::Encrypt(source_, options_);
    const std::vector<std::size_t> ksms = KsmStarts(encrypted);
    ASSERT_GE(ksms.size(), 3u);
    const std::uint8_t first_table_id = encrypted[ksms[0] * 188 + 5];
    Bytes damaged;
    bool changed = false;
    std::size_t reserved_at = 0;
    for (std::size_t i = 0; i < encrypted.size() / 188; ++i) {
        const auto start = encrypted.begin() + static_cast<long>(i * 188);
        Bytes packet(start, start + 188);
        const bool ksm = std::find(ksms.begin(), ksms.end(), i) != ksms.end();
        if (ksm && packet[5] != first_table_id) changed = true;
        // Every KSM of the first key change removed; after them, the table_id of the first again.
        if (ksm && changed && packet[5] != first_table_id) continue;
        if (i == ksms[0]) packet[5 + 3 + (((packet[6] & 0x0F) << 8) | packet[7]) - 1] ^= 0x01;  // first KSM's MAC
        if (reserved_at == 0 && i > ksms[1] && (packet[3] >> 6) != 0) {
            packet[3] = static_cast<std::uint8_t>((packet[3] & 0x3F) | 0x40);
            reserved_at = i;
        }
        damaged.insert(damaged.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(changed);

    Keys keys;
    const dec::Decrypted reference = dec::Decrypt(damaged, keys);
    ASSERT_EQ(reference.end, ZPR_ERROR_END_OF_STREAM);
    // Media packets come out as the source has them, in its order, some left out.
    const auto media = [](const Bytes& stream) {
        std::vector<Bytes> found;
        for (const tsb::Packet& p : tsb::Split(stream)) {
            if (p.pid() == 0x100 || p.pid() == 0x101) found.push_back(p.bytes);
        }
        return found;
    };
    const std::vector<Bytes> source_media = media(source_);
    const std::vector<Bytes> clear_media = media(reference.bytes);
    std::size_t at = 0;
    for (const Bytes& p : clear_media) {
        while (at < source_media.size() && source_media[at] != p) ++at;
        ASSERT_LT(at, source_media.size()) << "a media packet that is no source packet";
        ++at;
    }
    for (std::size_t piece : {1316u, 188u}) {
        SCOPED_TRACE(piece);
        DecrypterPtr d = NewDecrypter(keys);
        const Bytes joined = FeedInPieces(damaged, piece, [&](const ZPR_UInt8* data, ZPR_Size n, ZPR_DataBuffer* out) {
            return QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), data, n, out);
        });
        EXPECT_TRUE(joined == reference.bytes) << "sizes " << joined.size() << " and " << reference.bytes.size();
        const QEL_StreamReport report = QEL_BbtsBufferDecrypter_GetReport(d.get());
        EXPECT_EQ(report.damaged_ksms, 1u);
        EXPECT_EQ(report.damaged_packets, 1u);
        EXPECT_GT(report.dropped_scrambled, 0u);
        EXPECT_EQ(clear_media.size() + report.dropped_scrambled + report.damaged_packets, source_media.size());
    }

    // A wrong key fails every KSM: from the second one on, the buffers that carry one fail.
    Keys wrong({{enc::kContentId, enc::Key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}}});
    DecrypterPtr d = NewDecrypter(wrong);
    DataBufferPtr out = NewBuffer();
    const ZPR_Size upto_second = static_cast<ZPR_Size>((ksms[1] + 1) * 188);
    EXPECT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), encrypted.data(), upto_second, out.get()),
              QEL_ERROR_MAC_MISMATCH);
    EXPECT_EQ(QEL_BbtsBufferDecrypter_GetReport(d.get()).decrypted_packets, 0u);
}

namespace {

class TwoProgrammeWriter : public tsb::PacketWriter<TwoProgrammeWriter> {};

// Programme 1's PMT, then 14 of its packets before programme 2's PMT names 0x20 and 0x21, the PIDs
// the encrypter would take first; twice.
Bytes TwoProgrammes() {
    TwoProgrammeWriter w;
    for (int g = 0; g < 2; ++g) {
        w.Section(0, tsb::PatSection({{1, dec::kPmtPid}, {2, 0x110}}))
            .Section(dec::kPmtPid, tsb::PmtSection(1, dec::kVideoPid, {{0x1B, dec::kVideoPid}}));
        for (int i = 0; i < 14; ++i) w.Es(dec::kVideoPid);
        w.Section(0x110, tsb::PmtSection(2, 0x20, {{0x1B, 0x20}, {0x0F, 0x21}})).Es(0x20).Es(0x21);
    }
    return w.bytes();
}

}  // namespace

// Buffers that are parts of one file may let the first PMT wait for the other programme's past a
// buffer's end; otherwise (datagrams) every buffer's output is complete and a table moves instead.
TEST_F(BufferCrypterTest, OutputWaitsPastABufferOnlyWhenTheBuffersAreOneInput) {
    const Bytes source = TwoProgrammes();
    options_.rights_issuer_url = "https://ri.example/";
    Bytes reference;
    {
        enc::RepeatableRandom random;
        reference = enc::Encrypt(source, options_);
    }
    constexpr std::size_t kPiece = 7 * 188;
    {
        enc::RepeatableRandom random;
        EncrypterPtr e = NewEncrypter(options_);
        ASSERT_EQ(QEL_BbtsBufferEncrypter_HoldAcrossBuffers(e.get()), 0);
        Bytes joined = FeedInPieces(source, kPiece, [&](const ZPR_UInt8* data, ZPR_Size size, ZPR_DataBuffer* out) {
            return QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), data, size, out);
        });
        DataBufferPtr rest = NewBuffer();
        ASSERT_EQ(QEL_BbtsBufferEncrypter_EndInput(e.get(), rest.get()), 0);
        const Bytes last = Contents(rest.get());
        joined.insert(joined.end(), last.begin(), last.end());
        EXPECT_TRUE(joined == reference) << "sizes " << joined.size() << " and " << reference.size();
        EXPECT_EQ(QEL_BbtsBufferEncrypter_HoldAcrossBuffers(e.get()), ZPR_ERROR_INVALID_STATE) << "before the first";
    }
    // Within a buffer that holds both PMTs the first one still waits for the second.
    for (const std::size_t piece : {kPiece, 20 * std::size_t{188}}) {
        SCOPED_TRACE(piece);
        EncrypterPtr e = NewEncrypter(options_);
        Bytes first_output;
        for (std::size_t at = 0; at < source.size(); at += piece) {
            const std::size_t n = std::min(piece, source.size() - at);
            DataBufferPtr out = NewBuffer();
            ASSERT_EQ(QEL_BbtsBufferEncrypter_EncryptBuffer(e.get(), source.data() + at, static_cast<ZPR_Size>(n),
                                                            out.get()),
                      0);
            EXPECT_GE(ZPR_DataBuffer_GetDataSize(out.get()), n) << "the buffer at " << at << " is not complete";
            if (at == 0) first_output = Contents(out.get());
        }
        DataBufferPtr rest = NewBuffer();
        ASSERT_EQ(QEL_BbtsBufferEncrypter_EndInput(e.get(), rest.get()), 0);
        EXPECT_EQ(ZPR_DataBuffer_GetDataSize(rest.get()), 0u);
        const auto packets = tsb::Split(first_output);
        ASSERT_GE(packets.size(), 2u);
        const ZPR_UInt16 ksm_pid = enc::ReadPmt(tsb::SectionAt(packets, 1)).program_info.back().ca_pid();
        EXPECT_EQ(ksm_pid, piece == kPiece ? 0x20 : 0x22) << "KSM PID of the first PMT";
    }
}

namespace {

// The parts of each call's output name the buffer each packet came from: they cover the bytes
// given out, in order; every buffer is complete once, in the order the buffers came, and gets no
// bytes after; a buffer's bytes are the decrypted packets that ended in it, also where packets
// are cut across buffers, where a lost stretch holds the scrambled packets after it and where
// decrypted packets wait for the next PCR. The end of the input completes every buffer.
TEST_F(BufferCrypterTest, OutputPartsNameTheBufferEachPacketCameFrom) {
    const Bytes encrypted = enc::Encrypt(source_, options_);
    Keys keys;
    const auto pid = [](const ZPR_UInt8* p) { return ((p[1] & 0x1F) << 8) | p[2]; };
    const auto media = [&](const ZPR_UInt8* p) { return pid(p) == 0x100 || pid(p) == 0x101; };
    std::vector<Bytes> source_media;
    for (std::size_t at = 0; at + 188 <= source_.size(); at += 188) {
        if (media(source_.data() + at)) source_media.emplace_back(source_.begin() + static_cast<long>(at), source_.begin() + static_cast<long>(at + 188));
    }
    for (const std::size_t piece : {std::size_t{1316}, std::size_t{1000}, std::size_t{188}}) {
        for (const bool lost : {false, true}) {
            SCOPED_TRACE(std::to_string(piece) + (lost ? ", a buffer lost" : ""));
            DecrypterPtr d = NewDecrypter(keys);
            // Per buffer fed: its media packets' places in the source (those ending in it).
            std::vector<std::vector<std::size_t>> expected;
            std::vector<Bytes> got;  // bytes per buffer
            std::vector<bool> complete;
            std::size_t media_seen = 0;
            std::size_t next_complete = 1;
            DataBufferPtr out = NewBuffer();
            const auto call = [&](const ZPR_UInt8* data, ZPR_Size size) {
                ASSERT_EQ(QEL_BbtsBufferDecrypter_DecryptBuffer(d.get(), data, size, out.get()), 0);
                const QEL_BbtsOutputPart* parts = nullptr;
                ZPR_Size count = 0;
                ASSERT_EQ(QEL_BbtsBufferDecrypter_GetOutputParts(d.get(), &parts, &count), 0);
                const Bytes produced = Contents(out.get());
                std::size_t at = 0;
                for (ZPR_Size i = 0; i < count; ++i) {
                    const QEL_BbtsOutputPart& part = parts[i];
                    ASSERT_GE(part.piece, 1u);
                    ASSERT_LE(part.piece, got.size());
                    ASSERT_FALSE(complete[part.piece - 1]) << "bytes after the buffer was complete";
                    Bytes& bytes = got[part.piece - 1];
                    bytes.insert(bytes.end(), produced.begin() + static_cast<long>(at), produced.begin() + static_cast<long>(at + part.size));
                    at += part.size;
                    if (part.complete) {
                        EXPECT_EQ(part.piece, next_complete) << "buffers complete in order";
                        next_complete = part.piece + 1;
                        complete[part.piece - 1] = true;
                    }
                }
                EXPECT_EQ(at, produced.size()) << "the parts cover the output";
            };
            std::size_t packets_ended = 0;  // encrypted packets whose last byte was fed so far
            for (std::size_t at = 0, index = 0; at < encrypted.size(); at += piece, ++index) {
                const std::size_t end = std::min(encrypted.size(), at + piece);
                std::vector<std::size_t> places;
                for (; (packets_ended + 1) * 188 <= end; ++packets_ended) {
                    if (media(encrypted.data() + packets_ended * 188)) places.push_back(media_seen++);
                }
                if (lost && index == 40) continue;
                expected.push_back(places);
                got.emplace_back();
                complete.push_back(false);
                call(encrypted.data() + at, static_cast<ZPR_Size>(end - at));
                if (HasFatalFailure()) return;
            }
            got.emplace_back();
            complete.push_back(false);
            expected.emplace_back();
            call(nullptr, 0);
            if (HasFatalFailure()) return;
            EXPECT_EQ(next_complete, got.size() + 1) << "the end of the input completes every buffer";
            for (std::size_t b = 0; b < got.size(); ++b) {
                // Its media packets are those that ended in it, in order (after the loss some
                // may be dropped); none came with another buffer. Where buffers cut packets, the
                // reader decides a packet near a buffer's end only with the next buffer (it waits
                // for the sync bytes of the next two), which then completes it.
                std::vector<std::size_t> candidates = expected[b];
                if (piece % 188 != 0 && b != 0) {
                    candidates.insert(candidates.begin(), expected[b - 1].begin(), expected[b - 1].end());
                }
                std::size_t next = 0;
                std::size_t matched = 0;
                for (std::size_t at = 0; at + 188 <= got[b].size(); at += 188) {
                    if (!media(got[b].data() + at)) continue;
                    const Bytes packet(got[b].begin() + static_cast<long>(at), got[b].begin() + static_cast<long>(at + 188));
                    while (next < candidates.size() && source_media[candidates[next]] != packet) ++next;
                    ASSERT_LT(next, candidates.size()) << "buffer " << b << ": a packet of another buffer";
                    ++next;
                    ++matched;
                }
                if (!lost && piece % 188 == 0) {
                    EXPECT_EQ(matched, expected[b].size()) << "buffer " << b;
                }
            }
        }
    }
}

}  // namespace
