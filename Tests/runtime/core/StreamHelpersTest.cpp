/*
 * Tests the stream helper functions, driving them with memory streams and with test streams from
 * TestStreams.h whose fields make them deliver nothing or fail. ReadFully and WriteFully loop
 * until the whole count is moved or the stream returns an error, which they pass on. Lines are
 * read into fixed buffers or growing strings, with carriage returns dropped and the buffer size or
 * a limit splitting long lines. Big-endian integers, skipping and loading a whole stream into a
 * data buffer are checked, including a stream that reports a far larger available count than it
 * holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestStreams.h"
#include "ZprMemoryStream.h"
#include "ZprStreamHelpers.h"

namespace {

// A memory stream over a copy of the text, seen through its input face.
class TextInput {
public:
    explicit TextInput(const std::string& text) : bytes_(text.begin(), text.end()) {
        ZPR_MemoryStream* ms = nullptr;
        // An empty text hands over a null pointer with size 0.
        EXPECT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes_.empty() ? nullptr : bytes_.data(),
                                                    static_cast<ZPR_Size>(bytes_.size()), &ms),
                  ZPR_SUCCESS);
        stream_.Reset(ms);
    }
    ZPR_InputStream* get() { return stream_.get(); }

private:
    // bytes_ is declared before stream_, so it is destroyed after it; the memory stream reads
    // these bytes in place and must not outlive them.
    std::vector<ZPR_UInt8> bytes_;
    ZPR_Ref<ZPR_InputStream> stream_;
};

TEST(StreamHelpers, ReadFullyLoopsOverShortReads) {
    std::vector<ZPR_UInt8> bytes(100);
    for (int i = 0; i < 100; ++i) bytes[i] = static_cast<ZPR_UInt8>(i * 3);
    ZPR_Ref<ZPR_InputStream> in(new TrickleInput(bytes, 7));
    std::vector<ZPR_UInt8> got(100);
    // All 100 bytes must arrive even though the source is a TrickleInput; a zero-length ReadFully
    // then succeeds.
    ASSERT_EQ(ZPR_InputStream_ReadFully(in.get(), got.data(), 100), ZPR_SUCCESS);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(ZPR_InputStream_ReadFully(in.get(), got.data(), 0), ZPR_SUCCESS);
}

TEST(StreamHelpers, ReadFullyEndsEarlyWithTheStreamsCode) {
    TextInput in("abcdef");
    char got[10] = {};
    // Only 6 of the 10 bytes exist: the end code comes back, but the 6 are already copied.
    EXPECT_EQ(ZPR_InputStream_ReadFully(in.get(), got, 10), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(std::string(got, 6), "abcdef");

    auto* broken = new TrickleInput({1, 2, 3}, 1);
    broken->zero_after = 2;
    ZPR_Ref<ZPR_InputStream> holder(broken);
    // A TrickleInput with zero_after set makes ReadFully return ZPR_ERROR_INTERNAL, while one with
    // fail_with set has that code passed straight through.
    EXPECT_EQ(ZPR_InputStream_ReadFully(holder.get(), got, 3), ZPR_ERROR_INTERNAL);

    auto* failing = new TrickleInput({1, 2, 3}, 1);
    failing->fail_with = ZPR_ERROR_ACCESS_DENIED;
    ZPR_Ref<ZPR_InputStream> holder2(failing);
    EXPECT_EQ(ZPR_InputStream_ReadFully(holder2.get(), got, 3), ZPR_ERROR_ACCESS_DENIED);
}

TEST(StreamHelpers, WriteFullyLoopsAndWritesLines) {
    auto* out = new TrickleOutput(3);
    ZPR_Ref<ZPR_OutputStream> holder(out);
    ASSERT_EQ(ZPR_OutputStream_WriteFully(out, "0123456789", 10), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_OutputStream_WriteLine(out, nullptr), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_OutputStream_WriteLine(out, "ab"), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_OutputStream_WriteString(out, ""), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_OutputStream_WriteString(out, "xyz"), ZPR_SUCCESS);
    // The null line adds only the line end, so the text is the ten digits, "\r\n", then "ab\r\n",
    // nothing for the empty string, and "xyz".
    EXPECT_EQ(std::string(out->bytes.begin(), out->bytes.end()), "0123456789\r\nab\r\nxyz");

    auto* zero = new TrickleOutput(0);
    ZPR_Ref<ZPR_OutputStream> holder2(zero);
    // With a TrickleOutput built with 0, a 1-byte write gives ZPR_ERROR_INTERNAL, but a 0-byte one
    // succeeds.
    EXPECT_EQ(ZPR_OutputStream_WriteFully(zero, "a", 1), ZPR_ERROR_INTERNAL);
    EXPECT_EQ(ZPR_OutputStream_WriteFully(zero, "a", 0), ZPR_SUCCESS);
    zero->fail_with = ZPR_FAILURE;
    EXPECT_EQ(ZPR_OutputStream_WriteLine(zero, "x"), ZPR_FAILURE);
}

TEST(StreamHelpers, ReadsBigEndianIntegers) {
    // The 16 bytes are read in order: bytes 0 to 3 as 0x01020304, 4 to 11 as one 64-bit value, 12
    // and 13 as 0x0D0E, which leaves two bytes.
    TextInput in(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\xF0\xFF", 16));
    ZPR_UInt16 v16 = 0;
    ZPR_UInt32 v32 = 0;
    ZPR_UInt64 v64 = 0;
    ASSERT_EQ(ZPR_InputStream_ReadUI32(in.get(), &v32), ZPR_SUCCESS);
    EXPECT_EQ(v32, 0x01020304u);
    ASSERT_EQ(ZPR_InputStream_ReadUI64(in.get(), &v64), ZPR_SUCCESS);
    EXPECT_EQ(v64, 0x05060708090A0B0Cull);
    ASSERT_EQ(ZPR_InputStream_ReadUI16(in.get(), &v16), ZPR_SUCCESS);
    EXPECT_EQ(v16, 0x0D0Eu);
    v32 = 77;
    EXPECT_EQ(ZPR_InputStream_ReadUI32(in.get(), &v32), ZPR_ERROR_END_OF_STREAM);  // two bytes left
    // The failed read still zeroes its output.
    EXPECT_EQ(v32, 0u);
}

TEST(StreamHelpers, SkipMovesFromTheToldPosition) {
    TextInput in("0123456789");
    // 3 then 4 leaves the position at 7; after reading '7' it is 8, and 8 plus 3 would be 11, past
    // the size of 10.
    ASSERT_EQ(ZPR_InputStream_Skip(in.get(), 3), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_InputStream_Skip(in.get(), 4), ZPR_SUCCESS);
    char c = 0;
    ASSERT_EQ(ZPR_InputStream_ReadFully(in.get(), &c, 1), ZPR_SUCCESS);
    EXPECT_EQ(c, '7');
    EXPECT_EQ(ZPR_InputStream_Skip(in.get(), 3), ZPR_ERROR_INVALID_PARAMETERS);  // memory stream bound
}

// One ReadLine case: size is the buffer size given to each call.
struct LineCase {
    const char* name;
    std::string input;
    ZPR_Size size;
    std::vector<std::string> lines;  // each call's text until the end
};

TEST(StreamHelpers, ReadLineTable) {
    const LineCase cases[] = {
        {"crlf", "ab\r\ncd", 16, {"ab", "cd"}},
        {"split by size (the LF left over ends an empty line)", "abcdef\n", 3, {"ab", "cd", "ef", ""}},
        {"cr dropped anywhere", "a\rb\n", 16, {"ab"}},
        {"empty lines", "\n\nx\n", 16, {"", "", "x"}},
    };
    for (const LineCase& c : cases) {
        TextInput in(c.input);
        for (const std::string& expected : c.lines) {
            char line[32];
            // Filling with 'Z' makes the string comparison fail unless ReadLine wrote a
            // terminator.
            std::memset(line, 'Z', sizeof line);
            ZPR_Size length = 99;
            ASSERT_EQ(ZPR_InputStream_ReadLine(in.get(), line, c.size, &length), ZPR_SUCCESS) << c.name;
            EXPECT_EQ(std::string(line), expected) << c.name;
            EXPECT_EQ(length, expected.size()) << c.name;
        }
        char line[32];
        ZPR_Size length = 99;
        // At the end the code is END_OF_STREAM, with the length 0 and the buffer emptied.
        EXPECT_EQ(ZPR_InputStream_ReadLine(in.get(), line, c.size, &length), ZPR_ERROR_END_OF_STREAM) << c.name;
        EXPECT_EQ(length, 0u);
        EXPECT_STREQ(line, "");
    }
}

TEST(StreamHelpers, ReadLineArgumentsAndTinyBuffer) {
    TextInput in("xy\n");
    char line[4];
    // A null buffer or a zero size is rejected.
    EXPECT_EQ(ZPR_InputStream_ReadLine(in.get(), nullptr, 4, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_InputStream_ReadLine(in.get(), line, 0, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    line[0] = 'Q';
    // A size of 1 leaves room for the terminator only: the call succeeds with an empty line and
    // consumes nothing, since the next call still gets "xy".
    EXPECT_EQ(ZPR_InputStream_ReadLine(in.get(), line, 1, nullptr), ZPR_SUCCESS);
    EXPECT_EQ(line[0], 0);
    ASSERT_EQ(ZPR_InputStream_ReadLine(in.get(), line, 4, nullptr), ZPR_SUCCESS);
    EXPECT_STREQ(line, "xy");

    auto* failing = new TrickleInput({'a'}, 1);
    failing->fail_with = ZPR_FAILURE;
    ZPR_Ref<ZPR_InputStream> holder(failing);
    EXPECT_EQ(ZPR_InputStream_ReadLine(holder.get(), line, 4, nullptr), ZPR_FAILURE);
}

TEST(StreamHelpers, ReadLineStringLimits) {
    ZPR_String line = ZPR_String_Create("previous content");
    // The starting text is 16 characters, so the string already has room past the limit of 4 used
    // below.
    const ZPR_Size allocated = ZPR_String_GetAllocated(&line);
    {
        TextInput in("abcd\nrest\n");
        // "abcd" fills the limit of 4 before the LF is seen, so the call fails yet leaves the four
        // characters in the string.
        EXPECT_EQ(ZPR_InputStream_ReadLineString(in.get(), &line, 4), ZPR_ERROR_NOT_ENOUGH_SPACE);
        EXPECT_STREQ(ZPR_String_GetText(&line), "abcd");
        EXPECT_EQ(ZPR_String_GetAllocated(&line), allocated);  // the allocation is kept
        ASSERT_EQ(ZPR_InputStream_ReadLineString(in.get(), &line, 4), ZPR_SUCCESS);  // the rest: the LF
        EXPECT_STREQ(ZPR_String_GetText(&line), "");
    }
    {
        TextInput in("a\rbc\nlast");
        // The CR is dropped, leaving "abc", which fits within 4.
        ASSERT_EQ(ZPR_InputStream_ReadLineString(in.get(), &line, 4), ZPR_SUCCESS);
        EXPECT_STREQ(ZPR_String_GetText(&line), "abc");
        // The last line has no LF and still succeeds; the next call finds the end and empties the
        // string.
        ASSERT_EQ(ZPR_InputStream_ReadLineString(in.get(), &line, 100), ZPR_SUCCESS);
        EXPECT_STREQ(ZPR_String_GetText(&line), "last");
        EXPECT_EQ(ZPR_InputStream_ReadLineString(in.get(), &line, 100), ZPR_ERROR_END_OF_STREAM);
        EXPECT_EQ(ZPR_String_GetLength(&line), 0u);
    }
    ZPR_String_Destruct(&line);
}

TEST(StreamHelpers, LoadWholeOrLimited) {
    std::vector<ZPR_UInt8> bytes(10000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<ZPR_UInt8>(i ^ (i >> 8));
    // A limit of 0 and one above the size both load all 10000 bytes; only 100 cuts the result.
    for (ZPR_Size max : {0u, 100u, 20000u}) {
        ZPR_MemoryStream* ms = nullptr;
        ASSERT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes.data(), 10000, &ms), ZPR_SUCCESS);
        ZPR_Ref<ZPR_InputStream> in(ms);
        ZPR_DataBuffer* loaded = nullptr;
        ASSERT_EQ(ZPR_InputStream_Load(in.get(), max, &loaded), ZPR_SUCCESS);
        const ZPR_Size expected = max == 100 ? 100 : 10000;
        ASSERT_EQ(ZPR_DataBuffer_GetDataSize(loaded), expected);
        EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(loaded), bytes.data(), expected), 0);
        ZPR_DataBuffer_Destroy(loaded);
    }
}

TEST(StreamHelpers, LoadFromAStreamOfUnknownSizeRefillsTheCallersBuffer) {
    std::vector<ZPR_UInt8> bytes(9000, 0x5A);
    ZPR_Ref<ZPR_InputStream> in(new TrickleInput(bytes, 1000));
    ZPR_DataBuffer* loaded = nullptr;
    ASSERT_EQ(ZPR_DataBuffer_Create(0, &loaded), ZPR_SUCCESS);
    const ZPR_UInt8 old[] = {1, 2, 3};
    ZPR_DataBuffer_SetData(loaded, old, 3);
    // The buffer already holds 3 bytes; after loading it holds exactly the 9000 read.
    ASSERT_EQ(ZPR_InputStream_Load(in.get(), 0, &loaded), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(loaded), 9000u);
    EXPECT_EQ(std::memcmp(ZPR_DataBuffer_GetData(loaded), bytes.data(), 9000), 0);

    auto* failing = new TrickleInput(bytes, 1000);
    failing->fail_with = ZPR_ERROR_ACCESS_DENIED;
    ZPR_Ref<ZPR_InputStream> holder(failing);
    // On a failing read the error is passed through and the caller's buffer is left with no data.
    EXPECT_EQ(ZPR_InputStream_Load(holder.get(), 0, &loaded), ZPR_ERROR_ACCESS_DENIED);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(loaded), 0u);
    ZPR_DataBuffer_Destroy(loaded);
}

TEST(StreamHelpers, LoadDoesNotTrustAHugeAvailableCount) {
    // A stream that claims far more than it holds (a wrapped count) must not make Load reserve it.
    std::vector<ZPR_UInt8> bytes(5000, 0x33);
    auto* liar = new TrickleInput(bytes, 5000);
    liar->claimed_available = 0xFFFFFFFFFFFFF000ull;
    ZPR_Ref<ZPR_InputStream> in(liar);
    ZPR_DataBuffer* loaded = nullptr;
    ASSERT_EQ(ZPR_InputStream_Load(in.get(), 0, &loaded), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(loaded), 5000u);
    // The buffer capacity must stay at most 4u << 20, that is 4194304 bytes, however large the
    // claimed count.
    EXPECT_LE(ZPR_DataBuffer_GetBufferSize(loaded), 4u << 20);
    ZPR_DataBuffer_Destroy(loaded);
}

}  // namespace
