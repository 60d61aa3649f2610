/*
 * Tests the SHA-1 digest API two ways and requires both to agree. The one-shot call is checked
 * through Sha1, and the Create/Update/Final/Destroy object is checked through Sha1InPieces, which
 * feeds the same bytes in chosen piece sizes. Every vector test compares both against the expected
 * hex. The last tests cover argument refusal, the reported sizes, and allocation behaviour, using
 * the allocation probe.
 */
#include "QelDigest.h"

#include <gtest/gtest.h>

#include <string>

#include "AllocationProbe.h"
#include "CryptoTestSupport.h"
#include "CryptoVectors.h"

namespace {

Bytes Sha1(const Bytes& data) {
    Bytes out(QEL_SHA1_DIGEST_SIZE);
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; a
    // failure is recorded and the buffer is still returned.
    EXPECT_EQ(QEL_ComputeDigest(QEL_DIGEST_SHA1, data.data(), static_cast<ZPR_Size>(data.size()), out.data()), 0);
    return out;
}

// Feeds `data` in pieces of the given sizes, repeated, through one digest object.
Bytes Sha1InPieces(const Bytes& data, const std::vector<ZPR_Size>& pieces) {
    QEL_Digest* digest = nullptr;
    EXPECT_EQ(QEL_Digest_Create(QEL_DIGEST_SHA1, &digest), 0);
    std::size_t offset = 0;
    // Piece sizes are used in a cycle, and the last piece is clipped to what is left. For example,
    // 100 bytes with {1, 63, 64} gives 1, 63, then min(64, 36) = 36. With empty data the loop
    // never runs, so Final sees a fresh object.
    for (std::size_t i = 0; offset < data.size(); ++i) {
        const ZPR_Size piece = std::min<ZPR_Size>(pieces[i % pieces.size()], ZPR_Size(data.size() - offset));
        EXPECT_EQ(QEL_Digest_Update(digest, data.data() + offset, piece), 0);
        offset += piece;
    }
    Bytes out(QEL_SHA1_DIGEST_SIZE);
    EXPECT_EQ(QEL_Digest_Final(digest, out.data()), 0);
    QEL_Digest_Destroy(digest);
    return out;
}

struct PublishedCase {
    std::string message;
    std::size_t repeat;
    const char* digest;
};

TEST(Sha1Digest, PublishedExamples) {
    const PublishedCase cases[] = {
        {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         1, "a49b2446a02c645bf419f995b67091253a04a259"},
        {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        std::string message;
        // The repeat count builds the long inputs, such as one million 'a' characters, without
        // spelling them out.
        for (std::size_t i = 0; i < c.repeat; ++i) message += c.message;
        // Only the first 40 characters go into the trace, so the million-byte case stays readable.
        SCOPED_TRACE(message.substr(0, 40));
        EXPECT_EQ(Sha1(Text(message)), Hex(c.digest));
        // These piece sizes cross the 64-byte block edge at several offsets inside a block.
        EXPECT_EQ(Sha1InPieces(Text(message), {1, 63, 64, 1000}), Hex(c.digest));
    }
}

// 55 bytes leave room for the 0x80 and the length in one final block; 56 need a second one.
TEST(Sha1Digest, PaddingBoundaries) {
    for (const auto& c : crypto_vectors::kPaddingBoundaryDigests) {
        SCOPED_TRACE(c.repeat);
        const Bytes message(c.repeat, 'a');
        EXPECT_EQ(Sha1(message), Hex(c.hex));
        // Pieces of 1 and of 63 bytes make Final run on a partly filled block that was built up
        // across several Update calls.
        EXPECT_EQ(Sha1InPieces(message, {1}), Hex(c.hex));
        EXPECT_EQ(Sha1InPieces(message, {63}), Hex(c.hex));
    }
}

TEST(Sha1Digest, AnySplitGivesTheOneShotDigest) {
    // The fixed seed makes the random message the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    const Bytes message = RandomBytes(rng, 1000);
    const Bytes expected = Sha1(message);
    // {0, 5} alternates empty and 5-byte Update calls, so an empty update must leave the state
    // unchanged.
    const std::vector<std::vector<ZPR_Size>> splits = {{1}, {63}, {64}, {65}, {1, 63, 64}, {127, 3}, {0, 5}};
    for (const auto& split : splits) {
        EXPECT_EQ(Sha1InPieces(message, split), expected) << "first piece " << split[0];
    }
}

TEST(Sha1Digest, ObjectReportsItsSizes) {
    QEL_Digest* digest = nullptr;
    ASSERT_EQ(QEL_Digest_Create(QEL_DIGEST_SHA1, &digest), 0);
    EXPECT_EQ(QEL_Digest_GetSize(digest), 20u);
    EXPECT_EQ(QEL_Digest_GetBlockSize(digest), 64u);
    QEL_Digest_Destroy(digest);
}

TEST(Sha1Digest, RefusedArguments) {
    // Preset to a non-null value that is never dereferenced, so the test shows that a failed
    // Create writes null rather than leaving the pointer as it was.
    QEL_Digest* digest = reinterpret_cast<QEL_Digest*>(0x1);
    EXPECT_EQ(QEL_Digest_Create(1, &digest), ZPR_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(digest, nullptr);
    EXPECT_EQ(QEL_Digest_Create(QEL_DIGEST_SHA1, nullptr), ZPR_ERROR_INVALID_PARAMETERS);

    Bytes out(20, 0xAA);
    const Bytes untouched = out;
    // Input and output share one buffer; an unknown algorithm must be refused before anything is
    // written.
    EXPECT_EQ(QEL_ComputeDigest(1, out.data(), 3, out.data()), ZPR_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(out, untouched);

    ASSERT_EQ(QEL_Digest_Create(QEL_DIGEST_SHA1, &digest), 0);
    EXPECT_EQ(QEL_Digest_Final(digest, nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    QEL_Digest_Destroy(digest);
}

TEST(Sha1Digest, CreateWithoutMemoryLeavesNull) {
    QEL_Digest* digest = reinterpret_cast<QEL_Digest*>(0x1);
    // Scope(1) makes the very first allocation fail. Create must report out-of-memory and leave
    // null; the scope's destructor stops counting.
    allocation_probe::Scope probe(1);
    EXPECT_EQ(QEL_Digest_Create(QEL_DIGEST_SHA1, &digest), ZPR_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(digest, nullptr);
}

TEST(Sha1Digest, UpdateAndFinalAllocateNothing) {
    QEL_Digest* digest = nullptr;
    ASSERT_EQ(QEL_Digest_Create(QEL_DIGEST_SHA1, &digest), 0);
    const Bytes data(300, 0x5A);
    Bytes out(20);
    // Counting starts after Create, so only Update and Final are measured; 300 bytes spans several
    // 64-byte blocks.
    allocation_probe::Scope probe;
    QEL_Digest_Update(digest, data.data(), 300);
    QEL_Digest_Final(digest, out.data());
    // Finish stops counting before Destroy, so whatever Destroy does is not counted.
    EXPECT_EQ(probe.Finish(), 0);
    QEL_Digest_Destroy(digest);
}

}  // namespace
