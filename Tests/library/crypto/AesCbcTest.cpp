/*
 * Checks the AES-CBC encrypter and decrypter, their one-shot forms and their batch calls against
 * published vectors, the residual-size vectors in crypto_vectors, and each other. AesCbcTest runs
 * once per AES implementation path. In SetUp it builds one encrypter and one decrypter on kKey and
 * kIv, which every test shares. Runner sends one input through four call forms and checks the
 * guard bytes after the output. Other tests force a block cipher's schedule_kind to the wrong kind
 * to make steps fail, use allocation_probe to count or fail heap allocations, and compare the
 * AES-instruction path with the portable one on random data.
 */
#include "QelAesCbc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "AllocationProbe.h"
#include "CryptoTestSupport.h"
#include "CryptoVectors.h"

namespace {

struct EncrypterDeleter {
    void operator()(QEL_AesCbcEncrypter* e) const { QEL_AesCbcEncrypter_Destroy(e); }
};
struct DecrypterDeleter {
    void operator()(QEL_AesCbcDecrypter* d) const { QEL_AesCbcDecrypter_Destroy(d); }
};
using Encrypter = std::unique_ptr<QEL_AesCbcEncrypter, EncrypterDeleter>;
using Decrypter = std::unique_ptr<QEL_AesCbcDecrypter, DecrypterDeleter>;

// Create's result is only EXPECTed, so a failed create still returns a handle holding whatever
// Create left in raw.
Encrypter MakeEncrypter(const Bytes& key, const Bytes& iv) {
    QEL_AesCbcEncrypter* raw = nullptr;
    EXPECT_EQ(QEL_AesCbcEncrypter_Create(key.data(), iv.data(), &raw), 0);
    return Encrypter(raw);
}

Decrypter MakeDecrypter(const Bytes& key, const Bytes& iv) {
    QEL_AesCbcDecrypter* raw = nullptr;
    EXPECT_EQ(QEL_AesCbcDecrypter_Create(key.data(), iv.data(), &raw), 0);
    return Decrypter(raw);
}

const Bytes kKey = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = Hex("000102030405060708090a0b0c0d0e0f");

// Gives deterministic data where byte i is the low eight bits of i*37+11, so bytes 0, 1 and 7 are
// 11, 48 and 14 (7*37+11 = 270, which wraps to 14); the residual vectors use Pattern(size) as
// plaintext.
Bytes Pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return out;
}

// The four ways to run one direction: object or one-shot, into a separate buffer or in place.
// Each writes into a buffer with guard bytes after `size`, which must stay untouched.
enum class Direction { kEncrypt, kDecrypt };

constexpr std::uint8_t kGuard = 0xE7;
constexpr std::size_t kGuardSize = 16;

struct Runner {
    const QEL_AesCbcEncrypter* encrypter;
    const QEL_AesCbcDecrypter* decrypter;

    // way runs 0 to 3, with bit 0 choosing the one-shot call and bit 1 the in-place form: 0 is
    // object into a separate buffer, 1 one-shot separate, 2 object in place, 3 one-shot in place.
    // The one-shot calls always take kKey and kIv, so they match the object calls only because the
    // fixture was built on the same pair.
    void ExpectAllWays(Direction direction, const Bytes& in, const Bytes& expected) const {
        const auto size = static_cast<ZPR_Size>(in.size());
        for (int way = 0; way < 4; ++way) {
            const bool one_shot = way & 1, in_place = way & 2;
            SCOPED_TRACE(::testing::Message() << (one_shot ? "one-shot" : "object") << ", "
                                              << (in_place ? "in place" : "separate buffers"));
            // In place, the input is copied to the front of the guarded buffer and read from
            // there; otherwise the buffer starts all guard bytes and the input is read from `in`.
            Bytes buffer(in.size() + kGuardSize, kGuard);
            if (in_place) std::copy(in.begin(), in.end(), buffer.begin());
            const ZPR_UInt8* source = in_place ? buffer.data() : in.data();
            ZPR_Result result;
            if (direction == Direction::kEncrypt) {
                result = one_shot ? QEL_AesCbcEncrypt(kKey.data(), kIv.data(), source, size, buffer.data())
                                  : QEL_AesCbcEncrypter_Encrypt(encrypter, source, size, buffer.data());
            } else {
                result = one_shot ? QEL_AesCbcDecrypt(kKey.data(), kIv.data(), source, size, buffer.data())
                                  : QEL_AesCbcDecrypter_Decrypt(decrypter, source, size, buffer.data());
            }
            EXPECT_EQ(result, 0);
            // Output length equals input length: the first size bytes must match and the
            // kGuardSize bytes after them must still be kGuard.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), expected);
            EXPECT_EQ(Bytes(buffer.begin() + size, buffer.end()), Bytes(kGuardSize, kGuard));
        }
    }
};

