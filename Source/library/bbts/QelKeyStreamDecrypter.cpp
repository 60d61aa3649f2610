/*
 * Verifies the KSMs of one protected stream, unwraps their traffic keys and decrypts scrambled
 * payloads with them. The processor checks a KSM's MAC with a key derived from the DRM key for its
 * content id, unwraps the keys into a staged copy, and reports what changed to an event function;
 * only if that function accepts are the staged values committed. The decrypter registers itself as
 * that function, so each accepted KSM offers its keys into eight cipher places. Each scrambled
 * payload first runs through EnterParity, which may switch the key in force for its parity, and is
 * then decrypted with that key's cipher. On destruction the offered ciphers go first, then the
 * processor, then any owned interface.
 */
#include "QelKeyStreamDecrypter.h"

#include <cstring>
#include <new>
#include <span>

#include "QelContentId.h"
#include "QelDigest.h"
#include "QelHmac.h"
#include "QelKeyStreamEncrypter.h"
#include "QelMarlinCaDescriptor.h"

namespace {

// Owns one key handle of an interface and frees it through that interface.
class KeyHolder {
public:
    // Keeps a reference to the interface, not a copy, so the interface must outlive the holder.
    explicit KeyHolder(const QEL_CryptoInterface& crypto) : crypto_(crypto) {}
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    ~KeyHolder() { Reset(); }

    // Frees any held key before handing out its address, so an interface call that writes a new
    // handle there never loses an old one; a handle left by a failing call is freed by the
    // destructor.
    QEL_CryptoKey** out() {
        Reset();
        return &key_;
    }
    QEL_CryptoKey* get() const { return key_; }
    // Hands ownership to the caller and leaves the holder empty, so its destructor frees nothing.
    QEL_CryptoKey* release() {
        QEL_CryptoKey* key = key_;
        key_ = nullptr;
        return key;
    }
    // The handle is dropped even when the interface has no FreeKey function.
    void Reset() {
        if (key_ != nullptr && crypto_.FreeKey != nullptr) crypto_.FreeKey(crypto_.user_data, key_);
        key_ = nullptr;
    }

private:
    const QEL_CryptoInterface& crypto_;
    QEL_CryptoKey* key_ = nullptr;
};

// Does for a raw handle field what KeyHolder::Reset does; nulling the reference makes a second
// call on the same field do nothing.
void FreeKey(const QEL_CryptoInterface& crypto, QEL_CryptoKey*& key) {
    if (key != nullptr && crypto.FreeKey != nullptr) crypto.FreeKey(crypto.user_data, key);
    key = nullptr;
}

// Wipes the serialized block over its full size before deleting it; a null pointer is allowed and
// the pointer always ends null.
void FreeAccessCriteria(ZPR_UInt8*& bytes, ZPR_Size size) {
    if (bytes != nullptr) QEL_WipeKeyMaterial(bytes, size);
    delete[] bytes;
    bytes = nullptr;
}

// Everything a KSM would change, held apart until the KSM has been accepted.
struct StagedKsm {
    // The two holders free any unwrapped key that Commit did not take over.
    explicit StagedKsm(const QEL_CryptoInterface& crypto) : current_key(crypto), next_key(crypto) {}
    // Frees the staged access criteria unless Commit moved them to the processor, which nulls the
    // pointer.
    ~StagedKsm() { FreeAccessCriteria(access_criteria, access_criteria_size); }

