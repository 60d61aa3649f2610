/*
 * Implements the encrypt side of a protected stream's keys. Create derives a KEK and a MAC key
 * from the DRM key, then derives or draws current and next traffic keys and IVs. It wraps both
 * keys under the KEK into a KSM that it serializes into the caller's section, and sets up an
 * AES-CBC encrypter on the current key for packet payloads. RotateKeys and ResetDrm stage
 * everything that can fail in temporaries, then commit to the section, and roll the section back
 * if re-serializing fails. Only after success do they replace the cipher or the stored keys. Local
 * secrets sit in Secret buffers or wiping holders, so they are cleared on every return path.
 */
#include "QelKeyStreamEncrypter.h"

#include <cstring>
#include <memory>
#include <new>

#include "QelCryptoInterface.h"
#include "QelDigest.h"
#include "QelHmac.h"
#include "QelMarlinCaDescriptor.h"
#include "QelRandom.h"
#include "QelStreamFilter.h"
#include "ZprByteOrder.h"

namespace {

// Zero IV for WrapKey, sized to one key so it matches the single 16-byte block being wrapped.
constexpr ZPR_UInt8 kZeroIv[QEL_BBTS_KEY_SIZE] = {};
// Label length without the terminating zero, because the MAC-key HMAC message is the label bytes
// alone; the assert pins it at 20.
constexpr ZPR_Size kMacKeyLabelSize = sizeof(QEL_BBTS_MAC_KEY_LABEL) - 1;
static_assert(kMacKeyLabelSize == 20);

// Wipes a fixed-size secret when it goes out of scope.
template <ZPR_Size N>
struct Secret {
    // Zero-initialized, so a wipe of an unused or partly filled buffer clears nothing stale;
    // copying is deleted, so each secret lives in exactly one buffer, which the destructor wipes.
    ZPR_UInt8 bytes[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { QEL_WipeKeyMaterial(bytes, N); }
};

// Wipes the block cipher's state before destroying the encrypter; a null cipher is accepted, so
// Destroy and CipherHolder can run this on encrypters whose cipher was never created.
void DestroyCipher(QEL_AesCbcEncrypter* cipher) {
    if (cipher == nullptr) return;
    if (cipher->block_cipher != nullptr) QEL_WipeKeyMaterial(cipher->block_cipher, sizeof(QEL_AesBlockCipher));
    QEL_AesCbcEncrypter_Destroy(cipher);
}

struct CipherDeleter {
    void operator()(QEL_AesCbcEncrypter* cipher) const { DestroyCipher(cipher); }
};
using CipherHolder = std::unique_ptr<QEL_AesCbcEncrypter, CipherDeleter>;

// Deleter for KSMs built or retired here: wipes the MAC key the KSM holds, for the size it
// records, before destroying it.
struct KsmDeleter {
    void operator()(QEL_Mpeg2TsCryptKSM* ksm) const {
        if (ksm == nullptr) return;
        if (ksm->base.mac_key != nullptr) QEL_WipeKeyMaterial(ksm->base.mac_key, ksm->base.mac_key_size);
        QEL_Mpeg2TsCryptKSM_Destroy(ksm);
    }
};
using KsmHolder = std::unique_ptr<QEL_Mpeg2TsCryptKSM, KsmDeleter>;

// KEK is the first QEL_BBTS_KEY_SIZE bytes of the 20-byte SHA-1 digest of the DRM key; the digest
// buffer, including its 4 unused bytes, is wiped on return even when hashing fails.
ZPR_Result DeriveKek(const ZPR_UInt8* drm_key, ZPR_UInt8* kek) {
    Secret<QEL_SHA1_DIGEST_SIZE> digest;
    ZPR_CHECK(QEL_ComputeDigest(QEL_DIGEST_SHA1, drm_key, QEL_BBTS_KEY_SIZE, digest.bytes));
    std::memcpy(kek, digest.bytes, QEL_BBTS_KEY_SIZE);
    return ZPR_SUCCESS;
}

// MAC key is HMAC-SHA1 keyed with the DRM key over the label bytes; the full 20-byte output is
// kept, matching QEL_BBTS_MAC_KEY_SIZE.
ZPR_Result DeriveMacKey(const ZPR_UInt8* drm_key, ZPR_UInt8* mac_key) {
    return QEL_ComputeHmac(QEL_DIGEST_SHA1, drm_key, QEL_BBTS_KEY_SIZE,
                           reinterpret_cast<const ZPR_UInt8*>(QEL_BBTS_MAC_KEY_LABEL), kMacKeyLabelSize, mac_key);
}

// A 16-byte traffic key is one AES block: with the zero IV its wrapping is AES-128 under the KEK.
ZPR_Result WrapKey(const ZPR_UInt8* kek, const ZPR_UInt8* key, ZPR_UInt8* wrapped) {
    return QEL_AesCbcEncrypt(kek, kZeroIv, key, QEL_BBTS_KEY_SIZE, wrapped);
}

// Any id other than the even one maps to even, so two calls return to the start: EVEN gives ODD,
// and ODD gives EVEN.
ZPR_UInt8 ToggledKsmTableId(ZPR_UInt8 table_id) {
    return table_id == QEL_TABLE_ID_KSM_EVEN ? QEL_TABLE_ID_KSM_ODD : QEL_TABLE_ID_KSM_EVEN;
}

// Checks the four buffers that RotateKeys and ResetDrm copy from and into, so those calls return
// an invalid-state result rather than dereference a KSM lacking them.
bool KsmLooksUsable(const QEL_Mpeg2TsCryptKSM* ksm) {
    return ksm != nullptr && ksm->base.enc_key_material != nullptr && ksm->base.next_enc_key_material != nullptr &&
           ksm->iv != nullptr && ksm->next_iv != nullptr;
}

// The criteria the KSM holds now, in their wire layout (empty when it holds none).
ZPR_Result CopyAccessCriteria(const QEL_Mpeg2TsCryptKSM* ksm, std::unique_ptr<ZPR_UInt8[]>* bytes, ZPR_Size* size) {
    *size = 0;
    // With no flag or no parsed criteria there is nothing to keep; size stays 0 and bytes stays
    // empty.
    if ((ksm->base.flags & QEL_KSM_FLAG_ACCESS_CRITERIA) == 0 || ksm->base.access_criteria == nullptr) {
        return ZPR_SUCCESS;
    }
    ZPR_Size needed = 0;
    // First pass, with a null buffer, only asks for the size; a not-enough-space or
    // invalid-parameters result is accepted as the answer to that probe, and any other failure is
    // passed on.
    const ZPR_Result probe = QEL_KSM_AccessCriteria_Serialize(ksm->base.access_criteria, nullptr, &needed);
    if (probe != ZPR_SUCCESS && probe != ZPR_ERROR_NOT_ENOUGH_SPACE && probe != ZPR_ERROR_INVALID_PARAMETERS) {
        return probe;
    }
    // Zero needed bytes means no allocation and an empty result, the same as having no criteria.
    if (needed == 0) return ZPR_SUCCESS;
    bytes->reset(new (std::nothrow) ZPR_UInt8[needed]);
    if (!*bytes) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Size room = needed;
    // Second pass writes into the exact-size buffer; size takes the count this call reports back
    // in room.
    ZPR_CHECK(QEL_KSM_AccessCriteria_Serialize(ksm->base.access_criteria, bytes->get(), &room));
    *size = room;
    return ZPR_SUCCESS;
}

}  // namespace

ZPR_Result QEL_BbtsDeriveKey(ZPR_Size seed_length, ZPR_UInt8* out, const char* label, const ZPR_UInt8* seed,
                             ZPR_UInt32 counter) {
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Without a seed the label is not even checked: the result is 16 random bytes, so keys at
    // different counters are unrelated.
    if (seed == nullptr || seed_length == 0) return QEL_GetRandomBytes(out, QEL_BBTS_KEY_SIZE);
    if (label == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;

    // The message label || counter is built in a 64-byte stack buffer, so labels of up to 60 bytes
    // fit. Example: the 11-byte traffic-key label with counter 5 gives a 15-byte message ending 00
    // 00 00 05, and the first 16 of the 20 HMAC bytes become the key.
    const ZPR_Size label_size = static_cast<ZPR_Size>(std::strlen(label));
    ZPR_UInt8 message[64];
    if (label_size > sizeof(message) - 4) return ZPR_ERROR_INVALID_PARAMETERS;
    std::memcpy(message, label, label_size);
    ZPR_BytesFromInt32Be(message + label_size, counter);

    Secret<QEL_SHA1_DIGEST_SIZE> mac;
    ZPR_CHECK(QEL_ComputeHmac(QEL_DIGEST_SHA1, seed, seed_length, message, label_size + 4, mac.bytes));
    std::memcpy(out, mac.bytes, QEL_BBTS_KEY_SIZE);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsKeyStreamEncrypter_Create(ZPR_Int32 protection, const ZPR_UInt8* drm_key,
                                             const ZPR_UInt8* cid_extension, ZPR_Int32 is_service,
                                             ZPR_UInt32 crypto_period, const ZPR_UInt8* seed, ZPR_Size seed_length,
                                             ZPR_UInt32 first_period_index, const ZPR_UInt8* fixed_iv,
                                             ZPR_Int32 single_key_layer, QEL_KsmTable* ksm_section,
                                             const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size,
                                             QEL_BbtsKeyStreamEncrypter** encrypter) {
    // The output is nulled before any check, so the caller sees null on every failure.
    if (encrypter != nullptr) *encrypter = nullptr;
    if (is_service != 0 && single_key_layer != 0) return ZPR_ERROR_INVALID_PARAMETERS;
    if (protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) return ZPR_ERROR_NOT_IMPLEMENTED;
    if (drm_key == nullptr || cid_extension == nullptr || ksm_section == nullptr || encrypter == nullptr) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }

    QEL_PsiSection_Clear(&ksm_section->base);
    ZPR_CHECK(QEL_KsmTable_Init(ksm_section));
    // The parity of the starting period picks the table id: first_period_index 7 gives EVEN | 1,
    // and index 4 gives EVEN.
    ksm_section->base.header.table_id = static_cast<ZPR_UInt8>(QEL_TABLE_ID_KSM_EVEN | (first_period_index & 1));

    struct Deleter {
        void operator()(QEL_BbtsKeyStreamEncrypter* e) const { QEL_BbtsKeyStreamEncrypter_Destroy(e); }
    };
    // From here on self is owned by a holder whose deleter is Destroy, so every ZPR_CHECK failure
    // frees the partly built encrypter and wipes it.
    std::unique_ptr<QEL_BbtsKeyStreamEncrypter, Deleter> self(new (std::nothrow) QEL_BbtsKeyStreamEncrypter{});
    if (!self) return ZPR_ERROR_OUT_OF_MEMORY;
    std::memcpy(self->drm_key, drm_key, QEL_BBTS_KEY_SIZE);
    ZPR_CHECK(DeriveKek(self->drm_key, self->kek));
    self->ksm_section = ksm_section;
    self->protection = QEL_TRAFFIC_PROTECTION_BBTS_2_0;
    self->single_key_layer = single_key_layer;
    self->crypto_period = crypto_period;

    ZPR_UInt8 iv[QEL_BBTS_KEY_SIZE] = {};
    ZPR_UInt8 next_iv[QEL_BBTS_KEY_SIZE] = {};
    // The zeroed fixed_iv marks the IV as constant, while iv and next_iv stay all zero.
    if (single_key_layer != 0) {
        // One key for the whole stream: the DRM key itself, with zero IVs.
        std::memcpy(self->current_traffic_key, self->drm_key, QEL_BBTS_KEY_SIZE);
        std::memcpy(self->next_traffic_key, self->drm_key, QEL_BBTS_KEY_SIZE);
        self->fixed_iv = new (std::nothrow) ZPR_UInt8[QEL_BBTS_KEY_SIZE]();
        if (self->fixed_iv == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    } else {
        // The seed is copied only when both pointer and length are set; otherwise seed_length
        // stays 0 and every QEL_BbtsDeriveKey call, here and in RotateKeys, returns random bytes.
        if (seed != nullptr && seed_length != 0) {
            self->seed = new (std::nothrow) ZPR_UInt8[seed_length];
            if (self->seed == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
            std::memcpy(self->seed, seed, seed_length);
            self->seed_length = seed_length;
        }
        self->period_index = first_period_index;
        const ZPR_UInt32 i = first_period_index;
        // Current key at index i and next key at i+1, so the first KSM already announces the
        // following period's key.
        ZPR_CHECK(QEL_BbtsDeriveKey(self->seed_length, self->current_traffic_key, QEL_BBTS_TRAFFIC_KEY_LABEL,
                                    self->seed, i));
        ZPR_CHECK(QEL_BbtsDeriveKey(self->seed_length, self->next_traffic_key, QEL_BBTS_TRAFFIC_KEY_LABEL,
                                    self->seed, i + 1));
        // A fixed IV serves both periods here, and RotateKeys reuses it for every later next IV.
        if (fixed_iv != nullptr) {
            self->fixed_iv = new (std::nothrow) ZPR_UInt8[QEL_BBTS_KEY_SIZE];
            if (self->fixed_iv == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
            std::memcpy(self->fixed_iv, fixed_iv, QEL_BBTS_KEY_SIZE);
            std::memcpy(iv, fixed_iv, QEL_BBTS_KEY_SIZE);
            std::memcpy(next_iv, fixed_iv, QEL_BBTS_KEY_SIZE);
        } else {
            ZPR_CHECK(QEL_BbtsDeriveKey(self->seed_length, iv, QEL_BBTS_IV_LABEL, self->seed, i));
            ZPR_CHECK(QEL_BbtsDeriveKey(self->seed_length, next_iv, QEL_BBTS_IV_LABEL, self->seed, i + 1));
        }
    }

    Secret<QEL_BBTS_MAC_KEY_SIZE> mac_key;
    ZPR_CHECK(DeriveMacKey(self->drm_key, mac_key.bytes));
    // The cipher starts on the current key with the current period's IV; only RotateKeys replaces
    // it.
    ZPR_CHECK(QEL_AesCbcEncrypter_Create(self->current_traffic_key, iv, &self->cipher));

    ZPR_UInt8 key_material[QEL_BBTS_KEY_SIZE];
    ZPR_UInt8 next_key_material[QEL_BBTS_KEY_SIZE];
    // Both traffic keys go into the KSM only in wrapped form, under the KEK.
    ZPR_CHECK(WrapKey(self->kek, self->current_traffic_key, key_material));
    ZPR_CHECK(WrapKey(self->kek, self->next_traffic_key, next_key_material));

    // Only one of programme and service is constructed; the other is passed as null to the KSM
    // create call.
    QEL_KSM_Programme programme;
    QEL_KSM_Service service;
    if (is_service != 0) {
        ZPR_CHECK(QEL_KSM_Service_Construct(&service, cid_extension));
    } else {
        ZPR_CHECK(QEL_KSM_Programme_Construct(&programme, nullptr, cid_extension));
    }
    // The KSM is created directly in the section; mac_key is wiped when it leaves scope, on every
    // path.
    ZPR_CHECK(QEL_Mpeg2TsCryptKSM_Create(QEL_KSM_CONTENT_KEY_INDEX_BBTS, static_cast<ZPR_Int32>(crypto_period), 0,
                                         key_material, next_key_material, iv, next_iv,
                                         is_service != 0 ? nullptr : &programme, is_service != 0 ? &service : nullptr,
                                         mac_key.bytes, QEL_BBTS_MAC_KEY_SIZE, access_criteria, access_criteria_size,
                                         &ksm_section->ksm));
    // Serializing last means *encrypter is set only once the section holds a complete, serialized
    // KSM.
    ZPR_CHECK(QEL_PsiSection_Serialize(&ksm_section->base));

    *encrypter = self.release();
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsKeyStreamEncrypter_EncryptPacket(QEL_BbtsKeyStreamEncrypter* encrypter, QEL_Mpeg2TsPacket* packet) {
    // An empty payload returns before encrypting, so its scrambling control is not set either.
    if (packet->payload_size == 0) return ZPR_SUCCESS;
    ZPR_CHECK(QEL_AesCbcEncrypter_Encrypt(encrypter->cipher, packet->payload, packet->payload_size, packet->payload));
    // Set only after a successful encryption, so a failure leaves the control as it was.
    packet->transport_scrambling_control = QEL_BbtsKeyStreamEncrypter_GetScramblingControl(encrypter);
    return ZPR_SUCCESS;
}

ZPR_UInt32 QEL_BbtsKeyStreamEncrypter_GetScramblingControl(const QEL_BbtsKeyStreamEncrypter* encrypter) {
    // Parity is read from the section's current KSM rather than stored here, so after RotateKeys
    // toggles it the result flips, for example from 2 to 3.
    const bool odd = (encrypter->ksm_section->ksm->protection & QEL_KSM_PROTECTION_ODD) != 0;
    return odd ? 3 : 2;
}

ZPR_Result QEL_BbtsKeyStreamEncrypter_EncryptPayloads(const QEL_BbtsKeyStreamEncrypter* encrypter,
                                                      const QEL_AesCbcMessage* payloads, ZPR_Size count) {
    // A count of 0 succeeds before the null check, so a null encrypter with no payloads is not an
    // error.
    if (count == 0) return ZPR_SUCCESS;
    if (encrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    return QEL_AesCbcEncrypter_EncryptMessages(encrypter->cipher, payloads, count);
}

QEL_BbtsKeyStreamEncrypter* QEL_BbtsKeyStreamEncrypter_NextCryptoPeriod(QEL_BbtsKeyStreamEncrypter* encrypter) {
    // Only the index moves; keys, cipher and KSM stay untouched. RotateKeys derives at
    // period_index + 1, so after Create at index i (next key at i+1) the index must reach i+1
    // before RotateKeys for the new next key to come from i+2.
    if (encrypter != nullptr) ++encrypter->period_index;
    return encrypter;
}

ZPR_Result QEL_BbtsKeyStreamEncrypter_RotateKeys(QEL_BbtsKeyStreamEncrypter* encrypter) {
    if (encrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // A single key layer keeps one key throughout, so this succeeds with no change.
    if (encrypter->single_key_layer != 0) return ZPR_SUCCESS;
    QEL_KsmTable* section = encrypter->ksm_section;
    QEL_Mpeg2TsCryptKSM* ksm = section->ksm;
    if (!KsmLooksUsable(ksm)) return ZPR_ERROR_INVALID_STATE;

    // Everything that can fail comes first, into temporaries.
    const ZPR_UInt32 next_index = encrypter->period_index + 1;
    // Example: with period_index 8, the new next key and IV are derived at counter 9; new_next_key
    // wipes itself on every return.
    Secret<QEL_BBTS_KEY_SIZE> new_next_key;
    ZPR_CHECK(QEL_BbtsDeriveKey(encrypter->seed_length, new_next_key.bytes, QEL_BBTS_TRAFFIC_KEY_LABEL,
                                encrypter->seed, next_index));
    ZPR_UInt8 new_next_iv[QEL_BBTS_KEY_SIZE];
    if (encrypter->fixed_iv != nullptr) {
        std::memcpy(new_next_iv, encrypter->fixed_iv, QEL_BBTS_KEY_SIZE);
    } else {
        ZPR_CHECK(QEL_BbtsDeriveKey(encrypter->seed_length, new_next_iv, QEL_BBTS_IV_LABEL, encrypter->seed,
                                    next_index));
    }
    ZPR_UInt8 new_next_material[QEL_BBTS_KEY_SIZE];
    ZPR_CHECK(WrapKey(encrypter->kek, new_next_key.bytes, new_next_material));
    QEL_AesCbcEncrypter* raw_cipher = nullptr;
    // The new cipher runs on the key and IV the KSM announced as next, which become current on
    // commit; CipherHolder destroys it if any later step fails.
    ZPR_CHECK(QEL_AesCbcEncrypter_Create(encrypter->next_traffic_key, ksm->next_iv, &raw_cipher));
    CipherHolder new_cipher(raw_cipher);

    // Keep what the commit overwrites, to put it back if the KSM cannot be serialized.
    const ZPR_UInt8 old_table_id = section->base.header.table_id;
    const ZPR_UInt8 old_protection = ksm->protection;
    ZPR_UInt8 old_material[QEL_BBTS_KEY_SIZE], old_next_material[QEL_BBTS_KEY_SIZE];
    ZPR_UInt8 old_iv[QEL_BBTS_KEY_SIZE], old_next_iv[QEL_BBTS_KEY_SIZE];
    std::memcpy(old_material, ksm->base.enc_key_material, QEL_BBTS_KEY_SIZE);
    std::memcpy(old_next_material, ksm->base.next_enc_key_material, QEL_BBTS_KEY_SIZE);
    std::memcpy(old_iv, ksm->iv, QEL_BBTS_KEY_SIZE);
    std::memcpy(old_next_iv, ksm->next_iv, QEL_BBTS_KEY_SIZE);

    // Commit: the table id flips, the old next material and IV move to current (taken from the
    // saved copies), and the new next values take their place.
    section->base.header.table_id = ToggledKsmTableId(old_table_id);
    std::memcpy(ksm->base.enc_key_material, old_next_material, QEL_BBTS_KEY_SIZE);
    std::memcpy(ksm->iv, old_next_iv, QEL_BBTS_KEY_SIZE);
    std::memcpy(ksm->next_iv, new_next_iv, QEL_BBTS_KEY_SIZE);
    std::memcpy(ksm->base.next_enc_key_material, new_next_material, QEL_BBTS_KEY_SIZE);
    // ToggleOddEven changes ksm->protection, which GetScramblingControl reads; old_protection is
    // what undoes it.
    QEL_Mpeg2TsCryptKSM_ToggleOddEven(ksm);

    const ZPR_Result result = QEL_PsiSection_Serialize(&section->base);
    // Every field changed above is restored from the saved copies; the encrypter's keys and cipher
    // are still untouched, and new_cipher is destroyed by its holder.
    if (result != ZPR_SUCCESS) {
        section->base.header.table_id = old_table_id;
        ksm->protection = old_protection;
        std::memcpy(ksm->base.enc_key_material, old_material, QEL_BBTS_KEY_SIZE);
        std::memcpy(ksm->base.next_enc_key_material, old_next_material, QEL_BBTS_KEY_SIZE);
        std::memcpy(ksm->iv, old_iv, QEL_BBTS_KEY_SIZE);
        std::memcpy(ksm->next_iv, old_next_iv, QEL_BBTS_KEY_SIZE);
        return result;
    }

    // Runs only after the section serialized: the old cipher is wiped and destroyed and the key
    // pair shifts, so cipher, keys and KSM agree again.
    DestroyCipher(encrypter->cipher);
    encrypter->cipher = new_cipher.release();
    std::memcpy(encrypter->current_traffic_key, encrypter->next_traffic_key, QEL_BBTS_KEY_SIZE);
    std::memcpy(encrypter->next_traffic_key, new_next_key.bytes, QEL_BBTS_KEY_SIZE);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsKeyStreamEncrypter_ResetDrm(QEL_BbtsKeyStreamEncrypter* encrypter, const ZPR_UInt8* drm_key,
                                               const ZPR_UInt8* cid_extension, ZPR_Int32 is_service,
                                               const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size) {
    if (encrypter == nullptr || drm_key == nullptr || cid_extension == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // A single key layer has no wrapped traffic keys to re-key, so the call is refused.
    if (encrypter->single_key_layer != 0) return ZPR_ERROR_INVALID_STATE;
    QEL_KsmTable* section = encrypter->ksm_section;
    QEL_Mpeg2TsCryptKSM* old_ksm = section->ksm;
    if (!KsmLooksUsable(old_ksm)) return ZPR_ERROR_INVALID_STATE;

    // The new KSM is built whole beside the old one and only swapped in once it serializes, so a
    // failed reset leaves keys, criteria, record and table_id as they were.
    Secret<QEL_BBTS_KEY_SIZE> new_drm_key;
    std::memcpy(new_drm_key.bytes, drm_key, QEL_BBTS_KEY_SIZE);
    Secret<QEL_BBTS_KEY_SIZE> new_kek;
    ZPR_CHECK(DeriveKek(new_drm_key.bytes, new_kek.bytes));
    Secret<QEL_BBTS_MAC_KEY_SIZE> new_mac_key;
    ZPR_CHECK(DeriveMacKey(new_drm_key.bytes, new_mac_key.bytes));
    ZPR_UInt8 key_material[QEL_BBTS_KEY_SIZE];
    ZPR_UInt8 next_key_material[QEL_BBTS_KEY_SIZE];
    // The traffic keys stay as they are; only their wrapping changes, now under the new KEK.
    ZPR_CHECK(WrapKey(new_kek.bytes, encrypter->current_traffic_key, key_material));
    ZPR_CHECK(WrapKey(new_kek.bytes, encrypter->next_traffic_key, next_key_material));

    std::unique_ptr<ZPR_UInt8[]> kept_criteria;
    const ZPR_UInt8* criteria = nullptr;
    ZPR_Size criteria_size = 0;
    // Non-empty bytes replace the criteria. Null with QEL_ACCESS_CRITERIA_REMOVE leaves criteria
    // null with size 0. Any other pair, such as bytes with size 0, copies the old KSM's criteria.
    if (access_criteria != nullptr && access_criteria_size != 0) {
        criteria = access_criteria;
        criteria_size = access_criteria_size;
    } else if (!(access_criteria == nullptr && access_criteria_size == QEL_ACCESS_CRITERIA_REMOVE)) {
        ZPR_CHECK(CopyAccessCriteria(old_ksm, &kept_criteria, &criteria_size));
        criteria = criteria_size != 0 ? kept_criteria.get() : nullptr;
    }

    // The KSM carries the addressing record of the new content id's kind, so that receivers build
    // the new content id from it.
    QEL_KSM_Programme programme;
    QEL_KSM_Service service;
    if (is_service != 0) {
        ZPR_CHECK(QEL_KSM_Service_Construct(&service, cid_extension));
    } else {
        ZPR_CHECK(QEL_KSM_Programme_Construct(&programme, nullptr, cid_extension));
    }
    // The old parity flag and the old current and next IVs carry over, so the rebuilt KSM differs
    // only in wrapping, MAC key, record and criteria.
    const ZPR_Int32 odd = (old_ksm->protection & QEL_KSM_PROTECTION_ODD) != 0 ? 1 : 0;
    QEL_Mpeg2TsCryptKSM* raw_ksm = nullptr;
    ZPR_CHECK(QEL_Mpeg2TsCryptKSM_Create(QEL_KSM_CONTENT_KEY_INDEX_BBTS,
                                         static_cast<ZPR_Int32>(encrypter->crypto_period), odd, key_material,
                                         next_key_material, old_ksm->iv, old_ksm->next_iv,
                                         is_service != 0 ? nullptr : &programme, is_service != 0 ? &service : nullptr,
                                         new_mac_key.bytes, QEL_BBTS_MAC_KEY_SIZE, criteria, criteria_size, &raw_ksm));
    // KsmHolder destroys the new KSM, wiping its MAC key, on any failure below.
    KsmHolder new_ksm(raw_ksm);

    const ZPR_UInt8 old_table_id = section->base.header.table_id;
    // The new KSM sits in the section only for serialization; on failure both ksm and table_id are
    // restored and the old KSM stays in use.
    section->ksm = new_ksm.get();
    section->base.header.table_id = ToggledKsmTableId(old_table_id);
    const ZPR_Result result = QEL_PsiSection_Serialize(&section->base);
    if (result != ZPR_SUCCESS) {
        section->ksm = old_ksm;
        section->base.header.table_id = old_table_id;
        return result;
    }
    // Ownership changes hands: the section keeps the new KSM, and retired destroys the old one on
    // return, wiping its MAC key.
    new_ksm.release();
    KsmHolder retired(old_ksm);

    // The encrypter's DRM key and KEK change last, once nothing can fail; period index, cipher and
    // traffic keys are kept.
    std::memcpy(encrypter->drm_key, new_drm_key.bytes, QEL_BBTS_KEY_SIZE);
    std::memcpy(encrypter->kek, new_kek.bytes, QEL_BBTS_KEY_SIZE);
    return ZPR_SUCCESS;
}

void QEL_BbtsKeyStreamEncrypter_Destroy(QEL_BbtsKeyStreamEncrypter* encrypter) {
    if (encrypter == nullptr) return;
    // Owned buffers are freed first, with the seed wiped before deletion. Then the whole struct,
    // pointers included, is wiped before delete; the KSM section is not touched.
    DestroyCipher(encrypter->cipher);
    if (encrypter->seed != nullptr) {
        QEL_WipeKeyMaterial(encrypter->seed, encrypter->seed_length);
        delete[] encrypter->seed;
    }
    delete[] encrypter->fixed_iv;
    QEL_WipeKeyMaterial(encrypter, sizeof(*encrypter));
    delete encrypter;
}
