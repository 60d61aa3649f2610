// AES block cipher: key schedules and the portable table-driven implementation; the choice of
// implementation per cipher object.

#include "QelAes.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "QelAesInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

using Table = std::array<ZPR_UInt32, 256>;
using ByteTable = std::array<ZPR_UInt8, 256>;

// GF(2^8) arithmetic modulo x^8 + x^4 + x^3 + x + 1, for building the tables at compile time.
constexpr ZPR_UInt8 XTime(ZPR_UInt8 x) { return static_cast<ZPR_UInt8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

// Carry-less shift-and-add multiply: each set bit of b XORs in the current multiple of a, and
// XTime doubles a every step. Example GfMul(3, 3): b=3 adds 3 and a becomes 6; b=1 adds 6, giving
// 5; b=0 stops with 5.
constexpr ZPR_UInt8 GfMul(ZPR_UInt8 a, ZPR_UInt8 b) {
    ZPR_UInt8 product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return product;
}

// The field has 256 elements, so x^255 = 1 for nonzero x and x^254 is the inverse; it is computed
// by square-and-multiply over the bits of 254, low bit first.
constexpr ZPR_UInt8 GfInverse(ZPR_UInt8 x) {
    // x^254 is the multiplicative inverse (and maps 0 to 0).
    ZPR_UInt8 result = 1;
    ZPR_UInt8 base = x;
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) result = GfMul(result, base);
        base = GfMul(base, base);
    }
    return result;
}

// Callers pass n from 1 to 4, so neither shift reaches the full 8 bits.
constexpr ZPR_UInt8 Rotl8(ZPR_UInt8 x, int n) { return static_cast<ZPR_UInt8>((x << n) | (x >> (8 - n))); }

// Each entry is the field inverse of its index put through the affine step: the inverse XORed with
// its left rotations by 1 to 4 bits and the constant 0x63.
constexpr ByteTable MakeSbox() {
    ByteTable s{};
    for (int i = 0; i < 256; ++i) {
        const ZPR_UInt8 b = GfInverse(static_cast<ZPR_UInt8>(i));
        s[i] = static_cast<ZPR_UInt8>(b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63);
    }
    return s;
}

constexpr ByteTable kSbox = MakeSbox();

// kSbox is a permutation of 0..255, so every slot of inv is written exactly once and the zero fill
// is fully replaced.
constexpr ByteTable MakeInverseSbox() {
    ByteTable inv{};
    for (int i = 0; i < 256; ++i) inv[kSbox[i]] = static_cast<ZPR_UInt8>(i);
    return inv;
}

constexpr ByteTable kInverseSbox = MakeInverseSbox();

// Big-endian packing with b0 in the top byte, the same order B0..B3 extract.
constexpr ZPR_UInt32 Word(ZPR_UInt8 b0, ZPR_UInt8 b1, ZPR_UInt8 b2, ZPR_UInt8 b3) {
    return (ZPR_UInt32{b0} << 24) | (ZPR_UInt32{b1} << 16) | (ZPR_UInt32{b2} << 8) | ZPR_UInt32{b3};
}

constexpr ZPR_UInt32 Rotr32(ZPR_UInt32 x, int n) { return std::rotr(x, n); }

// Encryption T-table: SubBytes and MixColumns of one byte in column position 0; the other
// positions are byte rotations of it.
constexpr Table MakeTe(int rotation) {
    Table t{};
    for (int i = 0; i < 256; ++i) {
        const ZPR_UInt8 s = kSbox[i];
        // The column (2s, s, s, 3s) is the MixColumns contribution of an S-box output in row 0;
        // rotating it right by 8, 16 or 24 bits gives the contribution for rows 1, 2 and 3, which
        // is how kTe1..kTe3 are built.
        t[i] = Rotr32(Word(GfMul(s, 2), s, s, GfMul(s, 3)), rotation);
    }
    return t;
}

// Decryption counterpart of MakeTe: the inverse S-box output times the InvMixColumns coefficients
// 14, 9, 13, 11, rotated right by 8 bits per row.
constexpr Table MakeTd(int rotation) {
    Table t{};
    for (int i = 0; i < 256; ++i) {
        const ZPR_UInt8 s = kInverseSbox[i];
        t[i] = Rotr32(Word(GfMul(s, 14), GfMul(s, 9), GfMul(s, 13), GfMul(s, 11)), rotation);
    }
    return t;
}