    // Bits of the fields this KSM carries.
    ZPR_UInt32 present = 0;
    // Bits of the fields that differ from the processor's state or appeared or vanished since the
    // last accepted KSM.
    ZPR_UInt32 change = 0;
    KeyHolder current_key;
    KeyHolder next_key;
    ZPR_UInt8 current_iv[QEL_BBTS_TRAFFIC_IV_SIZE] = {};
    ZPR_UInt8 next_iv[QEL_BBTS_TRAFFIC_IV_SIZE] = {};
    ZPR_UInt8 key_lifetime = 0;
    ZPR_UInt64 timestamp = 0;
    ZPR_UInt8 permissions = 0;
    ZPR_UInt8* access_criteria = nullptr;
    ZPR_Size access_criteria_size = 0;
    ZPR_UInt32 access_criteria_count = 0;
};

// A null handle or a failing comparison counts as unequal, so a missing previous key is reported
// as a change and the staged key is taken by Commit.
bool KeysEqual(const QEL_CryptoInterface& crypto, const QEL_CryptoKey* a, const QEL_CryptoKey* b) {
    if (a == nullptr || b == nullptr) return false;
    ZPR_Int32 equal = 0;
    if (crypto.CompareKeys(crypto.user_data, a, b, &equal) != ZPR_SUCCESS) return false;
    return equal != 0;
}

// Finds the DRM key and MAC key for the content id this KSM belongs to. A failed lookup keeps the
// previous keys: the lookup is tried again with the next KSM.
ZPR_Result ObtainDrmKey(QEL_BbtsKsmProcessor* p, const QEL_Mpeg2TsCryptKSM* ksm) {
    ZPR_String content_id = nullptr;
    // The content id is built from the middle string and the KSM; a failed build is the only
    // failure here that refuses the KSM.
    ZPR_Result result = QEL_MarlinContentId_Build(ZPR_String_GetText(&p->content_id_middle), ksm, &content_id);
    if (result != ZPR_SUCCESS) {
        ZPR_String_Destruct(&content_id);
        return result;
    }
    const char* text = ZPR_String_GetText(&content_id);
    // While the content id stays the same, the cached DRM key and MAC key are reused without a
    // lookup.
    if (p->drm_key != nullptr && ZPR_String_Equals(&p->last_content_id, text, 0)) {
        ZPR_String_Destruct(&content_id);
        return ZPR_SUCCESS;
    }
    KeyHolder fetched(p->crypto);
    // A missing key returns success with the previous keys kept; ProcessKsm then refuses through
    // mac_key_valid only when no key was ever found.
    if (p->crypto.GetKey(p->crypto.user_data, text, fetched.out()) != ZPR_SUCCESS || fetched.get() == nullptr) {
        ZPR_String_Destruct(&content_id);
        return ZPR_SUCCESS;
    }
    ZPR_UInt8 mac_key[QEL_CRYPTO_HMAC_SIZE];
    // The MAC key is the interface's HMAC under the DRM key over the label, without its
    // terminating NUL (sizeof minus one).
    result = p->crypto.ComputeHmac(p->crypto.user_data, fetched.get(), reinterpret_cast<const ZPR_UInt8*>(QEL_BBTS_MAC_KEY_LABEL),
                                   (sizeof(QEL_BBTS_MAC_KEY_LABEL) - 1), mac_key);
    if (result != ZPR_SUCCESS) {
        QEL_WipeKeyMaterial(mac_key, sizeof(mac_key));
        ZPR_String_Destruct(&content_id);
        return result;
    }
    // The old DRM key is replaced only after the HMAC succeeded, so a failure leaves the previous
    // key pair intact.
    FreeKey(p->crypto, p->drm_key);
    p->drm_key = fetched.release();
    std::memcpy(p->mac_key, mac_key, sizeof(mac_key));
    QEL_WipeKeyMaterial(mac_key, sizeof(mac_key));
    p->mac_key_valid = 1;
    ZPR_String_Destruct(&p->last_content_id);
    p->last_content_id = content_id;  // the processor takes the built text over
    return ZPR_SUCCESS;
}

// Computes HMAC-SHA1 with the MAC key over the first signed_size bytes of the source and compares
// only the first QEL_KSM_MAC_SIZE bytes, in constant time.
ZPR_Result VerifyMac(const QEL_BbtsKsmProcessor* p, const ZPR_UInt8* source, ZPR_Int32 signed_size,
                     const ZPR_UInt8* mac) {
    // A size of zero or less is refused before the cast to an unsigned size.
    if (source == nullptr || signed_size <= 0) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_UInt8 computed[QEL_CRYPTO_HMAC_SIZE];
    ZPR_Result result = QEL_ComputeHmac(QEL_DIGEST_SHA1, p->mac_key, sizeof(p->mac_key), source,
                                        static_cast<ZPR_Size>(signed_size), computed);
    if (result != ZPR_SUCCESS) return result;
    return QEL_ConstantTimeEquals(computed, mac, QEL_KSM_MAC_SIZE) ? ZPR_SUCCESS : QEL_ERROR_MAC_MISMATCH;
}

// Reads the processor's keys and IVs only for comparison and writes only into the staged copy, so
// a failure anywhere leaves the processor untouched.
ZPR_Result UnwrapTrafficKeys(QEL_BbtsKsmProcessor* p, const QEL_Mpeg2TsCryptKSM* ksm,
                             const QEL_KSM_Programme* programme, const QEL_KSM_Service* service, StagedKsm& staged) {
    const QEL_CryptoInterface& crypto = p->crypto;
    const auto& base = ksm->base;
    // The encrypted key material must be exactly QEL_KSM_KEY_SIZE bytes.
    if (base.key_material_size != QEL_KSM_KEY_SIZE || base.enc_key_material == nullptr) return QEL_ERROR_INVALID_SIZE;
    if (p->drm_key == nullptr) return QEL_ERROR_NO_KEY;

    // Key-encryption key: the DRM key, or the first 16 bytes of its SHA-1 with the truncated-SHA-1
    // derivation; with both a programme and a service block, the programme key unwrapped with it.
    KeyHolder derived(crypto);
    KeyHolder programme_key(crypto);
    const QEL_CryptoKey* kek = p->drm_key;
    // The derived key is used only with BBTS 2.0 protection and kdf id 1; any other combination
    // unwraps directly with the DRM key.
    if (p->protection == QEL_TRAFFIC_PROTECTION_BBTS_2_0 && p->kdf_id == 1) {
        if (crypto.DeriveKey(crypto.user_data, p->drm_key, derived.out()) != ZPR_SUCCESS || derived.get() == nullptr)
            return QEL_ERROR_NO_KEY;
        kek = derived.get();
    }
    if (programme != nullptr && service != nullptr) {
        if (crypto.UnwrapKey(crypto.user_data, kek, programme->encrypted_pek, QEL_KSM_KEY_SIZE,
                             programme_key.out()) != ZPR_SUCCESS ||
            programme_key.get() == nullptr)
            return QEL_ERROR_NO_KEY;
        kek = programme_key.get();
    }

    // On failure ZPR_CHECK returns at once and the staged holders free any partial result.
    ZPR_CHECK(crypto.UnwrapKey(crypto.user_data, kek, base.enc_key_material, QEL_KSM_KEY_SIZE,
                               staged.current_key.out()));
    if (!KeysEqual(crypto, staged.current_key.get(), p->current_key)) staged.change |= QEL_BBTS_KEY_EVENT_CURRENT_KEY;
    // Starts from the processor's IV, so a KSM without an IV keeps the previous one and leaves the
    // IV-present bit clear.
    std::memcpy(staged.current_iv, p->current_iv, sizeof(staged.current_iv));
    if (ksm->iv != nullptr) {
        // The IV must be exactly the 16-byte traffic IV size.
        if (ksm->iv_size != QEL_BBTS_TRAFFIC_IV_SIZE) return QEL_ERROR_INVALID_SIZE;
        if (std::memcmp(ksm->iv, p->current_iv, QEL_BBTS_TRAFFIC_IV_SIZE) != 0)
            staged.change |= QEL_BBTS_KEY_EVENT_CURRENT_IV;
        std::memcpy(staged.current_iv, ksm->iv, QEL_BBTS_TRAFFIC_IV_SIZE);
        staged.present |= QEL_BBTS_KEY_EVENT_CURRENT_IV;
    }
    staged.present |= QEL_BBTS_KEY_EVENT_CURRENT_KEY;

    // The next IV likewise starts from the processor's, so a next key without its own IV keeps the
    // previous next IV.
    std::memcpy(staged.next_iv, p->next_iv, sizeof(staged.next_iv));
    // Without the next-key flag the next-key holder stays empty and NEXT_KEY is not present.
    if ((base.flags & QEL_KSM_FLAG_NEXT_KEY) != 0) {
        if (base.next_enc_key_material == nullptr) return QEL_ERROR_INVALID_SIZE;
        ZPR_CHECK(crypto.UnwrapKey(crypto.user_data, kek, base.next_enc_key_material, QEL_KSM_KEY_SIZE,
                                   staged.next_key.out()));
        if (!KeysEqual(crypto, staged.next_key.get(), p->next_key)) staged.change |= QEL_BBTS_KEY_EVENT_NEXT_KEY;
        if (ksm->next_iv != nullptr) {
            // The next IV is checked against the same iv_size field as the current IV.
            if (ksm->iv_size != QEL_BBTS_TRAFFIC_IV_SIZE) return QEL_ERROR_INVALID_SIZE;
            if (std::memcmp(ksm->next_iv, p->next_iv, QEL_BBTS_TRAFFIC_IV_SIZE) != 0)
                staged.change |= QEL_BBTS_KEY_EVENT_NEXT_IV;
            std::memcpy(staged.next_iv, ksm->next_iv, QEL_BBTS_TRAFFIC_IV_SIZE);
            staged.present |= QEL_BBTS_KEY_EVENT_NEXT_IV;
        }
        staged.present |= QEL_BBTS_KEY_EVENT_NEXT_KEY;
    }
    return ZPR_SUCCESS;
}

// Does nothing when the flag or the block is missing; the criteria bit then stays out of the
// present mask.
ZPR_Result StageAccessCriteria(const QEL_BbtsKsmProcessor* p, const QEL_Mpeg2TsCryptKSM* ksm, StagedKsm& staged) {
    const auto& base = ksm->base;
    if ((base.flags & QEL_KSM_FLAG_ACCESS_CRITERIA) == 0 || base.access_criteria == nullptr) return ZPR_SUCCESS;
    staged.present |= QEL_BBTS_KEY_EVENT_ACCESS_CRITERIA;
    ZPR_Size needed = 0;
    // With a null buffer only the needed size is reported; its result is not checked, the size
    // test below decides.
    QEL_KSM_AccessCriteria_Serialize(base.access_criteria, nullptr, &needed);  // size query
    // At least two bytes are needed, as byte 1 is read as the count.
    if (needed < 2) return ZPR_ERROR_INVALID_FORMAT;
    staged.access_criteria = new (std::nothrow) ZPR_UInt8[needed];
    if (staged.access_criteria == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    staged.access_criteria_size = needed;
    ZPR_Size size = needed;
    ZPR_CHECK(QEL_KSM_AccessCriteria_Serialize(base.access_criteria, staged.access_criteria, &size));
    // The entry count is byte index 1 of the serialized block.
    staged.access_criteria_count = staged.access_criteria[1];
    // Unchanged only when size, count and every byte match the processor's block; no previous
    // block always counts as a change.
    const bool same = p->access_criteria != nullptr && p->access_criteria_size == needed &&
                      p->access_criteria_count == staged.access_criteria_count &&
                      std::memcmp(p->access_criteria, staged.access_criteria, needed) == 0;
    if (!same) staged.change |= QEL_BBTS_KEY_EVENT_ACCESS_CRITERIA;
    return ZPR_SUCCESS;
}

// Copies a key's bytes out of the interface into a new block (size query first).
ZPR_Result ExportKeyCopy(const QEL_CryptoInterface& crypto, const QEL_CryptoKey* key, ZPR_UInt8** bytes,
                         ZPR_Size* size) {
    *bytes = nullptr;
    *size = 0;
    // The copy belongs to the caller, which frees it with QEL_BbtsKeyEvent_Clear; the stored size
    // is what the second export reported.
    ZPR_Size needed = 0;
    ZPR_CHECK(crypto.ExportKey(crypto.user_data, key, nullptr, &needed));
    // A zero size is refused rather than making an empty block.
    if (needed == 0) return ZPR_ERROR_INVALID_STATE;
    ZPR_UInt8* copy = new (std::nothrow) ZPR_UInt8[needed];
    if (copy == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Size got = needed;
    ZPR_Result result = crypto.ExportKey(crypto.user_data, key, copy, &got);
    if (result != ZPR_SUCCESS) {
        QEL_WipeKeyMaterial(copy, needed);
        delete[] copy;
        return result;
    }
    *bytes = copy;
    *size = got;
    return ZPR_SUCCESS;
}

// The event is zeroed first, so QEL_BbtsKeyEvent_Clear is sound after a failure partway; IVs and
// access criteria point into the staged copy and stay valid only while it lives, which covers the
// event function call.
ZPR_Result FillKeyEvent(const QEL_BbtsKsmProcessor* p, const QEL_Mpeg2TsCryptKSM* ksm, const StagedKsm& staged,
                        QEL_BbtsKeyEvent* event) {
    *event = QEL_BbtsKeyEvent{};
    event->present_mask = staged.present;
    ZPR_CHECK(p->crypto.GetInfo(p->crypto.user_data, &event->info1, &event->info2));
    // Bit 0x08 of the KSM's protection byte sets the odd flag.
    event->odd = (ksm->protection & 0x08) != 0 ? 1 : 0;
    ZPR_CHECK(ExportKeyCopy(p->crypto, staged.current_key.get(), &event->current_key, &event->current_key_size));
    event->current_iv = staged.current_iv;
    event->current_iv_size = QEL_BBTS_TRAFFIC_IV_SIZE;
    if ((staged.present & QEL_BBTS_KEY_EVENT_NEXT_KEY) != 0) {
        ZPR_CHECK(ExportKeyCopy(p->crypto, staged.next_key.get(), &event->next_key, &event->next_key_size));
        event->next_iv = staged.next_iv;
        event->next_iv_size = QEL_BBTS_TRAFFIC_IV_SIZE;
    }
    if ((staged.present & QEL_BBTS_KEY_EVENT_ACCESS_CRITERIA) != 0) {
        event->access_criteria = staged.access_criteria;
        event->access_criteria_size = staged.access_criteria_size;
        event->access_criteria_count = staged.access_criteria_count;
    }
    // Timestamp, lifetime and permissions are filled only when the KSM carried them; otherwise
    // they stay zero.
    if ((staged.present & QEL_BBTS_KEY_EVENT_TIMESTAMP) != 0) event->timestamp = staged.timestamp;
    if ((staged.present & QEL_BBTS_KEY_EVENT_KEY_LIFETIME) != 0) event->key_lifetime = staged.key_lifetime;
    if ((staged.present & QEL_BBTS_KEY_EVENT_PERMISSIONS) != 0) event->permissions = staged.permissions;
    event->protection = p->protection;
    return ZPR_SUCCESS;
}

// Runs only after the event function accepted or was absent. Changed keys move from the staged
// holders to the processor; an unchanged key stays staged and is freed with it, the processor
// keeping its equal handle.
void Commit(QEL_BbtsKsmProcessor* p, StagedKsm& staged) {
    if ((staged.change & QEL_BBTS_KEY_EVENT_CURRENT_KEY) != 0) {
        FreeKey(p->crypto, p->current_key);
        p->current_key = staged.current_key.release();
    }
    if ((staged.change & QEL_BBTS_KEY_EVENT_NEXT_KEY) != 0 && staged.next_key.get() != nullptr) {
        FreeKey(p->crypto, p->next_key);
        p->next_key = staged.next_key.release();
    }
    // IVs and lifetime are copied in every case; the staged IVs already hold the processor's
    // values where the KSM had none.
    std::memcpy(p->current_iv, staged.current_iv, sizeof(p->current_iv));
    std::memcpy(p->next_iv, staged.next_iv, sizeof(p->next_iv));
    p->key_lifetime = staged.key_lifetime;
    // Timestamp and permissions from earlier KSMs are kept when this one lacks them.
    if ((staged.present & QEL_BBTS_KEY_EVENT_TIMESTAMP) != 0) p->timestamp = staged.timestamp;
    if ((staged.present & QEL_BBTS_KEY_EVENT_PERMISSIONS) != 0) p->permissions = staged.permissions;
    // The staged pointer is nulled after the move so the StagedKsm destructor does not free the
    // block now owned by the processor.
    if ((staged.change & QEL_BBTS_KEY_EVENT_ACCESS_CRITERIA) != 0 && staged.access_criteria != nullptr) {
        FreeAccessCriteria(p->access_criteria, p->access_criteria_size);
        p->access_criteria = staged.access_criteria;
        p->access_criteria_size = staged.access_criteria_size;
        p->access_criteria_count = staged.access_criteria_count;
        staged.access_criteria = nullptr;
        staged.access_criteria_size = 0;
    }
    // Kept so the next KSM can mark fields that appear or vanish.
    p->last_present_mask = staged.present;
}

}  // namespace

// Only the two key copies are owned by the event; the IV and access criteria pointers are borrowed
// and left alone. Each copy is wiped over its size before it is deleted.
void QEL_BbtsKeyEvent_Clear(QEL_BbtsKeyEvent* event) {
    if (event == nullptr) return;
    if (event->current_key != nullptr) {
        QEL_WipeKeyMaterial(event->current_key, event->current_key_size);
        delete[] event->current_key;
    }
    if (event->next_key != nullptr) {
        QEL_WipeKeyMaterial(event->next_key, event->next_key_size);
        delete[] event->next_key;
    }
    event->current_key = nullptr;
    event->next_key = nullptr;
    event->current_key_size = 0;
    event->next_key_size = 0;
}

// Every interface function the processor calls must be set; the event function may be null, and
// then ProcessKsm commits without reporting.
ZPR_Result QEL_BbtsKsmProcessor_Create(const char* content_id_middle, QEL_CryptoInterface crypto,
                                       void* event_target, QEL_BbtsKeyEventFunction event_function,
                                       ZPR_Int32 protection, ZPR_Int32 kdf_id, QEL_BbtsKsmProcessor** processor) {
    if (processor == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *processor = nullptr;
    if (content_id_middle == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (crypto.GetKey == nullptr || crypto.DeriveKey == nullptr || crypto.ExportKey == nullptr ||
        crypto.GetInfo == nullptr || crypto.CompareKeys == nullptr || crypto.FreeKey == nullptr ||
        crypto.UnwrapKey == nullptr || crypto.ComputeHmac == nullptr)
        return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_BbtsKsmProcessor* p = new (std::nothrow) QEL_BbtsKsmProcessor{};
    if (p == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    p->protection = protection;
    p->kdf_id = kdf_id;
    p->event_target = event_target;
    p->event_function = event_function;
    p->crypto = crypto;
    // An empty middle string is not assigned, so the processor's string stays as
    // value-initialized.
    if (content_id_middle[0] != '\0') {
        ZPR_Result result = ZPR_String_Assign(&p->content_id_middle, content_id_middle);
        if (result != ZPR_SUCCESS) {
            // Destroy copes with the half-built processor, as all its handles are still null.
            QEL_BbtsKsmProcessor_Destroy(p);
            return result;
        }
    }
    *processor = p;
    return ZPR_SUCCESS;
}

// Order matters: the DRM key is found and both MACs are checked before any traffic key is
// unwrapped, and nothing is committed before the event function accepts.
ZPR_Result QEL_BbtsKsmProcessor_ProcessKsm(QEL_BbtsKsmProcessor* p, const QEL_Mpeg2TsCryptKSM* ksm) {
    if (p == nullptr || ksm == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const auto& base = ksm->base;
    // Every bit of the protocol mask must be set in the KSM's flags.
    if ((base.flags & QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) != QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) {
        return QEL_ERROR_UNSUPPORTED_VALUE;
    }
    // The content key index is the upper four bits of the protection byte.
    const ZPR_UInt32 content_key_index = ksm->protection >> 4;
    if (p->protection == QEL_TRAFFIC_PROTECTION_BBTS_2_0 && p->kdf_id != QEL_KDF_NONE &&
        content_key_index != QEL_KSM_CONTENT_KEY_INDEX_BBTS)
        return ZPR_ERROR_NOT_IMPLEMENTED;
    if (p->protection == QEL_TRAFFIC_PROTECTION_DVB_CSA && content_key_index != QEL_KSM_CONTENT_KEY_INDEX_DRM_KEY)
        return ZPR_ERROR_NOT_IMPLEMENTED;

    const QEL_KSM_Programme* programme = (base.flags & QEL_KSM_FLAG_PROGRAMME) != 0 ? base.programme : nullptr;
    const QEL_KSM_Service* service = (base.flags & QEL_KSM_FLAG_SERVICE) != 0 ? base.service : nullptr;
    // Without an authenticated block nothing of the KSM could be verified.
    if (programme == nullptr && service == nullptr) return QEL_ERROR_MAC_MISMATCH;

    // Reset first, so a refused KSM leaves both masks at zero.
    p->present_mask = 0;
    p->change_mask = 0;
    ZPR_CHECK(ObtainDrmKey(p, ksm));
    // A lookup that never found a key leaves mac_key_valid clear and refuses the KSM here.
    if (!p->mac_key_valid) return QEL_ERROR_NO_KEY;

    // The programme and service blocks each sign their own prefix of the source data, and both
    // must verify.
    if (programme != nullptr)
        ZPR_CHECK(VerifyMac(p, base.source_data, programme->signed_payload_size, programme->mac));
    if (service != nullptr) ZPR_CHECK(VerifyMac(p, base.source_data, service->signed_payload_size, service->mac));

    StagedKsm staged(p->crypto);
    ZPR_CHECK(UnwrapTrafficKeys(p, ksm, programme, service, staged));

    // The key lifetime is always counted as present.
    staged.present |= QEL_BBTS_KEY_EVENT_KEY_LIFETIME;
    staged.key_lifetime = base.key_lifetime;
    if (base.key_lifetime != p->key_lifetime) staged.change |= QEL_BBTS_KEY_EVENT_KEY_LIFETIME;

    if ((base.flags & QEL_KSM_FLAG_TIMESTAMP) != 0) {
        staged.present |= QEL_BBTS_KEY_EVENT_TIMESTAMP;
        staged.timestamp = base.timestamp;
        if (base.timestamp != p->timestamp) staged.change |= QEL_BBTS_KEY_EVENT_TIMESTAMP;
    }
    if (programme != nullptr && programme->permission_flag != 0) {
        staged.present |= QEL_BBTS_KEY_EVENT_PERMISSIONS;
        staged.permissions = programme->permissions;
        if (programme->permissions != p->permissions) staged.change |= QEL_BBTS_KEY_EVENT_PERMISSIONS;
    }
    ZPR_CHECK(StageAccessCriteria(p, ksm, staged));

    // The XOR marks every field that appeared or vanished since the last accepted KSM; e.g. last
    // mask 0x45 (current key, next key, lifetime) and now 0x41 give 0x04, so a dropped next key
    // counts as a change.
    staged.change |= staged.present ^ p->last_present_mask;
    p->present_mask = staged.present;
    p->change_mask = staged.change;

    // With nothing changed no event is sent, but Commit still runs.
    if (staged.change != 0 && p->event_function != nullptr) {
        QEL_BbtsKeyEvent event{};
        ZPR_Result result = FillKeyEvent(p, ksm, staged, &event);
        if (result == ZPR_SUCCESS) result = p->event_function(p->event_target, &event, staged.change);
        // The event's key copies are wiped and freed on every path, also when filling failed.
        QEL_BbtsKeyEvent_Clear(&event);
        // A refusal returns before Commit, so the staged keys are freed and the traffic keys, IVs
        // and criteria stay as they were; the masks and any DRM key found above stay updated.
        if (result != ZPR_SUCCESS) return result;
    }
    Commit(p, staged);
    return ZPR_SUCCESS;
}

// Key handles are freed through the processor's own copy of the interface; then the whole struct,
// MAC key included, is wiped before it is deleted.
void QEL_BbtsKsmProcessor_Destroy(QEL_BbtsKsmProcessor* p) {
    if (p == nullptr) return;
    ZPR_String_Destruct(&p->content_id_middle);
    ZPR_String_Destruct(&p->last_content_id);
    FreeKey(p->crypto, p->current_key);
    FreeKey(p->crypto, p->next_key);
    FreeKey(p->crypto, p->drm_key);
    FreeAccessCriteria(p->access_criteria, p->access_criteria_size);
    QEL_WipeKeyMaterial(p, sizeof(*p));
    delete p;
}

// ---- Key stream decrypter ----

namespace {

// Scrambling control values; in_force is indexed by value & 1, so 2 gives index 0 and 3 gives
// index 1.
constexpr ZPR_UInt32 kEvenParity = 2;
constexpr ZPR_UInt32 kOddParity = 3;

// Puts the offered key with this id (0: none) in force for the parity.
void SetInForce(QEL_BbtsKeyStreamDecrypter* d, ZPR_UInt32 parity, ZPR_UInt32 id);


// Destroys the cipher, then wipes the whole slot with its key bytes, leaving a null cipher, which
// marks the place free.
void ClearSlot(QEL_BbtsCipherSlot& slot) {
    if (slot.cipher != nullptr && slot.cipher->Destroy != nullptr) slot.cipher->Destroy(slot.cipher);
    QEL_WipeKeyMaterial(&slot, sizeof(slot));
}

// Also resets id, parity and next to zero.
void ClearOffered(QEL_BbtsOfferedKey& key) {
    ClearSlot(key.slot);
    key = QEL_BbtsOfferedKey{};
}

// Id 0 means none; free places have id 0 and so are never matched.
QEL_BbtsOfferedKey* FindOffered(QEL_BbtsKeyStreamDecrypter* d, ZPR_UInt32 id) {
    if (id == 0) return nullptr;
    for (QEL_BbtsOfferedKey& key : d->offered) {
        if (key.id == id) return &key;
    }
    return nullptr;
}

// Keeps the id even when no offered key has it, in which case the pointer is null and
// DecryptPayload gives no cipher.
void SetInForce(QEL_BbtsKeyStreamDecrypter* d, ZPR_UInt32 parity, ZPR_UInt32 id) {
    d->in_force[parity & 1] = id;
    d->in_force_key[parity & 1] = FindOffered(d, id);
}

// Offers a key: the id of the place that holds it (with its IV and parity) already, or of a new
// one, which takes the place of the oldest key not in force when all are taken.
ZPR_Result Offer(QEL_BbtsKeyStreamDecrypter* d, const ZPR_UInt8* key, ZPR_Size key_size, const ZPR_UInt8* iv,
                 ZPR_UInt32 parity, ZPR_UInt32* id) {
    // The key must fit the slot's QEL_CRYPTO_KEY_MAX_SIZE bytes.
    if (key == nullptr || iv == nullptr || key_size == 0 || key_size > QEL_CRYPTO_KEY_MAX_SIZE)
        return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_BbtsOfferedKey* free_place = nullptr;
    // One pass returns the id of a place already holding the same parity, key bytes and IV,
    // without making a new cipher, and notes the first free place.
    for (QEL_BbtsOfferedKey& offered : d->offered) {
        const QEL_BbtsCipherSlot& slot = offered.slot;
        if (slot.cipher == nullptr) {
            if (free_place == nullptr) free_place = &offered;
            continue;
        }
        if (offered.parity == parity && slot.key_size == key_size && QEL_ConstantTimeEquals(slot.key, key, key_size) &&
            std::memcmp(slot.iv, iv, QEL_BBTS_TRAFFIC_IV_SIZE) == 0) {
            *id = offered.id;
            return ZPR_SUCCESS;
        }
    }
    // With all eight places taken, the lowest id not in force is cleared; e.g. ids 3 to 10 with 9
    // and 10 in force lose id 3.
    if (free_place == nullptr) {
        for (QEL_BbtsOfferedKey& offered : d->offered) {
            if (offered.id == d->in_force[0] || offered.id == d->in_force[1]) continue;
            if (free_place == nullptr || offered.id < free_place->id) free_place = &offered;
        }
        ClearOffered(*free_place);
    }
    QEL_CryptoCipher* cipher = nullptr;
    // If the decrypter cannot be made, the chosen place stays free.
    ZPR_CHECK(d->crypto->CreateDecrypter(d->crypto->user_data, key, key_size, iv, &cipher));
    if (cipher == nullptr) return ZPR_ERROR_INTERNAL;
    free_place->slot.cipher = cipher;
    std::memcpy(free_place->slot.key, key, key_size);
    free_place->slot.key_size = key_size;
    std::memcpy(free_place->slot.iv, iv, QEL_BBTS_TRAFFIC_IV_SIZE);
    // Ids rise from 1 and are never reused; next is cleared as a new key announces none yet.
    free_place->id = ++d->last_id;
    free_place->parity = parity;
    free_place->next = 0;
    *id = free_place->id;
    return ZPR_SUCCESS;
}

// A KSM verified: its keys are offered, the current one linked to the next one it announces. The
// first KSM of a content id puts both in force.
ZPR_Result OnKeysChanged(QEL_BbtsKeyStreamDecrypter* d, const QEL_BbtsKeyEvent* event) {
    // The current key serves the parity the event marks; the announced next key serves the other
    // one.
    const ZPR_UInt32 parity = event->odd != 0 ? kOddParity : kEvenParity;
    const ZPR_UInt32 other = parity == kOddParity ? kEvenParity : kOddParity;
    ZPR_UInt32 current = 0;
    ZPR_CHECK(Offer(d, event->current_key, event->current_key_size, event->current_iv, parity, &current));
    ZPR_UInt32 next = 0;
    if ((event->present_mask & QEL_BBTS_KEY_EVENT_NEXT_KEY) != 0 && event->next_key != nullptr) {
        ZPR_CHECK(Offer(d, event->next_key, event->next_key_size, event->next_iv, other, &next));
        // Links the current key to the next one, which EnterParity follows when the packets leave
        // the current key's parity.
        FindOffered(d, current)->next = next;
    }
    // Lets EnterParity put this key in force at the next parity change if no link applies.
    d->newest_current = current;
    d->key_lifetime = d->processor->key_lifetime;
    const char* content_id = ZPR_String_GetText(&d->processor->last_content_id);
    // A new content id puts both keys in force at once; otherwise they wait for a parity change or
    // Take.
    if (!ZPR_String_Equals(&d->content_id, content_id, 0)) {
        ZPR_CHECK(ZPR_String_Copy(&d->content_id, &d->processor->last_content_id));
        SetInForce(d, parity, current);
        SetInForce(d, other, next);
        // Set to this key, so EnterParity does not take it as the key of a newer KSM.
        d->current_at_turn = current;
    }
    return ZPR_SUCCESS;
}

}  // namespace

// Has the QEL_BbtsKeyEventFunction shape; the target is the decrypter given to the processor at
// creation. An empty change mask is accepted without offering.
ZPR_Result QEL_BbtsKeyStreamDecrypter_OnKsmEvent(void* decrypter, const QEL_BbtsKeyEvent* event,
                                                 ZPR_UInt32 change_mask) {
    if (decrypter == nullptr || event == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (change_mask == 0) return ZPR_SUCCESS;
    return OnKeysChanged(static_cast<QEL_BbtsKeyStreamDecrypter*>(decrypter), event);
}

ZPR_Result QEL_BbtsKeyStreamDecrypter_Create(ZPR_Int32 protection, ZPR_Int32 kdf_id, const char* content_id_middle,
                                             void* lookup_user_data, QEL_KeyLookupFunction lookup,
                                             QEL_CryptoInterface* crypto, QEL_BbtsKeyStreamDecrypter** decrypter) {
    if (decrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *decrypter = nullptr;
    if (protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) return ZPR_ERROR_NOT_IMPLEMENTED;
    if (content_id_middle == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // Without an interface a lookup function is needed to build the software one.
    if (crypto == nullptr && lookup == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (crypto != nullptr && crypto->CreateDecrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;

    // Value-initialization zeroes every place, id and in-force entry, so Destroy is sound on any
    // early failure.
    QEL_BbtsKeyStreamDecrypter* d = new (std::nothrow) QEL_BbtsKeyStreamDecrypter{};
    if (d == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (crypto != nullptr) {
        d->crypto = crypto;
    } else {
        ZPR_Result result = QEL_SoftwareCryptoInterface_Create(lookup_user_data, lookup, &d->crypto);
        if (result != ZPR_SUCCESS) {
            QEL_BbtsKeyStreamDecrypter_Destroy(d);
            return result;
        }
        d->owns_interface = 1;
    }
    // The processor gets its own copy of the interface struct and reports to this decrypter
    // through OnKsmEvent.
    ZPR_Result result = QEL_BbtsKsmProcessor_Create(content_id_middle, *d->crypto, d,
                                                    QEL_BbtsKeyStreamDecrypter_OnKsmEvent, QEL_TRAFFIC_PROTECTION_BBTS_2_0, kdf_id,
                                                    &d->processor);
    if (result != ZPR_SUCCESS) {
        QEL_BbtsKeyStreamDecrypter_Destroy(d);
        return result;
    }
    *decrypter = d;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsKeyStreamDecrypter_ProcessKsm(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                 const QEL_Mpeg2TsCryptKSM* ksm) {
    if (decrypter == nullptr || ksm == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    return QEL_BbtsKsmProcessor_ProcessKsm(decrypter->processor, ksm);
}

// The scrambling control is cleared only after a successful decryption, so a failed packet stays
// marked scrambled.
ZPR_Result QEL_BbtsKeyStreamDecrypter_DecryptPacket(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                    QEL_Mpeg2TsPacket* packet) {
    if (decrypter == nullptr || packet == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (packet->transport_scrambling_control == 0) return ZPR_SUCCESS;
    ZPR_CHECK(QEL_BbtsKeyStreamDecrypter_DecryptPayload(decrypter, packet->transport_scrambling_control,
                                                        packet->payload, packet->payload_size, packet->payload));
    packet->transport_scrambling_control = 0;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsKeyStreamDecrypter_DecryptPayload(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                     ZPR_UInt32 scrambling_control, const ZPR_UInt8* input,
                                                     ZPR_Size size, ZPR_UInt8* output) {
    if (decrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (scrambling_control == 0) return ZPR_SUCCESS;
    // Value 1 is refused.
    if (scrambling_control != kEvenParity && scrambling_control != kOddParity) return ZPR_ERROR_INVALID_PARAMETERS;
    // The parity change is handled before the lookup, so a switched key already decrypts this
    // payload.
    QEL_BbtsKeyStreamDecrypter_EnterParity(decrypter, scrambling_control);
    const QEL_BbtsOfferedKey* key = QEL_BbtsKeyStreamDecrypter_InForce(decrypter, scrambling_control);
    if (key == nullptr) return QEL_ERROR_NO_CIPHER;
    return key->slot.cipher->Process(key->slot.cipher->state, input, size, output);
}

// E.g. packets on 2 with key 5, whose next is 6 of parity 3: the first packet with 3 puts 6 in
// force for odd.
void QEL_BbtsKeyStreamDecrypter_EnterParity(QEL_BbtsKeyStreamDecrypter* d, ZPR_UInt32 scrambling_control) {
    const ZPR_UInt32 leaving = d->packet_parity;
    d->packet_parity = scrambling_control;
    // The first scrambled packet and a repeated parity only record the parity.
    if (leaving == 0 || leaving == scrambling_control) return;
    const QEL_BbtsOfferedKey* left = d->in_force_key[leaving & 1];
    const QEL_BbtsOfferedKey* next = left != nullptr ? FindOffered(d, left->next) : nullptr;
    const QEL_BbtsOfferedKey* newest = FindOffered(d, d->newest_current);
    if (next != nullptr && next->parity == scrambling_control) {
        SetInForce(d, scrambling_control, next->id);
    } else if (d->newest_current != d->current_at_turn && newest != nullptr && newest->parity == scrambling_control) {
        SetInForce(d, scrambling_control, newest->id);
    }
    // Marks that KSM as handled, so a later turn does not take its key again.
    d->current_at_turn = d->newest_current;
}

// Indexes by value & 1 without checking it.
const QEL_BbtsOfferedKey* QEL_BbtsKeyStreamDecrypter_InForce(const QEL_BbtsKeyStreamDecrypter* d,
                                                             ZPR_UInt32 scrambling_control) {
    if (d == nullptr) return nullptr;
    return d->in_force_key[scrambling_control & 1];
}

const QEL_BbtsOfferedKey* QEL_BbtsKeyStreamDecrypter_FindKey(const QEL_BbtsKeyStreamDecrypter* d, ZPR_UInt32 id) {
    if (d == nullptr) return nullptr;
    // The cast only lets the shared lookup run; it does not modify the decrypter.
    return FindOffered(const_cast<QEL_BbtsKeyStreamDecrypter*>(d), id);
}

// An unknown id changes nothing; a known one comes in force for its own parity.
void QEL_BbtsKeyStreamDecrypter_Take(QEL_BbtsKeyStreamDecrypter* d, ZPR_UInt32 id) {
    const QEL_BbtsOfferedKey* key = QEL_BbtsKeyStreamDecrypter_FindKey(d, id);
    if (key != nullptr) SetInForce(d, key->parity, id);
}

// A lifetime code n gives 2^(n-1) seconds; e.g. code 4 gives 8, and code 0 gives 0.
ZPR_UInt32 QEL_BbtsKeyStreamDecrypter_ShortestPeriod(const QEL_BbtsKeyStreamDecrypter* decrypter) {
    if (decrypter == nullptr) return 0;
    const ZPR_UInt8 code = decrypter->key_lifetime;
    return code == 0 ? 0 : 1u << (code - 1);
}

void QEL_BbtsKeyStreamDecrypter_Destroy(QEL_BbtsKeyStreamDecrypter* decrypter) {
    if (decrypter == nullptr) return;
    // Every cipher is destroyed and each slot's key bytes wiped.
    for (QEL_BbtsOfferedKey& key : decrypter->offered) ClearOffered(key);
    ZPR_String_Destruct(&decrypter->content_id);
    // The processor frees its key handles through the interface: it goes first.
    QEL_BbtsKsmProcessor_Destroy(decrypter->processor);
    // Only an interface made in Create is destroyed; a caller's interface stays the caller's.
    if (decrypter->owns_interface) QEL_SoftwareCryptoInterface_Destroy(decrypter->crypto);
    delete decrypter;
}