class AesCbcTest : public AesPathTest {
protected:
    // A skipped path leaves both objects null, so the early return keeps the asserts from
    // dereferencing them; the asserts check the encrypter's cipher and the decrypter's decrypting
    // cipher sit on the path under test.
    void SetUp() override {
        AesPathTest::SetUp();
        if (IsSkipped()) return;
        encrypter_ = MakeEncrypter(kKey, kIv);
        decrypter_ = MakeDecrypter(kKey, kIv);
        ASSERT_EQ(encrypter_->block_cipher->implementation, GetParam());
        ASSERT_EQ(decrypter_->dec_block_cipher->implementation, GetParam());
    }

    // Every Run() reuses the same two objects, so the tests below rely on them keeping no state
    // between calls.
    Runner Run() const { return {encrypter_.get(), decrypter_.get()}; }

    Encrypter encrypter_;
    Decrypter decrypter_;
};

// SP 800-38A F.2.1 and F.2.2: whole blocks give plain AES-128-CBC with nothing added.
TEST_P(AesCbcTest, Sp80038aExample) {
    const Bytes plaintext = Hex(
        "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const Bytes ciphertext = Hex(
        "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");
    Run().ExpectAllWays(Direction::kEncrypt, plaintext, ciphertext);
    Run().ExpectAllWays(Direction::kDecrypt, ciphertext, plaintext);
}

// One encrypter and one decrypter serve every size: each call starts again from the IV.
TEST_P(AesCbcTest, ResidualBlockSizes) {
    // Each case pairs a size with the ciphertext of Pattern(size) under kKey and kIv.
    for (const auto& c : crypto_vectors::kResidualCases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size);
        const Bytes plaintext = Pattern(c.size);
        Run().ExpectAllWays(Direction::kEncrypt, plaintext, c.ciphertext);
        Run().ExpectAllWays(Direction::kDecrypt, c.ciphertext, plaintext);
    }
}

// Five bytes are less than one block, so no whole block is processed and the output is five bytes
// long.
TEST_P(AesCbcTest, ShortMessageIsXoredWithTheEncryptedIv) {
    Run().ExpectAllWays(Direction::kEncrypt, Text("hello"), Hex("389b0ba0f6"));
    Run().ExpectAllWays(Direction::kDecrypt, Hex("389b0ba0f6"), Text("hello"));
}