// InvMixColumns of one byte in column position 0 (without the inverse S-box), for the
// decryption schedule.
constexpr Table MakeInvMixColumns() {
    Table t{};
    for (int i = 0; i < 256; ++i) {
        const auto b = static_cast<ZPR_UInt8>(i);
        // Same coefficients as MakeTd but without the inverse S-box, so round-key words can go
        // through InvMixColumns alone.
        t[i] = Word(GfMul(b, 14), GfMul(b, 9), GfMul(b, 13), GfMul(b, 11));
    }
    return t;
}

// Successive powers of 2 in the field, in the top byte: 1, 2, 4 … 0x80, then XTime wraps to 0x1B
// and then 0x36. Ten suffice: 16-byte keys use index up to 43 / 4 - 1 = 9, and longer keys use
// fewer.
constexpr std::array<ZPR_UInt32, 10> MakeRoundConstants() {
    std::array<ZPR_UInt32, 10> rcon{};
    ZPR_UInt8 c = 1;
    for (auto& r : rcon) {
        r = ZPR_UInt32{c} << 24;
        c = XTime(c);
    }
    return rcon;
}

// Four pre-rotated copies per direction give each round one lookup per byte with no rotation at
// run time.
constexpr Table kTe0 = MakeTe(0), kTe1 = MakeTe(8), kTe2 = MakeTe(16), kTe3 = MakeTe(24);
constexpr Table kTd0 = MakeTd(0), kTd1 = MakeTd(8), kTd2 = MakeTd(16), kTd3 = MakeTd(24);
constexpr Table kInvMixColumns = MakeInvMixColumns();
constexpr std::array<ZPR_UInt32, 10> kRoundConstants = MakeRoundConstants();

// Compile-time checks pin a few table entries to fixed values, so a slip in the field arithmetic
// or a table builder fails the build instead of producing wrong output.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInverseSbox[0x63] == 0x00 && kInverseSbox[0x16] == 0xFF);
static_assert(kTe0[0x00] == 0xC66363A5u && kTd0[0x00] == 0x51F4A750u);
static_assert(kRoundConstants[9] == 0x36000000u);

