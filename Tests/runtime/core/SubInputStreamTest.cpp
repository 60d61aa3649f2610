/*
 * Tests the window stream that exposes a range of another input stream. The fixture puts a memory
 * stream over 1000 patterned bytes and builds windows of a chosen start and size, with an optional
 * observer. Positions inside a window are relative to its start, and its size is cut to what the
 * source holds past the start. The window holds a reference to its source, and over a TrickleInput
 * source that cannot seek it starts where the source stands.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "TestStreams.h"
#include "ZprMemoryStream.h"
#include "ZprSubInputStream.h"

namespace {

class SubInputStreamTest : public ::testing::Test {
protected:
    SubInputStreamTest() : bytes_(1000) {
        // The pattern gives each of the 1000 positions a byte, so copied ranges can be matched
        // against bytes_.
        for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<ZPR_UInt8>(i * 13 + (i >> 8));
        ZPR_MemoryStream* ms = nullptr;
        EXPECT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes_.data(), 1000, &ms), ZPR_SUCCESS);
        source_.Reset(ms);
    }
    ZPR_Ref<ZPR_InputStream> Window(ZPR_UInt64 start, ZPR_UInt64 size, ZPR_StreamObserver* observer = nullptr) {
        ZPR_SubInputStream* sub = nullptr;
        EXPECT_EQ(ZPR_SubInputStream_Create(source_.get(), start, size, observer, &sub), ZPR_SUCCESS);
        return ZPR_Ref<ZPR_InputStream>(sub);
    }
    // Declared before source_, so these bytes outlive the memory stream that reads them in place.
    std::vector<ZPR_UInt8> bytes_;
    ZPR_Ref<ZPR_InputStream> source_;
};

TEST_F(SubInputStreamTest, ReadsTheWindowOnly) {
    auto sub = Window(100, 50);
    ZPR_UInt64 size = 0;
    sub->GetSize(&size);
    EXPECT_EQ(size, 50u);
    std::vector<ZPR_UInt8> got(80);
    ZPR_Size n = 0;
    // The window holds source bytes 100 to 149, so 80 asked gives 50.
    ASSERT_EQ(sub->Read(got.data(), 80, &n), ZPR_SUCCESS);
    ASSERT_EQ(n, 50u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 50, bytes_.begin() + 100));
    n = 7;
    EXPECT_EQ(sub->Read(got.data(), 80, &n), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(n, 0u);
}

TEST_F(SubInputStreamTest, SizeIsCutToTheSource) {
    for (ZPR_UInt64 asked : {0ull, 5000ull}) {
        auto sub = Window(100, asked);
        ZPR_UInt64 size = 0;
        sub->GetSize(&size);
        // A size of 0 or one past the source both give the 900 bytes from 100 to 999.
        EXPECT_EQ(size, 900u);
    }
    ZPR_SubInputStream* sub = reinterpret_cast<ZPR_SubInputStream*>(0x1);
    // A start equal to the source size is rejected, and the out pointer, primed with a non-null
    // value, is reset to null.
    EXPECT_EQ(ZPR_SubInputStream_Create(source_.get(), 1000, 10, nullptr, &sub), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(sub, nullptr);
}

TEST_F(SubInputStreamTest, AvailableSeekAndTell) {
    auto sub = Window(100, 50);
    std::vector<ZPR_UInt8> got(20);
    ZPR_Size n = 0;
    ASSERT_EQ(sub->Read(got.data(), 20, &n), ZPR_SUCCESS);
    ZPR_UInt64 available = 0;
    ASSERT_EQ(sub->GetAvailable(&available), ZPR_SUCCESS);
    // 20 of the 50 bytes are read, leaving 30.
    EXPECT_EQ(available, 30u);

    // Seek is relative to the window: position 10 is source byte 110, and after 5 bytes Tell
    // reports 15.
    ASSERT_EQ(sub->Seek(10), ZPR_SUCCESS);
    ASSERT_EQ(sub->Read(got.data(), 5, &n), ZPR_SUCCESS);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5, bytes_.begin() + 110));
    ZPR_UInt64 position = 0;
    sub->Tell(&position);
    EXPECT_EQ(position, 15u);

    // Past the window (the source still has bytes there): nothing is available, nothing is read.
    ASSERT_EQ(sub->Seek(70), ZPR_SUCCESS);
    ASSERT_EQ(sub->GetAvailable(&available), ZPR_SUCCESS);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(sub->Read(got.data(), 5, &n), ZPR_ERROR_END_OF_STREAM);
}

TEST_F(SubInputStreamTest, ObserverSeesEveryDeliveredBlock) {
    struct Recorder final : ZPR_StreamObserver {
        ZPR_Result OnData(const void* data, ZPR_Size size) override {
            const auto* p = static_cast<const ZPR_UInt8*>(data);
            seen.insert(seen.end(), p, p + size);
            ++calls;
            return ZPR_FAILURE;  // ignored
        }
        std::vector<ZPR_UInt8> seen;
        int calls = 0;
    } recorder;
    auto sub = Window(10, 30, &recorder);
    std::vector<ZPR_UInt8> got(64);
    ZPR_Size n = 0;
    ASSERT_EQ(sub->Read(got.data(), 12, &n), ZPR_SUCCESS);
    ASSERT_EQ(sub->Read(got.data() + 12, 64, &n), ZPR_SUCCESS);
    EXPECT_EQ(sub->Read(got.data(), 64, &n), ZPR_ERROR_END_OF_STREAM);
    // The window's 30 bytes arrive as 12 and then 18, one call each; the last read delivers
    // nothing and makes no call.
    EXPECT_EQ(recorder.calls, 2);
    ASSERT_EQ(recorder.seen.size(), 30u);
    EXPECT_TRUE(std::equal(recorder.seen.begin(), recorder.seen.end(), bytes_.begin() + 10));
}

TEST_F(SubInputStreamTest, HoldsItsSourceAndOverAnUnseekableSourceStartsWhereItStands) {
    // The window keeps its source alive after the creator let go.
    auto* trickle = new TrickleInput({1, 2, 3, 4, 5, 6}, 2);
    ZPR_Ref<ZPR_InputStream> source(trickle);
    ZPR_UInt8 first = 0;
    ZPR_Size n = 0;
    ASSERT_EQ(trickle->Read(&first, 1, &n), ZPR_SUCCESS);
    ZPR_SubInputStream* sub = nullptr;
    ASSERT_EQ(ZPR_SubInputStream_Create(source.get(), 3, 0, nullptr, &sub), ZPR_SUCCESS);
    // The window's reference raises the count to 2, so resetting source still leaves the stream
    // alive.
    EXPECT_EQ(trickle->ReferenceCount(), 2);
    source.Reset();
    ZPR_UInt8 got[8] = {};
    ASSERT_EQ(sub->Read(got, 8, &n), ZPR_SUCCESS);
    EXPECT_EQ(n, 2u);
    // The first byte was already consumed, so the window starts at the value 2 rather than at
    // offset 3.
    EXPECT_EQ(got[0], 2);
    ZPR_UInt64 available = 9;
    EXPECT_EQ(sub->GetAvailable(&available), ZPR_SUCCESS);  // the source cannot tell
    EXPECT_EQ(available, 0u);
    sub->Release();
}

}  // namespace