// 184 bytes are 11 whole blocks plus 8 residual bytes; the stored iv still equal to kIv shows
// Encrypt does not advance the object's chaining value.
TEST_P(AesCbcTest, RepeatedCallsGiveTheSameOutput) {
    const Bytes plaintext = Pattern(184);
    Bytes first(184), second(184);
    ASSERT_EQ(QEL_AesCbcEncrypter_Encrypt(encrypter_.get(), plaintext.data(), 184, first.data()), 0);
    ASSERT_EQ(QEL_AesCbcEncrypter_Encrypt(encrypter_.get(), plaintext.data(), 184, second.data()), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(0, std::memcmp(encrypter_->iv, kIv.data(), 16));
}

// Encrypting and then decrypting in place must allocate nothing and give back the original 184
// bytes; that round trip stands in for checking the two results.
TEST_P(AesCbcTest, EncryptAndDecryptAllocateNothing) {
    Bytes buffer = Pattern(184);
    allocation_probe::Scope probe;
    QEL_AesCbcEncrypter_Encrypt(encrypter_.get(), buffer.data(), 184, buffer.data());
    QEL_AesCbcDecrypter_Decrypt(decrypter_.get(), buffer.data(), 184, buffer.data());
    EXPECT_EQ(probe.Finish(), 0);
    EXPECT_EQ(buffer, Pattern(184));
}

// A batch of messages gives what encrypting them one by one gives, whatever their sizes (lanes
// that end early, residual-only and empty messages) and whether they are in place or not; the
// bytes around each output stay untouched.
TEST_P(AesCbcTest, EncryptMessagesMatchesOneMessageAtATime) {
    std::mt19937 rng(11);
    // Hand-picked batches: empty, one full message, eleven equal ones, a residual-only one, empty
    // messages around one block, and mixed sizes up to 400 bytes.
    const std::vector<std::vector<ZPR_Size>> fixed = {
        {}, {184}, {184, 184, 184, 184, 184, 184, 184, 184, 184, 184, 184}, {5}, {0, 16, 0},
        {184, 7, 176, 100, 184, 32, 15, 184, 1}, {400, 16, 17, 31, 33, 0, 184, 184, 184},
    };
    std::vector<std::vector<ZPR_Size>> batches = fixed;
    // 30 more batches of 0 to 19 messages; a size is 184 when the first draw is divisible by 3,
    // otherwise a second draw modulo 300.
    for (int round = 0; round < 30; ++round) {
        std::vector<ZPR_Size> sizes(rng() % 20);
        for (ZPR_Size& size : sizes) size = static_cast<ZPR_Size>(rng() % 3 == 0 ? 184 : rng() % 300);
        batches.push_back(sizes);
    }
    for (const auto& sizes : batches) {
        SCOPED_TRACE(::testing::Message() << sizes.size() << " messages");
        std::vector<Bytes> inputs, buffers, expected;
        std::vector<QEL_AesCbcMessage> messages;
        // Expected output comes from a single-message Encrypt on the same object, so the batch is
        // checked against that call.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            inputs.push_back(RandomBytes(rng, sizes[i]));
            Bytes single(sizes[i]);
            ASSERT_EQ(QEL_AesCbcEncrypter_Encrypt(encrypter_.get(), inputs[i].data(), sizes[i], single.data()), 0);
            expected.push_back(single);
            buffers.push_back(Bytes(sizes[i] + kGuardSize, kGuard));
        }
        // Even-indexed messages go from inputs[i] into a separate guarded buffer; odd ones are
        // copied in and encrypted in place. Fields are input, output, size.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const bool in_place = i % 2 == 1;
            if (in_place) std::copy(inputs[i].begin(), inputs[i].end(), buffers[i].begin());
            messages.push_back({in_place ? buffers[i].data() : inputs[i].data(), buffers[i].data(), sizes[i]});
        }
        ASSERT_EQ(QEL_AesCbcEncrypter_EncryptMessages(encrypter_.get(), messages.data(),
                                                      static_cast<ZPR_Size>(messages.size())),
                  0);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "message " << i << " of size " << sizes[i]);
            EXPECT_EQ(Bytes(buffers[i].begin(), buffers[i].begin() + sizes[i]), expected[i]);
            EXPECT_EQ(Bytes(buffers[i].begin() + sizes[i], buffers[i].end()), Bytes(kGuardSize, kGuard));
        }
        // And back in one batch: odd messages in place, even ones into buffers of their own.
        std::vector<Bytes> decrypted;
        std::vector<QEL_AesCbcMessage> back;
        // The ciphertexts in buffers are decrypted in place for odd messages and into fresh
        // guarded buffers for even ones; result picks the same way.
        for (std::size_t i = 0; i < sizes.size(); ++i) decrypted.push_back(Bytes(sizes[i] + kGuardSize, kGuard));
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            ZPR_UInt8* to = i % 2 == 1 ? buffers[i].data() : decrypted[i].data();
            back.push_back({buffers[i].data(), to, sizes[i]});
        }
        ASSERT_EQ(QEL_AesCbcDecrypter_DecryptMessages(decrypter_.get(), back.data(), static_cast<ZPR_Size>(back.size())),
                  0);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "decrypted message " << i << " of size " << sizes[i]);
            const Bytes& result = i % 2 == 1 ? buffers[i] : decrypted[i];
            EXPECT_EQ(Bytes(result.begin(), result.begin() + sizes[i]), inputs[i]);
            EXPECT_EQ(Bytes(result.begin() + sizes[i], result.end()), Bytes(kGuardSize, kGuard));
        }
    }
}

