// HMAC: H((K ^ opad) || H((K ^ ipad) || message)), with keys longer than a block hashed first.

#include "QelHmac.h"

#include <array>
#include <memory>
#include <new>

#include "QelCryptoLog.h"

namespace {

// Lets DigestHolder free a digest through QEL_Digest_Destroy on every early return of
// QEL_Hmac_Create.
struct DigestDeleter {
    void operator()(QEL_Digest* d) const { QEL_Digest_Destroy(d); }
};
using DigestHolder = std::unique_ptr<QEL_Digest, DigestDeleter>;

// Sizes of the stack arrays used for the pads and the inner result. Create refuses any algorithm
// whose block or digest size exceeds them.
constexpr ZPR_Size kMaxBlockSize = 128;
constexpr ZPR_Size kMaxDigestSize = 64;

}  // namespace

// Creates two digests and feeds each its padded key now, so Update only has to pass message bytes
// to the inner one. With SHA-1's 64-byte block, a 10-byte key becomes the 10 key bytes XOR 0x36
// followed by 54 bytes of 0x36. A 100-byte key is first hashed down to 20 bytes.
ZPR_Result QEL_Hmac_Create(ZPR_UInt32 algorithm, const ZPR_UInt8* key, ZPR_Size key_size, QEL_Hmac** hmac) {
    if (hmac != nullptr) *hmac = nullptr;
    if (hmac == nullptr || key == nullptr || key_size == 0) {
        QEL_CryptoLog("qel.hmac", QEL_CRYPTO_LOG_LEVEL_WARNING, "invalid parameters");
        return ZPR_ERROR_INVALID_PARAMETERS;
    }

    // raw is reused for the second create. Each result goes into its holder at once, so the first
    // digest is already held by inner when the second create runs.
    QEL_Digest* raw = nullptr;
    ZPR_Result result = QEL_Digest_Create(algorithm, &raw);
    ZPR_CHECK_TEXT(result, "(result)");
    DigestHolder inner(raw);
    result = QEL_Digest_Create(algorithm, &raw);
    ZPR_CHECK_TEXT(result, "(result)");
    DigestHolder outer(raw);

    const ZPR_Size block_size = QEL_Digest_GetBlockSize(inner.get());
    const ZPR_Size digest_size = QEL_Digest_GetSize(inner.get());
    if (block_size > kMaxBlockSize || digest_size > kMaxDigestSize) return ZPR_ERROR_NOT_SUPPORTED;

    std::array<ZPR_UInt8, kMaxDigestSize> hashed_key{};
    if (key_size > block_size) {
        result = QEL_ComputeDigest(algorithm, key, key_size, hashed_key.data());
        ZPR_CHECK_TEXT(result, "(result)");
        key = hashed_key.data();
        key_size = digest_size;
    }

    std::array<ZPR_UInt8, kMaxBlockSize> pad{};
    for (ZPR_Size i = 0; i < block_size; ++i) pad[i] = static_cast<ZPR_UInt8>((i < key_size ? key[i] : 0) ^ 0x36);
    result = QEL_Digest_Update(inner.get(), pad.data(), block_size);
    ZPR_CHECK_TEXT(result, "(result)");
    for (ZPR_Size i = 0; i < block_size; ++i) pad[i] = static_cast<ZPR_UInt8>((i < key_size ? key[i] : 0) ^ 0x5C);
    result = QEL_Digest_Update(outer.get(), pad.data(), block_size);
    ZPR_CHECK_TEXT(result, "(result)");

    // The holders let go only after this allocation succeeds, so running out of memory here still
    // frees both digests.
    auto* self = new (std::nothrow) QEL_Hmac{};
    if (self == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    self->inner_digest = inner.release();
    self->outer_digest = outer.release();
    *hmac = self;
    return ZPR_SUCCESS;
}

// Message bytes reach only the inner digest; the outer one waits for Final.
ZPR_Result QEL_Hmac_Update(QEL_Hmac* hmac, const ZPR_UInt8* data, ZPR_Size size) {
    if (hmac == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    return QEL_Digest_Update(hmac->inner_digest, data, size);
}

// Finishes the inner digest and feeds its digest-size output (20 bytes for SHA-1) to the outer
// digest, which already holds the outer pad. It then finishes the outer digest into out.
ZPR_Result QEL_Hmac_Final(QEL_Hmac* hmac, ZPR_UInt8* out) {
    if (hmac == nullptr || out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    std::array<ZPR_UInt8, kMaxDigestSize> inner_value{};
    ZPR_Result result = QEL_Digest_Final(hmac->inner_digest, inner_value.data());
    ZPR_CHECK_TEXT(result, "(result)");
    result = QEL_Digest_Update(hmac->outer_digest, inner_value.data(), QEL_Digest_GetSize(hmac->inner_digest));
    ZPR_CHECK_TEXT(result, "(result)");
    return QEL_Digest_Final(hmac->outer_digest, out);
}

// Accepts null. Frees both digests before the record itself.
void QEL_Hmac_Destroy(QEL_Hmac* hmac) {
    if (hmac == nullptr) return;
    QEL_Digest_Destroy(hmac->inner_digest);
    QEL_Digest_Destroy(hmac->outer_digest);
    delete hmac;
}

// The unique_ptr with QEL_Hmac_Destroy frees the object on every exit once Create has succeeded.
ZPR_Result QEL_ComputeHmac(ZPR_UInt32 algorithm, const ZPR_UInt8* key, ZPR_Size key_size, const ZPR_UInt8* data,
                           ZPR_Size size, ZPR_UInt8* out) {
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_Hmac* raw = nullptr;
    ZPR_Result result = QEL_Hmac_Create(algorithm, key, key_size, &raw);
    ZPR_CHECK_TEXT(result, "(result)");
    std::unique_ptr<QEL_Hmac, void (*)(QEL_Hmac*)> hmac(raw, QEL_Hmac_Destroy);
    result = QEL_Hmac_Update(hmac.get(), data, size);
    ZPR_CHECK_TEXT(result, "(result)");
    result = QEL_Hmac_Final(hmac.get(), out);
    ZPR_CHECK_TEXT(result, "(result)");
    return ZPR_SUCCESS;
}
