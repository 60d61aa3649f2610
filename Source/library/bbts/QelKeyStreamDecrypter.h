#pragma once
// Decrypt-side key handling of one protected stream. The KSM processor verifies each new KSM,
// unwraps its traffic keys with the DRM key found for the stream's content id and reports what
// changed as a key event; the key stream decrypter keeps one payload decrypter for the even and
// one for the odd key and decrypts scrambled packets with them.

#include "QelCryptoInterface.h"
#include "QelIec62455.h"
#include "QelTsPacket.h"
#include "ZprString.h"

// Bits of the present and change masks.
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_CURRENT_KEY = 0x01;
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_CURRENT_IV = 0x02;
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_NEXT_KEY = 0x04;
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_NEXT_IV = 0x08;
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_ACCESS_CRITERIA = 0x10;
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_TIMESTAMP = 0x20;
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_KEY_LIFETIME = 0x40;
inline constexpr ZPR_UInt32 QEL_BBTS_KEY_EVENT_PERMISSIONS = 0x80;

inline constexpr ZPR_Size QEL_BBTS_TRAFFIC_IV_SIZE = 16;

// What a KSM carries, as the event function sees it. The key bytes belong to the event and are
// wiped and freed after the event function returns (QEL_BbtsKeyEvent_Clear).
struct QEL_BbtsKeyEvent {
    ZPR_UInt32 present_mask;
    ZPR_UInt32 info1;  // the two words of the interface's GetInfo
    ZPR_UInt32 info2;
    ZPR_Int32 odd;  // 1 when the KSM's current key is the odd key
    ZPR_UInt8* current_key;
    ZPR_Size current_key_size;
    const ZPR_UInt8* current_iv;
    ZPR_Size current_iv_size;
    ZPR_UInt8* next_key;  // only with QEL_BBTS_KEY_EVENT_NEXT_KEY present
    ZPR_Size next_key_size;
    const ZPR_UInt8* next_iv;
    ZPR_Size next_iv_size;
    const ZPR_UInt8* access_criteria;  // serialized block, only when present
    ZPR_Size access_criteria_size;
    ZPR_UInt32 access_criteria_count;
    ZPR_UInt64 timestamp;
    ZPR_UInt8 key_lifetime;
    ZPR_UInt8 permissions;
    ZPR_Int32 protection;
};

void QEL_BbtsKeyEvent_Clear(QEL_BbtsKeyEvent* event);

// A non-zero result refuses the KSM: the processor keeps its previous state, so the same KSM is
// looked at again when it comes back.
using QEL_BbtsKeyEventFunction = ZPR_Result (*)(void* target, const QEL_BbtsKeyEvent* event,
                                                ZPR_UInt32 change_mask);

struct QEL_BbtsKsmProcessor {
    ZPR_Int32 protection;
    ZPR_Int32 kdf_id;
    ZPR_UInt32 last_present_mask;
    ZPR_UInt32 present_mask;
    ZPR_UInt32 change_mask;
    void* event_target;
    QEL_BbtsKeyEventFunction event_function;
    ZPR_String content_id_middle;
    ZPR_String last_content_id;  // content id for which the DRM key was last obtained
    QEL_CryptoInterface crypto;
    QEL_CryptoKey* current_key;
    ZPR_UInt8 current_iv[QEL_BBTS_TRAFFIC_IV_SIZE];
    QEL_CryptoKey* next_key;
    ZPR_UInt8 next_iv[QEL_BBTS_TRAFFIC_IV_SIZE];
    ZPR_UInt8* access_criteria;
    ZPR_Size access_criteria_size;
    ZPR_UInt32 access_criteria_count;
    ZPR_UInt8 key_lifetime;
    ZPR_UInt64 timestamp;
    ZPR_UInt8 permissions;
    QEL_CryptoKey* drm_key;
    ZPR_UInt8 mac_key[QEL_CRYPTO_HMAC_SIZE];
    ZPR_Int32 mac_key_valid;
};

ZPR_Result QEL_BbtsKsmProcessor_Create(const char* content_id_middle, QEL_CryptoInterface crypto,
                                       void* event_target, QEL_BbtsKeyEventFunction event_function,
                                       ZPR_Int32 protection, ZPR_Int32 kdf_id, QEL_BbtsKsmProcessor** processor);