// 40 bytes are two whole blocks plus 8 residual bytes.
TEST_P(AesCbcTest, DecryptMessagesRefusalsAndFailures) {
    const Bytes original = Pattern(40);
    Bytes buffer = original;
    QEL_AesCbcMessage message{buffer.data(), buffer.data(), 40};
    EXPECT_EQ(QEL_AesCbcDecrypter_DecryptMessages(decrypter_.get(), nullptr, 0), 0);
    EXPECT_EQ(QEL_AesCbcDecrypter_DecryptMessages(decrypter_.get(), nullptr, 1), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_AesCbcDecrypter_DecryptMessages(nullptr, &message, 1), ZPR_ERROR_INVALID_PARAMETERS);
    QEL_AesCbcMessage missing[2] = {message, {buffer.data(), nullptr, 16}};
    // The first message is valid and in place over buffer, so the unchanged buffer shows the batch
    // is refused before any message is decrypted.
    EXPECT_EQ(QEL_AesCbcDecrypter_DecryptMessages(decrypter_.get(), missing, 2), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(buffer, original) << "a refused batch changes nothing";
    // A residual cipher that cannot encrypt fails as a single message would, after its whole blocks.
    decrypter_->enc_block_cipher->schedule_kind = QEL_AES_SCHEDULE_DECRYPT;
    Bytes single = original;
    EXPECT_EQ(QEL_AesCbcDecrypter_Decrypt(decrypter_.get(), single.data(), 40, single.data()), ZPR_FAILURE);
    EXPECT_EQ(QEL_AesCbcDecrypter_DecryptMessages(decrypter_.get(), &message, 1), ZPR_FAILURE);
    EXPECT_EQ(buffer, single);
    decrypter_->enc_block_cipher->schedule_kind = QEL_AES_SCHEDULE_ENCRYPT;
    buffer = original;
    allocation_probe::Scope probe;
    EXPECT_EQ(QEL_AesCbcDecrypter_DecryptMessages(decrypter_.get(), &message, 1), 0);
    EXPECT_EQ(probe.Finish(), 0);
}

TEST_P(AesCbcTest, EncryptMessagesRefusalsAndFailures) {
    Bytes buffer = Pattern(32);
    QEL_AesCbcMessage message{buffer.data(), buffer.data(), 32};
    EXPECT_EQ(QEL_AesCbcEncrypter_EncryptMessages(encrypter_.get(), nullptr, 0), 0);
    EXPECT_EQ(QEL_AesCbcEncrypter_EncryptMessages(encrypter_.get(), nullptr, 1), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_AesCbcEncrypter_EncryptMessages(nullptr, &message, 1), ZPR_ERROR_INVALID_PARAMETERS);
    // Here the second message lacks its input; the refusal again comes before the valid first
    // message is touched.
    QEL_AesCbcMessage missing[2] = {message, {nullptr, buffer.data(), 16}};
    EXPECT_EQ(QEL_AesCbcEncrypter_EncryptMessages(encrypter_.get(), missing, 2), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(buffer, Pattern(32)) << "a refused batch changes nothing";
    // With the encrypter's cipher on the wrong schedule, the batch fails and the in-place buffer
    // keeps its 32 bytes unchanged.
    encrypter_->block_cipher->schedule_kind = QEL_AES_SCHEDULE_DECRYPT;
    EXPECT_EQ(QEL_AesCbcEncrypter_EncryptMessages(encrypter_.get(), &message, 1), ZPR_FAILURE);
    EXPECT_EQ(buffer, Pattern(32));
    encrypter_->block_cipher->schedule_kind = QEL_AES_SCHEDULE_ENCRYPT;
    {
        allocation_probe::Scope probe;
        EXPECT_EQ(QEL_AesCbcEncrypter_EncryptMessages(encrypter_.get(), &message, 1), 0);
        EXPECT_EQ(probe.Finish(), 0);
    }
}

// A block cipher whose schedule does not fit its use stops the call with -1; a failing residual
// step leaves the whole blocks already written.
TEST_P(AesCbcTest, BlockCipherFailureIsHandedUp) {
    const Bytes plaintext = Pattern(40);
    const auto& expected = crypto_vectors::kResidualCases;
    Bytes out(40, 0);

    encrypter_->block_cipher->schedule_kind = QEL_AES_SCHEDULE_DECRYPT;
    EXPECT_EQ(QEL_AesCbcEncrypter_Encrypt(encrypter_.get(), plaintext.data(), 40, out.data()), ZPR_FAILURE);
    EXPECT_EQ(out, Bytes(40, 0));

    // Restored at once so the residual case below breaks only the decrypter's other cipher.
    decrypter_->dec_block_cipher->schedule_kind = QEL_AES_SCHEDULE_ENCRYPT;
    EXPECT_EQ(QEL_AesCbcDecrypter_Decrypt(decrypter_.get(), plaintext.data(), 40, out.data()), ZPR_FAILURE);
    EXPECT_EQ(out, Bytes(40, 0));
    decrypter_->dec_block_cipher->schedule_kind = QEL_AES_SCHEDULE_DECRYPT;

    // Residual failure: decrypt 32 bytes of the size-32 vector followed by 8 more bytes.
    Bytes input;
    // The size-32 case holds the ciphertext of Pattern(32); 8 bytes of 0x99 make a 40-byte input
    // whose tail needs the residual step.
    for (const auto& c : expected) {
        if (c.size == 32) input = c.ciphertext;
    }
    ASSERT_EQ(input.size(), 32u);
    input.resize(40, 0x99);
    // Only the encrypting cipher is broken, so the two whole blocks are decrypted into out before
    // the failure.
    decrypter_->enc_block_cipher->schedule_kind = QEL_AES_SCHEDULE_DECRYPT;
    EXPECT_EQ(QEL_AesCbcDecrypter_Decrypt(decrypter_.get(), input.data(), 40, out.data()), ZPR_FAILURE);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Pattern(32));
    // Whole blocks alone do not need the residual cipher.
    EXPECT_EQ(QEL_AesCbcDecrypter_Decrypt(decrypter_.get(), input.data(), 32, out.data()), 0);
}

// Runs each AesCbcTest test for every value the macro supplies; GetParam returns it and SetUp
// checks the objects were built on it.
QEL_INSTANTIATE_AES_PATHS(AesCbcTest);

// The two implementations agree on random keys, IVs and sizes, decrypting in place and into a
// separate buffer the other path's output.
void ExpectPathsAgreeOnRandomMessages() {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16);
        // hw objects come from the default path, sw objects while SetPortableOnly(true) holds; it
        // is switched back at once so later creations use the default.
        Encrypter hw_enc = MakeEncrypter(key, iv);
        Decrypter hw_dec = MakeDecrypter(key, iv);
        QEL_Aes_SetPortableOnly(true);
        Encrypter sw_enc = MakeEncrypter(key, iv);
        Decrypter sw_dec = MakeDecrypter(key, iv);
        QEL_Aes_SetPortableOnly(false);
        for (int message = 0; message < 10; ++message) {
            const auto size = static_cast<ZPR_Size>(rng() % 400);
            SCOPED_TRACE(::testing::Message() << "size " << size);
            const Bytes plaintext = RandomBytes(rng, size);
            Bytes hw(size), sw(size), hw_apart(size), sw_apart(size);
            ASSERT_EQ(QEL_AesCbcEncrypter_Encrypt(hw_enc.get(), plaintext.data(), size, hw.data()), 0);
            ASSERT_EQ(QEL_AesCbcEncrypter_Encrypt(sw_enc.get(), plaintext.data(), size, sw.data()), 0);
            ASSERT_EQ(hw, sw);
            // The separate-buffer decryptions come first because the in-place ones below overwrite
            // the ciphertexts in sw and hw; each decrypter takes the other path's output.
            ASSERT_EQ(QEL_AesCbcDecrypter_Decrypt(hw_dec.get(), sw.data(), size, hw_apart.data()), 0);
            ASSERT_EQ(QEL_AesCbcDecrypter_Decrypt(sw_dec.get(), hw.data(), size, sw_apart.data()), 0);
            ASSERT_EQ(QEL_AesCbcDecrypter_Decrypt(hw_dec.get(), sw.data(), size, sw.data()), 0);
            ASSERT_EQ(QEL_AesCbcDecrypter_Decrypt(sw_dec.get(), hw.data(), size, hw.data()), 0);
            ASSERT_EQ(sw, plaintext);
            ASSERT_EQ(hw, plaintext);
            ASSERT_EQ(hw_apart, plaintext);
            ASSERT_EQ(sw_apart, plaintext);
        }
    }
}

