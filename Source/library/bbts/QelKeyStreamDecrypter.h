#pragma once
// Decrypt-side key handling of one protected stream. The KSM processor verifies each new KSM,
// unwraps its traffic keys with the DRM key found for the stream's content id and reports what
// changed as a key event; the key stream decrypter keeps a payload decrypter for each key the KSMs
// offered, the key in force for each parity, and decrypts scrambled packets with those.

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

// One payload decrypter with the key and IV it was made from.
struct QEL_BbtsCipherSlot {
    QEL_CryptoCipher* cipher;
    ZPR_UInt8 key[QEL_CRYPTO_KEY_MAX_SIZE];
    ZPR_Size key_size;
    ZPR_UInt8 iv[QEL_BBTS_TRAFFIC_IV_SIZE];
};

// Keys the KSMs offered, each with the key its KSM announced after it. KSMs only offer keys: which
// key serves a parity (the key in force) changes where the packets take another parity (to the
// key announced after the one they leave), with the first KSM of a content id, and where the
// stream's PES starts show that another offered key serves (QEL_BbtsKeyStreamDecrypter_Take).
inline constexpr ZPR_Size QEL_BBTS_OFFERED_KEY_COUNT = 8;

struct QEL_BbtsOfferedKey {
    QEL_BbtsCipherSlot slot;  // no cipher: the place is free
    ZPR_UInt32 id;            // 1, 2, ... in the order first offered
    ZPR_UInt32 parity;        // the scrambling control it serves: 2 even, 3 odd
    ZPR_UInt32 next;          // id of the key announced after it, 0 while none was
};

struct QEL_BbtsKeyStreamDecrypter {
    QEL_BbtsKsmProcessor* processor;
    QEL_CryptoInterface* crypto;
    ZPR_Int32 owns_interface;
    QEL_BbtsOfferedKey offered[QEL_BBTS_OFFERED_KEY_COUNT];
    ZPR_UInt32 last_id;
    ZPR_UInt32 in_force[2];      // id of the key serving each parity (scrambling control & 1), 0 for none
    const QEL_BbtsOfferedKey* in_force_key[2];  // and that key
    ZPR_UInt32 packet_parity;    // scrambling control of the last scrambled packet, 0 before any
    ZPR_UInt32 newest_current;   // id of the current key of the last KSM that verified
    ZPR_UInt32 current_at_turn;  // newest_current when the packets last took another parity
    ZPR_UInt8 key_lifetime;      // of the last KSM that verified
    ZPR_String content_id;       // the content id whose keys are in force
};

// With a null interface a software interface over the key lookup pair is made and owned; a null
// interface without a lookup function gives -10003, as do a null middle string and out pointer.
// Protection other than 3 gives -10005.
ZPR_Result QEL_BbtsKeyStreamDecrypter_Create(ZPR_Int32 protection, ZPR_Int32 kdf_id, const char* content_id_middle,
                                             void* lookup_user_data, QEL_KeyLookupFunction lookup,
                                             QEL_CryptoInterface* crypto, QEL_BbtsKeyStreamDecrypter** decrypter);
// Verifies a KSM and offers its keys. The first KSM of a content id puts its keys in force.
ZPR_Result QEL_BbtsKeyStreamDecrypter_ProcessKsm(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                 const QEL_Mpeg2TsCryptKSM* ksm);
// Decrypts the payload in place by the packet's scrambling control (2 even, 3 odd) and clears it:
// 0 leaves the packet alone, 1 gives -10003, no key in force for the parity gives -120014.
ZPR_Result QEL_BbtsKeyStreamDecrypter_DecryptPacket(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                    QEL_Mpeg2TsPacket* packet);
// The decryption of DecryptPacket on bytes: `size` payload bytes from `input` to `output` (which
// may be `input`) by the scrambling control, with the same results; 0 writes nothing.
ZPR_Result QEL_BbtsKeyStreamDecrypter_DecryptPayload(QEL_BbtsKeyStreamDecrypter* decrypter,
                                                     ZPR_UInt32 scrambling_control, const ZPR_UInt8* input,
                                                     ZPR_Size size, ZPR_UInt8* output);
// The packets take this scrambling control (2 or 3): when it is another than the last one's, the
// key announced after the key they leave comes in force for it, or else the current key of a KSM
// that verified since they last took another parity, when it is of that parity.
void QEL_BbtsKeyStreamDecrypter_EnterParity(QEL_BbtsKeyStreamDecrypter* decrypter, ZPR_UInt32 scrambling_control);
// The key in force for a scrambling control (2 or 3), or null; and its id (0 for none).
const QEL_BbtsOfferedKey* QEL_BbtsKeyStreamDecrypter_InForce(const QEL_BbtsKeyStreamDecrypter* decrypter,
                                                             ZPR_UInt32 scrambling_control);
// The offered key with this id, or null.
const QEL_BbtsOfferedKey* QEL_BbtsKeyStreamDecrypter_FindKey(const QEL_BbtsKeyStreamDecrypter* decrypter,
                                                             ZPR_UInt32 id);
// Puts an offered key in force for its parity.
void QEL_BbtsKeyStreamDecrypter_Take(QEL_BbtsKeyStreamDecrypter* decrypter, ZPR_UInt32 id);
// The shortest crypto period the last verified KSM's key lifetime allows, in seconds; 0 before any.
ZPR_UInt32 QEL_BbtsKeyStreamDecrypter_ShortestPeriod(const QEL_BbtsKeyStreamDecrypter* decrypter);
// The event function the decrypter registers with its processor: the event's keys are offered.
ZPR_Result QEL_BbtsKeyStreamDecrypter_OnKsmEvent(void* decrypter, const QEL_BbtsKeyEvent* event,
                                                 ZPR_UInt32 change_mask);
void QEL_BbtsKeyStreamDecrypter_Destroy(QEL_BbtsKeyStreamDecrypter* decrypter);