// -10003 null arguments; -120011 traffic protection protocol not 7; -10005 content key index that
// does not fit; -120015 MAC mismatch or no authenticated block; -120012 no DRM key for the
// content id; -120004 key material or IV not 16 bytes. A refused KSM changes no traffic key.
ZPR_Result QEL_BbtsKsmProcessor_ProcessKsm(QEL_BbtsKsmProcessor* processor, const QEL_Mpeg2TsCryptKSM* ksm);
void QEL_BbtsKsmProcessor_Destroy(QEL_BbtsKsmProcessor* processor);

// One payload decrypter with the key and IV it was made from, so that a key announced as next
// and later made current is scheduled only once.
struct QEL_BbtsCipherSlot {
    QEL_CryptoCipher* cipher;
    ZPR_UInt8 key[QEL_CRYPTO_KEY_MAX_SIZE];
    ZPR_Size key_size;
    ZPR_UInt8 iv[QEL_BBTS_TRAFFIC_IV_SIZE];
};

// Keys the packets of a stream already left, newest last: a KSM that makes one of them current
// again is stale.
inline constexpr ZPR_Size QEL_BBTS_LEFT_KEY_COUNT = 8;

struct QEL_BbtsLeftKey {
    ZPR_UInt8 key[QEL_CRYPTO_KEY_MAX_SIZE];
    ZPR_Size key_size;
};

// The keys of a KSM refused as stale, kept until the stream shows whether it starts over (a joined
// clip brings its first keys back) or the KSM was an old copy.
struct QEL_BbtsStaleKeys {
    ZPR_Int32 held;
    ZPR_Int32 odd;
    ZPR_Int32 has_next;
    ZPR_UInt8 current_key[QEL_CRYPTO_KEY_MAX_SIZE];
    ZPR_Size current_key_size;
    ZPR_UInt8 current_iv[QEL_BBTS_TRAFFIC_IV_SIZE];
    ZPR_UInt8 next_key[QEL_CRYPTO_KEY_MAX_SIZE];
    ZPR_Size next_key_size;
    ZPR_UInt8 next_iv[QEL_BBTS_TRAFFIC_IV_SIZE];
};

struct QEL_BbtsKeyStreamDecrypter {
    QEL_BbtsCipherSlot even;
    QEL_BbtsCipherSlot odd;
    QEL_BbtsKsmProcessor* processor;
    QEL_CryptoInterface* crypto;
    ZPR_Int32 owns_interface;
    // Scrambling control of the slot the last key event made current (2 or 3, 0 before any), and
    // of the last scrambled packet given to decrypt (0 before any, and while suspended). A KSM
    // whose current parity is not the packets' comes ahead of them: the packets' slot keeps its
    // key and the KSM's next key waits in `staged` until the packets take the new parity. Packets
    // that leave the current key for the other parity with no KSM in between start a crypto
    // period of their own: the key they leave is dropped. Every key the packets leave is kept in
    // `left` so that a stale KSM cannot make it current again.
    ZPR_UInt32 current_parity;
    ZPR_UInt32 packet_parity;
    QEL_BbtsCipherSlot staged;
    QEL_BbtsLeftKey left[QEL_BBTS_LEFT_KEY_COUNT];
    ZPR_Size left_count;
    // After a gap in the input no key is used until a KSM verifies (QEL_BbtsKeyStreamDecrypter_Suspend).
    ZPR_Int32 suspended;
    ZPR_UInt32 suspended_parity;  // packet_parity when the keys were suspended
    // Cleared by a key event whose current key no slot held before it: the KSM does not follow
    // on from the keys in force. Set again by the caller before the KSM it asks about.
    ZPR_Int32 keys_followed;
    QEL_BbtsStaleKeys stale;
    // Set where the stream broke (a suspension, a new time base, packets that changed parity with
    // no KSM in between): the next KSM may bring keys no slot holds. Cleared by a key event. While
    // it is clear, a KSM whose current key no slot holds is stale.
    ZPR_Int32 keys_open;
    ZPR_Int32 restoring;  // a key event that restores keys, never stale
};