// The AES-instruction path is checked with and without its vector instructions.
TEST(AesCbcPaths, AgreeOnRandomMessages) {
    if (!QEL_Aes_HardwareAvailable()) GTEST_SKIP() << "this processor has no AES instructions";
    if (!QEL_Aes_WideInstructionsAvailable()) std::printf("no vector AES instructions: one hardware path\n");
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "vector AES instructions allowed" : "one block per instruction");
        // Reset after each pass so later tests see wide instructions allowed.
        QEL_Aes_SetWideInstructionsAllowed(wide);
        ExpectPathsAgreeOnRandomMessages();
        QEL_Aes_SetWideInstructionsAllowed(true);
    }
}

TEST(AesCbcCreate, RefusedArguments) {
    // Non-null sentinels show that a refused Create writes null into its out-parameter.
    QEL_AesCbcEncrypter* encrypter = reinterpret_cast<QEL_AesCbcEncrypter*>(0x1);
    QEL_AesCbcDecrypter* decrypter = reinterpret_cast<QEL_AesCbcDecrypter*>(0x1);
    EXPECT_EQ(QEL_AesCbcEncrypter_Create(nullptr, kIv.data(), &encrypter), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(encrypter, nullptr);
    EXPECT_EQ(QEL_AesCbcDecrypter_Create(kKey.data(), nullptr, &decrypter), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(decrypter, nullptr);
    EXPECT_EQ(QEL_AesCbcEncrypter_Create(kKey.data(), kIv.data(), nullptr), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QEL_AesCbcDecrypter_Create(kKey.data(), kIv.data(), nullptr), ZPR_ERROR_INVALID_PARAMETERS);
}

// Every allocation of a constructor or one-shot call may fail: the result is -10000, the
// out-parameter is null and nothing leaks (the sanitizer build checks leaks).
TEST(AesCbcCreate, MissingMemoryAtEachAllocation) {
    Bytes out(20);
    const Bytes in = Pattern(20);
    struct Case {
        const char* what;
        std::function<ZPR_Result()> call;
        std::function<bool()> out_is_null;  // empty for the one-shot calls
    };
    QEL_AesCbcEncrypter* encrypter = nullptr;
    QEL_AesCbcDecrypter* decrypter = nullptr;
    // The lambdas capture encrypter and decrypter by reference, so out_is_null sees what Create
    // wrote.
    const Case cases[] = {
        {"encrypter", [&] { return QEL_AesCbcEncrypter_Create(kKey.data(), kIv.data(), &encrypter); },
         [&] { return encrypter == nullptr; }},
        {"decrypter", [&] { return QEL_AesCbcDecrypter_Create(kKey.data(), kIv.data(), &decrypter); },
         [&] { return decrypter == nullptr; }},
        {"one-shot encrypt", [&] { return QEL_AesCbcEncrypt(kKey.data(), kIv.data(), in.data(), 20, out.data()); }, {}},
        {"one-shot decrypt", [&] { return QEL_AesCbcDecrypt(kKey.data(), kIv.data(), in.data(), 20, out.data()); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A first run without failure counts the call's allocations; the object it created is
        // destroyed straight after.
        int allocations = 0;
        {
            allocation_probe::Scope probe;
            ASSERT_EQ(c.call(), 0);
            allocations = probe.Finish();
        }
        QEL_AesCbcEncrypter_Destroy(encrypter);
        QEL_AesCbcDecrypter_Destroy(decrypter);
        ASSERT_GT(allocations, 0);
        // Each pass fails the fail_at-th allocation, so 3 allocations give three passes failing
        // the first, second and third; each must report out of memory and, for constructors, null.
        for (int fail_at = 1; fail_at <= allocations; ++fail_at) {
            SCOPED_TRACE(fail_at);
            encrypter = reinterpret_cast<QEL_AesCbcEncrypter*>(0x1);
            decrypter = reinterpret_cast<QEL_AesCbcDecrypter*>(0x1);
            allocation_probe::Scope probe(fail_at);
            EXPECT_EQ(c.call(), ZPR_ERROR_OUT_OF_MEMORY);
            probe.Finish();
            if (c.out_is_null) {
                EXPECT_TRUE(c.out_is_null());
            }
        }
        // A pointer untouched by the case still holds the 0x1 sentinel, which the next case's
        // Destroy calls would otherwise receive.
        encrypter = nullptr;
        decrypter = nullptr;
    }
}

}  // namespace