// memcpy reads the four bytes with no alignment requirement; the byte swap on little-endian hosts
// makes the first byte the most significant, giving the same word on every host.
inline ZPR_UInt32 LoadBe32(const ZPR_UInt8* p) {
    ZPR_UInt32 v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

inline void StoreBe32(ZPR_UInt8* p, ZPR_UInt32 v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// B0 is the top byte, the row 0 byte of a column word.
inline ZPR_UInt32 B0(ZPR_UInt32 x) { return x >> 24; }
inline ZPR_UInt32 B1(ZPR_UInt32 x) { return (x >> 16) & 0xFF; }
inline ZPR_UInt32 B2(ZPR_UInt32 x) { return (x >> 8) & 0xFF; }
inline ZPR_UInt32 B3(ZPR_UInt32 x) { return x & 0xFF; }

// Applies the S-box to each byte of a word, as key expansion needs.
inline ZPR_UInt32 SubWord(ZPR_UInt32 w) { return Word(kSbox[B0(w)], kSbox[B1(w)], kSbox[B2(w)], kSbox[B3(w)]); }

// One block held as four big-endian column words.
struct State {
    // Column c of the block is s<c>, loaded from bytes 4c..4c+3 with the row 0 byte on top.
    ZPR_UInt32 s0, s1, s2, s3;
};

inline State LoadState(const ZPR_UInt8* p) { return {LoadBe32(p), LoadBe32(p + 4), LoadBe32(p + 8), LoadBe32(p + 12)}; }

inline void StoreState(ZPR_UInt8* p, const State& s) {
    StoreBe32(p, s.s0);
    StoreBe32(p + 4, s.s1);
    StoreBe32(p + 8, s.s2);
    StoreBe32(p + 12, s.s3);
}

inline State Xor(const State& a, const State& b) { return {a.s0 ^ b.s0, a.s1 ^ b.s1, a.s2 ^ b.s2, a.s3 ^ b.s3}; }

// The first line is the initial AddRoundKey with round 0. Each loop pass does SubBytes, ShiftRows,
// MixColumns and AddRoundKey through the T-tables; row k of output column c comes from input
// column (c + k) mod 4. The loop runs rounds - 1 times, 9 for 10 rounds.
inline State EncryptState(const ZPR_UInt32* rk, ZPR_UInt32 rounds, State s) {
    ZPR_UInt32 s0 = s.s0 ^ rk[0], s1 = s.s1 ^ rk[1], s2 = s.s2 ^ rk[2], s3 = s.s3 ^ rk[3];
    for (ZPR_UInt32 r = 1; r < rounds; ++r) {
        rk += 4;
        const ZPR_UInt32 t0 = kTe0[B0(s0)] ^ kTe1[B1(s1)] ^ kTe2[B2(s2)] ^ kTe3[B3(s3)] ^ rk[0];
        const ZPR_UInt32 t1 = kTe0[B0(s1)] ^ kTe1[B1(s2)] ^ kTe2[B2(s3)] ^ kTe3[B3(s0)] ^ rk[1];
        const ZPR_UInt32 t2 = kTe0[B0(s2)] ^ kTe1[B1(s3)] ^ kTe2[B2(s0)] ^ kTe3[B3(s1)] ^ rk[2];
        const ZPR_UInt32 t3 = kTe0[B0(s3)] ^ kTe1[B1(s0)] ^ kTe2[B2(s1)] ^ kTe3[B3(s2)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no MixColumns, so it uses the plain S-box; rk now points at round Nr
    // (word 40 for 10 rounds: 9 loop steps of 4 plus this one).
    rk += 4;
    return {Word(kSbox[B0(s0)], kSbox[B1(s1)], kSbox[B2(s2)], kSbox[B3(s3)]) ^ rk[0],
            Word(kSbox[B0(s1)], kSbox[B1(s2)], kSbox[B2(s3)], kSbox[B3(s0)]) ^ rk[1],
            Word(kSbox[B0(s2)], kSbox[B1(s3)], kSbox[B2(s0)], kSbox[B3(s1)]) ^ rk[2],
            Word(kSbox[B0(s3)], kSbox[B1(s0)], kSbox[B2(s1)], kSbox[B3(s2)]) ^ rk[3]};
}

// The equivalent inverse cipher: round keys walked from round Nr down to round 0.
inline State DecryptState(const ZPR_UInt32* schedule, ZPR_UInt32 rounds, State s) {
    // Starts at the round Nr key and steps down. This needs the schedule from
    // QEL_Aes_ExpandDecryptKey, whose middle round keys already carry InvMixColumns so AddRoundKey
    // can follow the T-table step. Row k of output column c comes from input column (c - k) mod 4,
    // the inverse ShiftRows.
    const ZPR_UInt32* rk = schedule + 4 * rounds;
    ZPR_UInt32 s0 = s.s0 ^ rk[0], s1 = s.s1 ^ rk[1], s2 = s.s2 ^ rk[2], s3 = s.s3 ^ rk[3];
    for (ZPR_UInt32 r = 1; r < rounds; ++r) {
        rk -= 4;
        const ZPR_UInt32 t0 = kTd0[B0(s0)] ^ kTd1[B1(s3)] ^ kTd2[B2(s2)] ^ kTd3[B3(s1)] ^ rk[0];
        const ZPR_UInt32 t1 = kTd0[B0(s1)] ^ kTd1[B1(s0)] ^ kTd2[B2(s3)] ^ kTd3[B3(s2)] ^ rk[1];
        const ZPR_UInt32 t2 = kTd0[B0(s2)] ^ kTd1[B1(s1)] ^ kTd2[B2(s0)] ^ kTd3[B3(s3)] ^ rk[2];
        const ZPR_UInt32 t3 = kTd0[B0(s3)] ^ kTd1[B1(s2)] ^ kTd2[B2(s1)] ^ kTd3[B3(s0)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The loop stops on round 1; the final step uses round 0, which the decryption schedule leaves
    // unchanged.
    rk = schedule;
    return {Word(kInverseSbox[B0(s0)], kInverseSbox[B1(s3)], kInverseSbox[B2(s2)], kInverseSbox[B3(s1)]) ^ rk[0],
            Word(kInverseSbox[B0(s1)], kInverseSbox[B1(s0)], kInverseSbox[B2(s3)], kInverseSbox[B3(s2)]) ^ rk[1],
            Word(kInverseSbox[B0(s2)], kInverseSbox[B1(s1)], kInverseSbox[B2(s0)], kInverseSbox[B3(s3)]) ^ rk[2],
            Word(kInverseSbox[B0(s3)], kInverseSbox[B1(s2)], kInverseSbox[B2(s1)], kInverseSbox[B3(s0)]) ^ rk[3]};
}

// Copies the schedule words into the byte order the AES instructions take.
void FillHardwareSchedule(QEL_AesBlockCipher* cipher) {
    // Word i goes to row i / 4, bytes 4*(i % 4) onward, most significant byte first; 4*(Nr+1)
    // words fill Nr+1 rows, at most all 15 (Nr = 14). It must run again whenever round_keys
    // change.
    for (ZPR_UInt32 i = 0; i < 4 * (cipher->round_count + 1); ++i) {
        StoreBe32(&cipher->hw_round_keys[i / 4][4 * (i % 4)], cipher->round_keys[i]);
    }
}

// CPUID leaf 1 ECX bit 25 reports the AES instructions and bit 19 SSE4.1, and both are required;
// on other architectures the answer is false and ciphers take the portable path.
bool DetectAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kAes = 1u << 25;
    constexpr unsigned kSse41 = 1u << 19;
    return (ecx & kAes) != 0 && (ecx & kSse41) != 0;
#else
    return false;
#endif
}

// A build made with QEL_AES_PORTABLE_ONLY defined (for measuring the portable path in the
// programs) starts with the AES instructions switched off.
#if defined(QEL_AES_PORTABLE_ONLY)
std::atomic<bool> g_portable_only{true};
#else
// Read only when a cipher is created, so changing it affects ciphers created afterwards.
std::atomic<bool> g_portable_only{false};
#endif

// Needs AVX with OS register saving (OSXSAVE, then XCR0 bits 1 and 2 for SSE and AVX state), then
// leaf 7 AVX2 (EBX bit 5) and VAES (ECX bit 9), plus the plain AES check. Each step returns false
// early, so xgetbv runs only when OSXSAVE is set.
bool DetectWideInstructions() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
    if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return false;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6) != 6) return false;  // the system saves the vector registers
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kAvx2 = 1u << 5, kVaes = 1u << 9;
    return (ebx & kAvx2) != 0 && (ecx & kVaes) != 0 && DetectAesInstructions();
#else
    return false;
#endif
}

// Wide instructions are allowed by default; the switch is read with relaxed ordering on each use.
std::atomic<bool> g_wide_allowed{true};

}  // namespace

// A refused size sets round_count to 0 and writes nothing else. Nk key words give Nr = Nk + 6
// rounds and 4*(Nr+1) words: 16 bytes give 4, 10, 44; 24 give 6, 12, 52; 32 give 8, 14, 60.
int QEL_Aes_ExpandEncryptKey(const ZPR_UInt8* key, ZPR_Size key_size, QEL_AesBlockCipher* cipher) {
    if (key_size != 16 && key_size != 24 && key_size != 32) {
        cipher->round_count = 0;
        return 0;
    }
    const ZPR_UInt32 nk = key_size / 4;
    const ZPR_UInt32 rounds = nk + 6;
    const ZPR_UInt32 total = 4 * (rounds + 1);
    ZPR_UInt32* w = cipher->round_keys;
    for (ZPR_UInt32 i = 0; i < nk; ++i) w[i] = LoadBe32(key + 4 * i);
    for (ZPR_UInt32 i = nk; i < total; ++i) {
        ZPR_UInt32 temp = w[i - 1];
        // Every Nk-th word gets RotWord (rotate left 8), SubWord and a round constant; 32-byte
        // keys also SubWord the word at position 4 of each group. For 16-byte keys w[4] = w[0] ^
        // SubWord(RotWord(w[3])) ^ 0x01000000.
        if (i % nk == 0) {
            temp = SubWord((temp << 8) | (temp >> 24)) ^ kRoundConstants[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // round_count is set before FillHardwareSchedule, which reads it to know how many words to
    // copy.
    cipher->round_count = rounds;
    cipher->schedule_kind = QEL_AES_SCHEDULE_ENCRYPT;
    FillHardwareSchedule(cipher);
    return 1;
}

// Builds the encryption schedule, then applies InvMixColumns to rounds 1 to Nr-1 (words 4 to 4*Nr
// - 1); rounds 0 and Nr stay as they are. Each byte's column contribution is rotated into its row
// and XORed in, as in the T-tables.
int QEL_Aes_ExpandDecryptKey(const ZPR_UInt8* key, ZPR_Size key_size, QEL_AesBlockCipher* cipher) {
    if (QEL_Aes_ExpandEncryptKey(key, key_size, cipher) == 0) return 0;
    for (ZPR_UInt32 i = 4; i < 4 * cipher->round_count; ++i) {
        const ZPR_UInt32 w = cipher->round_keys[i];
        cipher->round_keys[i] = kInvMixColumns[B0(w)] ^ Rotr32(kInvMixColumns[B1(w)], 8) ^
                                Rotr32(kInvMixColumns[B2(w)], 16) ^ Rotr32(kInvMixColumns[B3(w)], 24);
    }
    // The hardware copy still holds the encryption keys, so it is refilled from the changed words.
    cipher->schedule_kind = QEL_AES_SCHEDULE_DECRYPT;
    FillHardwareSchedule(cipher);
    return 1;
}

// The implementation was fixed at creation; a schedule of the wrong kind gives 0 before anything
// is written to out.
int QEL_Aes_EncryptBlock(const QEL_AesBlockCipher* cipher, const ZPR_UInt8* in, ZPR_UInt8* out) {
    if (!qel_aes_detail::CanEncrypt(*cipher)) return 0;
    if (cipher->implementation == QEL_AES_IMPLEMENTATION_AESNI) {
        qel_aes_detail::HardwareEncryptBlock(*cipher, in, out);
    } else {
        qel_aes_detail::PortableEncryptBlock(*cipher, in, out);
    }
    return 1;
}

int QEL_Aes_DecryptBlock(const QEL_AesBlockCipher* cipher, const ZPR_UInt8* in, ZPR_UInt8* out) {
    if (!qel_aes_detail::CanDecrypt(*cipher)) return 0;
    if (cipher->implementation == QEL_AES_IMPLEMENTATION_AESNI) {
        qel_aes_detail::HardwareDecryptBlock(*cipher, in, out);
    } else {
        qel_aes_detail::PortableDecryptBlock(*cipher, in, out);
    }
    return 1;
}

// A function-local static, so CPUID runs once, on the first call, and later calls return the same
// answer.
bool QEL_Aes_HardwareAvailable() {
    static const bool available = DetectAesInstructions();
    return available;
}

// Only ciphers created after this call are affected; existing ones keep their implementation.
void QEL_Aes_SetPortableOnly(bool portable_only) { g_portable_only.store(portable_only); }

bool QEL_Aes_WideInstructionsAvailable() {
    static const bool available = DetectWideInstructions();
    return available;
}

void QEL_Aes_SetWideInstructionsAllowed(bool allowed) { g_wide_allowed.store(allowed); }

// Availability is detected once, but the allow switch is checked on every call and can change
// between calls.
bool qel_aes_detail::UseWideInstructions() {
    return QEL_Aes_WideInstructionsAvailable() && g_wide_allowed.load(std::memory_order_relaxed);
}

// The record starts zeroed, and the implementation comes from hardware availability and the
// portable-only switch. Only QEL_AES_DIRECTION_DECRYPT builds the decryption schedule; any other
// value builds the encryption one, and ProcessBlock also encrypts for it. The key size is always
// QEL_AES_KEY_SIZE, a size the expansion accepts.
ZPR_Result QEL_AesBlockCipher_Create(const ZPR_UInt8* key, ZPR_UInt32 direction, QEL_AesBlockCipher** cipher) {
    if (cipher == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *cipher = nullptr;
    if (key == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    auto* self = new (std::nothrow) QEL_AesBlockCipher{};
    if (self == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    self->direction = direction;
    self->implementation = (QEL_Aes_HardwareAvailable() && !g_portable_only.load())
                               ? QEL_AES_IMPLEMENTATION_AESNI
                               : QEL_AES_IMPLEMENTATION_PORTABLE;
    if (direction == QEL_AES_DIRECTION_DECRYPT) {
        QEL_Aes_ExpandDecryptKey(key, QEL_AES_KEY_SIZE, self);
    } else {
        QEL_Aes_ExpandEncryptKey(key, QEL_AES_KEY_SIZE, self);
    }
    *cipher = self;
    return ZPR_SUCCESS;
}

// Success only when the block operation gives 1; a schedule of the wrong kind gives ZPR_FAILURE.
ZPR_Result QEL_AesBlockCipher_ProcessBlock(const QEL_AesBlockCipher* cipher, const ZPR_UInt8* in, ZPR_UInt8* out) {
    if (cipher == nullptr || in == nullptr || out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const int done = cipher->direction == QEL_AES_DIRECTION_DECRYPT ? QEL_Aes_DecryptBlock(cipher, in, out)
                                                                    : QEL_Aes_EncryptBlock(cipher, in, out);
    return done == 1 ? ZPR_SUCCESS : ZPR_FAILURE;
}

// delete on null does nothing, so a null cipher may be passed.
void QEL_AesBlockCipher_Destroy(QEL_AesBlockCipher* cipher) { delete cipher; }

namespace qel_aes_detail {

void PortableEncryptBlock(const QEL_AesBlockCipher& enc, const ZPR_UInt8* in, ZPR_UInt8* out) {
    StoreState(out, EncryptState(enc.round_keys, enc.round_count, LoadState(in)));
}

void PortableDecryptBlock(const QEL_AesBlockCipher& dec, const ZPR_UInt8* in, ZPR_UInt8* out) {
    StoreState(out, DecryptState(dec.round_keys, dec.round_count, LoadState(in)));
}

// Each ciphertext block is E(P xor previous), starting from the IV. A trailing partial block is
// XORed with E(last ciphertext block), or E(IV) when size is under 16. For size 20 that gives one
// block C1, and out[16..19] = in[16..19] ^ E(C1)[0..3]. Each input block is read before out is
// stored, so in and out may be the same buffer.
void PortableCbcEncrypt(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const ZPR_UInt8* in, ZPR_Size size,
                        ZPR_UInt8* out) {
    State chain = LoadState(iv);
    const ZPR_Size blocks = size / QEL_AES_BLOCK_SIZE;
    for (ZPR_Size i = 0; i < blocks; ++i, in += QEL_AES_BLOCK_SIZE, out += QEL_AES_BLOCK_SIZE) {
        chain = EncryptState(enc.round_keys, enc.round_count, Xor(LoadState(in), chain));
        StoreState(out, chain);
    }
    const ZPR_Size residual = size % QEL_AES_BLOCK_SIZE;
    if (residual != 0) {
        ZPR_UInt8 key_stream[QEL_AES_BLOCK_SIZE];
        StoreState(key_stream, EncryptState(enc.round_keys, enc.round_count, chain));
        for (ZPR_Size j = 0; j < residual; ++j) out[j] = in[j] ^ key_stream[j];
    }
}

// Every message starts again from the same IV, so messages are encrypted independently; empty ones
// are skipped.
void PortableCbcEncryptMessages(const QEL_AesBlockCipher& enc, const ZPR_UInt8* iv, const QEL_AesCbcMessage* messages,
                                ZPR_Size count) {
    for (ZPR_Size i = 0; i < count; ++i) {
        if (messages[i].size != 0) PortableCbcEncrypt(enc, iv, messages[i].input, messages[i].size, messages[i].output);
    }
}

// Only whole blocks are written. last_ciphertext receives the last ciphertext block, or the IV
// when block_count is 0, for the caller to encrypt for a residual part.
void PortableCbcDecryptBlocks(const QEL_AesBlockCipher& dec, const ZPR_UInt8* iv, const ZPR_UInt8* in,
                              ZPR_Size block_count, ZPR_UInt8* out, ZPR_UInt8* last_ciphertext) {
    State chain = LoadState(iv);
    for (ZPR_Size i = 0; i < block_count; ++i, in += QEL_AES_BLOCK_SIZE, out += QEL_AES_BLOCK_SIZE) {
        const State ciphertext = LoadState(in);  // kept before `out` (maybe `in`) is written
        StoreState(out, Xor(DecryptState(dec.round_keys, dec.round_count, ciphertext), chain));
        chain = ciphertext;
    }
    StoreState(last_ciphertext, chain);
}

}  // namespace qel_aes_detail