// With a null interface a software interface over the key lookup pair is made and owned; a null
// interface without a lookup function gives -10003, as do a null middle string and out pointer.
// Protection other than 3 gives -10005.
ZPR_Result QEL_BbtsKeyStreamDecrypter_Create(ZPR_Int32 protection, ZPR_Int32 kdf_id, const char* content_id_middle,
                                             void* lookup_user_data, QEL_KeyLookupFunction lookup,
                                             QEL_CryptoInterface* crypto, QEL_BbtsKeyStreamDecrypter** decrypter);
ZPR_Result QEL_BbtsKeyStreamDecrypter_ProcessKsm(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                 const QEL_Mpeg2TsCryptKSM* ksm);
// Decrypts the payload in place by the packet's scrambling control (2 even, 3 odd) and clears it:
// 0 leaves the packet alone, 1 gives -10003, no key for the parity gives -120014.
ZPR_Result QEL_BbtsKeyStreamDecrypter_DecryptPacket(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                    QEL_Mpeg2TsPacket* packet);
// The decryption of DecryptPacket on bytes: `size` payload bytes from `input` to `output` (which
// may be `input`) by the scrambling control, with the same results; 0 writes nothing. A packet
// whose parity differs from the last one's may end the current key's crypto period (see
// current_parity): its slot is then emptied and its packets are dropped, -120014, until a KSM
// gives a key again. A caller that picks the slot's cipher itself does so only for packets of
// packet_parity.
ZPR_Result QEL_BbtsKeyStreamDecrypter_DecryptPayload(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                     ZPR_UInt32 scrambling_control, const ZPR_UInt8* input,
                                                     ZPR_Size size, ZPR_UInt8* output);
// Whether a packet of this scrambling control would leave the current key for the other parity
// with no KSM in between (the first scrambled packet after a key event included): the caller
// waits for the packets after it to confirm the change.
bool QEL_BbtsKeyStreamDecrypter_IsUnannouncedChange(const QEL_BbtsKeyStreamDecrypter* decrypter,
                                                    ZPR_UInt32 scrambling_control);
// After a gap in the input that may have swallowed key changes: scrambled packets get -120014
// until a KSM verifies (a key event) or the KSM in force is seen again (Resume).
void QEL_BbtsKeyStreamDecrypter_Suspend(QEL_BbtsKeyStreamDecrypter* decrypter);
// The KSM in force came again: suspended keys serve again. Nothing when none are suspended.
void QEL_BbtsKeyStreamDecrypter_Resume(QEL_BbtsKeyStreamDecrypter* decrypter);
// The shortest crypto period the last verified KSM's key lifetime allows, in seconds; 0 before any.
ZPR_UInt32 QEL_BbtsKeyStreamDecrypter_ShortestPeriod(const QEL_BbtsKeyStreamDecrypter* decrypter);
// A new time base (a joined clip starting over): the keys left so far may serve again, and the
// keys of the KSM last refused as stale, if any, take over as that KSM's event would have.
ZPR_Result QEL_BbtsKeyStreamDecrypter_StartOver(QEL_BbtsKeyStreamDecrypter* decrypter);
// The KSM last refused as stale was the first after a break (a PCR moved a crypto period or more):
// its keys take over as its event would have. Nothing when none was refused.
ZPR_Result QEL_BbtsKeyStreamDecrypter_TakeStale(QEL_BbtsKeyStreamDecrypter* decrypter);
// A repetition of the KSM in force came while the packets' slot holds no key (a damaged packet
// emptied it): the KSM's keys are put back, as its first coming put them. Nothing otherwise.
ZPR_Result QEL_BbtsKeyStreamDecrypter_RestoreKeys(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                  const QEL_Mpeg2TsCryptKSM* ksm);
// The KSM last refused as stale was an old copy: its keys are forgotten.
void QEL_BbtsKeyStreamDecrypter_ForgetStale(QEL_BbtsKeyStreamDecrypter* decrypter);
// The event function the decrypter registers with its processor. A key event whose current key
// the packets already left, or (with keys_open clear) that no slot holds, is refused with -120018
// (a stale KSM) and its keys kept aside.
ZPR_Result QEL_BbtsKeyStreamDecrypter_OnKsmEvent(void* decrypter, const QEL_BbtsKeyEvent* event,
                                                 ZPR_UInt32 change_mask);
void QEL_BbtsKeyStreamDecrypter_Destroy(QEL_BbtsKeyStreamDecrypter* decrypter);
