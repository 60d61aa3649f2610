/*
 * Tests for the memory stream, one object seen through an input face, an output face and a
 * reference-counted face. It can be created empty or over a caller's byte array, which it reads
 * and overwrites in place without copying and never grows past its size. Reads and writes keep
 * separate positions over one shared data buffer, and the size grows only when a write runs past
 * the end. The creator's reference and each face reference are counted together, so the object
 * lives until the last of them is released.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "ZprMemoryStream.h"

namespace {

std::vector<ZPR_UInt8> Counting(std::size_t n) {
    std::vector<ZPR_UInt8> v(n);
    std::iota(v.begin(), v.end(), ZPR_UInt8{0});
    return v;
}

// Takes the creator's reference of a memory stream and both faces (one reference each).
struct Streams {
    // Each Get call hands one new reference to its ZPR_Ref member, so after construction the
    // object holds the creator's reference plus one per face.
    explicit Streams(ZPR_MemoryStream* s) : ms(s) {
        ZPR_MemoryStream_GetInputStream(ms, in.out());
        ZPR_MemoryStream_GetOutputStream(ms, out.out());
    }
    // The body drops the creator's reference first; the members are destroyed afterwards in
    // reverse order (out, then in), and the last of these releases frees the stream.
    ~Streams() { ZPR_MemoryStream_Destroy(ms); }
    ZPR_MemoryStream* ms;
    ZPR_Ref<ZPR_InputStream> in;
    ZPR_Ref<ZPR_OutputStream> out;
};

TEST(MemoryStream, EveryFaceAnswersTheSameIds) {
    ZPR_MemoryStream* ms = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_Create(0, &ms), ZPR_SUCCESS);
    Streams s(ms);
    // The third face is looked up from the input face, so the loop checks that a face reached by a
    // query answers the same way as the two direct ones.
    ZPR_Interface* faces[] = {s.in.get(), s.out.get(), ZPR_GetInterface<ZPR_RefCounted>(s.in.get())};
    // The ids are literal pairs; wrong shares its first number with in but has another second
    // number, so it must be rejected.
    const ZPR_InterfaceId base{1, 1}, rc{2, 1}, disposable{3, 1}, in{5, 1}, out{6, 1}, wrong{5, 2}, file{13, 1};
    for (ZPR_Interface* face : faces) {
        ASSERT_NE(face, nullptr);
        // The base id resolves to the input face on every face, matching the check below that the
        // object's own pointer is its input face.
        EXPECT_EQ(face->GetInterface(&base), static_cast<ZPR_Interface*>(s.in.get()));
        EXPECT_EQ(face->GetInterface(&in), static_cast<ZPR_Interface*>(s.in.get()));
        EXPECT_EQ(face->GetInterface(&out), static_cast<ZPR_Interface*>(s.out.get()));
        EXPECT_EQ(face->GetInterface(&rc), faces[2]);
        EXPECT_EQ(face->GetInterface(&disposable), nullptr);
        EXPECT_EQ(face->GetInterface(&wrong), nullptr);
        EXPECT_EQ(face->GetInterface(&file), nullptr);
    }
    // The object's own pointer is its main face.
    EXPECT_EQ(static_cast<ZPR_InputStream*>(ms), s.in.get());
}

TEST(MemoryStream, ReadsCallerBytesInPlaceUntilTheEnd) {
    auto bytes = Counting(376);
    ZPR_MemoryStream* ms = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes.data(), 376, &ms), ZPR_SUCCESS);
    Streams s(ms);
    ZPR_UInt64 size = 0, available = 0;
    EXPECT_EQ(s.in->GetSize(&size), ZPR_SUCCESS);
    EXPECT_EQ(s.in->GetAvailable(&available), ZPR_SUCCESS);
    EXPECT_EQ(size, 376u);
    EXPECT_EQ(available, 376u);
    std::vector<ZPR_UInt8> got(1000);
    ZPR_Size n = 0;
    // Asking for 1000 bytes from 376 still succeeds, with n reporting the 376 that exist.
    ASSERT_EQ(s.in->Read(got.data(), 1000, &n), ZPR_SUCCESS);
    EXPECT_EQ(n, 376u);
    EXPECT_EQ(std::memcmp(got.data(), bytes.data(), 376), 0);
    // n is set to 99 before each call to prove the call writes 0 rather than leaving it untouched.
    n = 99;
    EXPECT_EQ(s.in->Read(got.data(), 1000, &n), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_EQ(s.in->Read(got.data(), 0, &n), ZPR_SUCCESS);  // a 0-byte Read is no end
    EXPECT_EQ(n, 0u);
    ZPR_DataBuffer* buffer = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_GetBuffer(ms, &buffer), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetData(buffer), bytes.data());  // no copy
}

// Over 8 caller bytes: a 3-byte write at 0 fits, but from position 6 it would need bytes 6 to 8,
// one past the end, so nothing is written and the position stays at 6.
TEST(MemoryStream, WritesOverCallerBytesWithinTheirSizeOnly) {
    auto bytes = Counting(8);
    ZPR_MemoryStream* ms = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes.data(), 8, &ms), ZPR_SUCCESS);
    Streams s(ms);
    const ZPR_UInt8 patch[] = {0xA0, 0xA1, 0xA2};
    ZPR_Size n = 0;
    ASSERT_EQ(s.out->Write(patch, 3, &n), ZPR_SUCCESS);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(bytes[0], 0xA0);
    EXPECT_EQ(bytes[2], 0xA2);
    ASSERT_EQ(s.out->Seek(6), ZPR_SUCCESS);
    n = 7;
    EXPECT_EQ(s.out->Write(patch, 3, &n), ZPR_ERROR_NOT_SUPPORTED);  // never partial
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bytes[6], 6);
    EXPECT_EQ(bytes[7], 7);
    ZPR_UInt64 position = 0;
    s.out->Tell(&position);
    EXPECT_EQ(position, 6u);
}

TEST(MemoryStream, ReadAndWritePositionsAreIndependent) {
    ZPR_MemoryStream* ms = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_Create(0, &ms), ZPR_SUCCESS);
    Streams s(ms);
    ASSERT_EQ(s.out->Write("hello", 5, nullptr), ZPR_SUCCESS);
    char got[10] = {};
    ZPR_Size n = 0;
    ASSERT_EQ(s.in->Read(got, 10, &n), ZPR_SUCCESS);
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(got, "hello");
    ZPR_UInt64 read_pos = 0, write_pos = 0;
    s.in->Tell(&read_pos);
    s.out->Tell(&write_pos);
    EXPECT_EQ(read_pos, 5u);
    EXPECT_EQ(write_pos, 5u);

    // Overwrite inside the data: the size only grows when the write runs past the end.
    ASSERT_EQ(s.out->Seek(1), ZPR_SUCCESS);
    ASSERT_EQ(s.out->Write("EL", 2, nullptr), ZPR_SUCCESS);
    ZPR_UInt64 size = 0;
    s.in->GetSize(&size);
    EXPECT_EQ(size, 5u);
    // After "EL" the write position is 3, so "LO!" covers positions 3 to 5 and the size grows from
    // 5 to 6.
    ASSERT_EQ(s.out->Write("LO!", 3, nullptr), ZPR_SUCCESS);
    s.in->GetSize(&size);
    EXPECT_EQ(size, 6u);
    s.in->Tell(&read_pos);
    EXPECT_EQ(read_pos, 5u);  // writing did not move the read position
    ASSERT_EQ(s.in->Seek(0), ZPR_SUCCESS);
    std::memset(got, 0, sizeof got);
    ASSERT_EQ(s.in->Read(got, 10, &n), ZPR_SUCCESS);
    // Position 0 was left alone, and positions 1 to 5 hold "ELLO!" from the two overwrites.
    EXPECT_STREQ(got, "hELLO!");
}

TEST(MemoryStream, SeekBounds) {
    auto bytes = Counting(10);
    ZPR_MemoryStream* ms = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_CreateFromBuffer(bytes.data(), 10, &ms), ZPR_SUCCESS);
    Streams s(ms);
    // Seeking to the size (10) is allowed, one past it is not, and a rejected seek leaves the
    // position at 0.
    EXPECT_EQ(s.in->Seek(11), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(s.out->Seek(11), ZPR_ERROR_INVALID_PARAMETERS);
    ZPR_UInt64 p = 1;
    s.in->Tell(&p);
    EXPECT_EQ(p, 0u);
    ASSERT_EQ(s.in->Seek(10), ZPR_SUCCESS);
    ZPR_UInt8 b;
    ZPR_Size n = 5;
    EXPECT_EQ(s.in->Read(&b, 1, &n), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(n, 0u);
    // Null out-pointers are accepted and still report success.
    EXPECT_EQ(s.in->Tell(nullptr), ZPR_SUCCESS);
    EXPECT_EQ(s.in->GetSize(nullptr), ZPR_SUCCESS);
}

TEST(MemoryStream, ShrunkBufferNeverReadsPastTheData) {
    ZPR_MemoryStream* ms = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_Create(0, &ms), ZPR_SUCCESS);
    Streams s(ms);
    ASSERT_EQ(s.out->Write("0123456789", 10, nullptr), ZPR_SUCCESS);
    ASSERT_EQ(s.in->Seek(8), ZPR_SUCCESS);
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_MemoryStream_GetBuffer(ms, &buffer);
    // The data size is cut to 4 while the read position stays at 8; available must come out as 0,
    // not a wrapped 4 minus 8, and the read must hit the end.
    ZPR_DataBuffer_SetDataSize(buffer, 4);
    ZPR_UInt64 available = 99;
    ASSERT_EQ(s.in->GetAvailable(&available), ZPR_SUCCESS);
    EXPECT_EQ(available, 0u);
    char c;
    ZPR_Size n = 1;
    EXPECT_EQ(s.in->Read(&c, 1, &n), ZPR_ERROR_END_OF_STREAM);
    EXPECT_EQ(n, 0u);
}

TEST(MemoryStream, LivesUntilTheLastFaceIsReleased) {
    ZPR_MemoryStream* ms = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_Create(16, &ms), ZPR_SUCCESS);
    ZPR_InputStream* in = nullptr;
    ASSERT_EQ(ZPR_MemoryStream_GetInputStream(ms, &in), ZPR_SUCCESS);
    ASSERT_EQ(ms->Write("abc", 3, nullptr), ZPR_SUCCESS);
    // The count is 2: the creator's reference and the one handed to in.
    EXPECT_EQ(ms->ReferenceCount(), 2);
    // Dropping the creator's reference leaves in holding the object, so the read below still works
    // and the final release frees it.
    ASSERT_EQ(ZPR_MemoryStream_Destroy(ms), ZPR_SUCCESS);
    // Still alive through `in` (ASan reports a use after free otherwise).
    char got[3];
    ZPR_Size n = 0;
    ASSERT_EQ(in->Read(got, 3, &n), ZPR_SUCCESS);
    EXPECT_EQ(std::memcmp(got, "abc", 3), 0);
    ZPR_Release(in);
}

}  // namespace
