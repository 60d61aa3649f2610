#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EncryptTestSupport.h"
#include "QelStreamFilter.h"

namespace {

using tsb::Bytes;

// A read-some step over a script: each call delivers the next chunk (at most what is asked) or
// fails with the scripted result.
struct Script {
    struct Step {
        ZPR_Size bytes;
        ZPR_Result result;
    };
    std::vector<Step> steps;
    std::size_t next = 0;
    int calls = 0;
    std::uint8_t value = 0;
};

ZPR_Result ScriptedReadSome(void* stream, void* buffer, ZPR_Size size, ZPR_Size* count) {
    auto* script = static_cast<Script*>(stream);
    ++script->calls;
    *count = 0;
    if (script->next >= script->steps.size()) return ZPR_ERROR_END_OF_STREAM;
    Script::Step& step = script->steps[script->next];
    if (step.result != ZPR_SUCCESS) {
        ++script->next;
        return step.result;
    }
    const ZPR_Size n = std::min(size, step.bytes);
    for (ZPR_Size i = 0; i < n; ++i) static_cast<std::uint8_t*>(buffer)[i] = ++script->value;
    step.bytes -= n;
    if (step.bytes == 0) ++script->next;
    *count = n;
    return ZPR_SUCCESS;
}

struct LoopCall {
    ZPR_Size size;
    ZPR_Result expected;
    ZPR_Size expected_count;
};

struct LoopCase {
    const char* name;
    std::vector<Script::Step> steps;
    std::vector<LoopCall> calls;
};

TEST(PacketStreamReadLoop, FillsRequestsLatchesTheEndAndPassesFailuresOn) {
    const LoopCase cases[] = {
        {"fills across steps, ends after the last bytes",
         {{188, 0}, {188, 0}},
         {{300, 0, 300}, {300, 0, 76}, {300, ZPR_ERROR_END_OF_STREAM, 0}, {0, ZPR_ERROR_END_OF_STREAM, 0}}},
        {"a zero-byte read succeeds until the latch is set",
         {{10, 0}},
         {{0, 0, 0}, {10, 0, 10}, {10, ZPR_ERROR_END_OF_STREAM, 0}, {0, ZPR_ERROR_END_OF_STREAM, 0}}},
        {"another failure keeps the bytes delivered before it",
         {{50, 0}, {0, ZPR_ERROR_INVALID_FORMAT}, {20, 0}},
         {{100, ZPR_ERROR_INVALID_FORMAT, 50}, {100, 0, 20}, {100, ZPR_ERROR_END_OF_STREAM, 0}}},
        {"an empty source ends at once", {}, {{188, ZPR_ERROR_END_OF_STREAM, 0}}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script script{c.steps};
        ZPR_Int32 latch = 0;
        std::uint8_t expected_value = 0;
        for (const LoopCall& call : c.calls) {
            std::vector<std::uint8_t> buffer(call.size + 1);
            ZPR_Size count = 12345;
            EXPECT_EQ(QEL_PacketStream_ReadLoop(call.size, buffer.data(), &count, &ScriptedReadSome, &script, &latch),
                      call.expected);
            EXPECT_EQ(count, call.expected_count);
            for (ZPR_Size i = 0; i < count; ++i) {
                ASSERT_EQ(buffer[i], ++expected_value) << "byte " << i;
            }
        }
        // Once latched, the loop answers without asking the source again.
        const int calls = script.calls;
        ZPR_Size count = 0;
        std::uint8_t byte;
        if (latch != 0) {
            EXPECT_EQ(QEL_PacketStream_ReadLoop(1, &byte, &count, &ScriptedReadSome, &script, &latch),
                      ZPR_ERROR_END_OF_STREAM);
            EXPECT_EQ(script.calls, calls);
        }
    }
}

TEST(PacketQueue, ReadsOutInPiecesAndThenBecomesEmpty) {
    QEL_PacketQueue queue;
    std::uint8_t buffer[400];
    ZPR_Size count = 9;
    EXPECT_EQ(QEL_PacketQueue_Read(10, &queue, buffer, &count), ZPR_ERROR_INVALID_STATE);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(QEL_PacketQueue_Create(&queue), 0);
    std::vector<std::uint8_t> two_packets(376);
    for (std::size_t i = 0; i < two_packets.size(); ++i) two_packets[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(ZPR_DataBuffer_SetData(queue.data, two_packets.data(), 376), 0);
    queue.ready = 1;

    EXPECT_EQ(QEL_PacketQueue_Read(100, &queue, buffer, &count), 0);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(queue.read_offset, 100u);
    EXPECT_EQ(queue.ready, 1);
    EXPECT_EQ(QEL_PacketQueue_Read(400, &queue, buffer + 100, &count), 0);
    EXPECT_EQ(count, 276u);
    EXPECT_EQ(queue.read_offset, 0u);
    EXPECT_EQ(queue.ready, 0);
    EXPECT_EQ(0, std::memcmp(buffer, two_packets.data(), 376));
    QEL_PacketQueue_Destroy(&queue);
    EXPECT_EQ(queue.data, nullptr);
}

// An object with neither optional face.
class PlainStream final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    ZPR_Result Read(void*, ZPR_Size, ZPR_Size* n) override {
        *n = 0;
        return ZPR_ERROR_END_OF_STREAM;
    }
    ZPR_Result Seek(ZPR_UInt64) override { return ZPR_FAILURE; }
    ZPR_Result Tell(ZPR_UInt64*) override { return 0; }
    ZPR_Result GetSize(ZPR_UInt64*) override { return 0; }
    ZPR_Result GetAvailable(ZPR_UInt64*) override { return 0; }
};

// An object with a DRM resetter that records what reached it.
class RecordingResetter final : public ZPR_Object<QEL_DrmResetter> {
public:
    ZPR_Result ResetDrm(const char* content_id, const ZPR_UInt8* key, const ZPR_UInt8* access_criteria,
                        ZPR_Size size) override {
        last_content_id = content_id;
        last_key = key;
        last_access_criteria = access_criteria;
        last_size = size;
        return 77;
    }
    const char* last_content_id = nullptr;
    const ZPR_UInt8* last_key = nullptr;
    const ZPR_UInt8* last_access_criteria = reinterpret_cast<const ZPR_UInt8*>(1);
    ZPR_Size last_size = 99;
};

TEST(StreamFilterFaces, CallsReachTheFaceOrReportItsAbsence) {
    ZPR_Ref<ZPR_InputStream> plain(new PlainStream());
    EXPECT_EQ(QEL_StreamFilter_SetInputStream(plain.get(), plain.get()), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(QEL_DrmResetter_ResetDrm(plain.get(), "cid", nullptr), ZPR_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(QEL_DrmResetter_ResetDrmEx(plain.get(), "cid", nullptr, nullptr, 0), ZPR_ERROR_NOT_SUPPORTED);

    RecordingResetter resetter;
    const ZPR_UInt8 key[16] = {1};
    const ZPR_UInt8 criteria[2] = {0, 0};
    EXPECT_EQ(QEL_DrmResetter_ResetDrm(resetter.MainInterface(), "cid:a", key), 77);
    EXPECT_STREQ(resetter.last_content_id, "cid:a");
    EXPECT_EQ(resetter.last_key, key);
    EXPECT_EQ(resetter.last_access_criteria, nullptr);
    EXPECT_EQ(resetter.last_size, 0u) << "ResetDrm keeps the access criteria";
    EXPECT_EQ(QEL_DrmResetter_ResetDrmEx(resetter.MainInterface(), "cid:b", key, criteria, 2), 77);
    EXPECT_EQ(resetter.last_access_criteria, criteria);
    EXPECT_EQ(resetter.last_size, 2u);
    EXPECT_EQ(QEL_DrmResetter_ResetDrmEx(resetter.MainInterface(), "cid:b", key, nullptr, QEL_ACCESS_CRITERIA_REMOVE),
              77);
    EXPECT_EQ(resetter.last_size, 0xFFFFFFFFu);
}

// A protected stream fed from several sources in turn, cut anywhere (inside a packet too), comes
// out as the same bytes as from one source.
TEST(StreamFilterFaces, NewSourcesContinueTheSameProtectedStream) {
    std::uint8_t pat_cc = 0, pmt_cc = 0, video_cc = 0, audio_cc = 0;
    std::vector<Bytes> packets = tsb::Packetize(0, tsb::PatSection({{1, 0x100}}), &pat_cc);
    for (const Bytes& p : tsb::Packetize(0x100, tsb::PmtSection(1, 0x101, {{0x1B, 0x101}, {0x0F, 0x102}}), &pmt_cc)) {
        packets.push_back(p);
    }
    for (int i = 0; i < 10; ++i) {
        tsb::EsOptions pcr;
        pcr.pcr_base = static_cast<std::uint64_t>(i) * 45000;  // every half second
        pcr.payload_size = 150;
        packets.push_back(tsb::EsPacket(0x101, video_cc++, pcr));
        packets.push_back(tsb::EsPacket(0x102, audio_cc++));
    }
    const Bytes whole = tsb::Join(packets);

    enc::Options options;
    options.crypto_period = 1;
    Bytes expected;
    {
        enc::RepeatableRandom keys;
        expected = enc::Encrypt(whole, options);
    }
    ASSERT_GT(expected.size(), whole.size());

    const std::vector<std::size_t> cuts = {200, 376, 500, 1000, 1316, 2500, whole.size()};
    enc::RepeatableRandom keys;
    std::vector<Bytes> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        pieces.emplace_back(whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(cut));
        from = cut;
    }
    tsb::Source first(pieces[0]);
    ZPR_Ref<ZPR_InputStream> stream;
    ASSERT_EQ(enc::CreateStream(first, options, &stream), 0);
    ZPR_Result last = 0;
    Bytes output = tsb::ReadAll(stream.get(), 1000, &last);
    EXPECT_EQ(last, ZPR_ERROR_END_OF_STREAM);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        tsb::Source next(pieces[i]);
        ASSERT_EQ(QEL_StreamFilter_SetInputStream(stream.get(), next.get()), 0);
        const Bytes more = tsb::ReadAll(stream.get(), 1000, &last);
        EXPECT_EQ(last, ZPR_ERROR_END_OF_STREAM);
        output.insert(output.end(), more.begin(), more.end());
    }
    EXPECT_EQ(output, expected);
    EXPECT_EQ(QEL_StreamFilter_SetInputStream(stream.get(), nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

}  // namespace
