#pragma once
// The encrypt side's key state of one protected stream: DRM key and the key-encryption key derived
// from it, current and next traffic keys, the crypto period index and the AES-128-CBC encrypter of
// the packet payloads. It builds the stream's KSM inside the stream's KSM section object and
// re-serializes it whenever the keys rotate or the DRM key changes.

#include "QelAesCbc.h"
#include "QelKsmSection.h"
#include "QelTsPacket.h"

inline constexpr ZPR_Size QEL_BBTS_KEY_SIZE = 16;
inline constexpr ZPR_Size QEL_BBTS_MAC_KEY_SIZE = 20;

// Derivation labels (hashed without a terminating zero) and the MAC-key label.
inline constexpr char QEL_BBTS_TRAFFIC_KEY_LABEL[] = "Traffic Key";
inline constexpr char QEL_BBTS_IV_LABEL[] = "Initialization Vector";
inline constexpr char QEL_BBTS_MAC_KEY_LABEL[] = "XJK-PLOM-TRAV-QUD-47";

struct QEL_BbtsKeyStreamEncrypter {
    QEL_AesCbcEncrypter* cipher;  // current traffic key and current period's IV; owned
    ZPR_Int32 protection;         // always 3 (BBTS 2.0)
    ZPR_UInt8* seed;              // owned copy, or null: keys and IVs are then random
    ZPR_UInt32 seed_length;
    ZPR_UInt32 period_index;
    QEL_KsmTable* ksm_section;  // the stream's; not owned
    ZPR_UInt8 drm_key[QEL_BBTS_KEY_SIZE];
    ZPR_UInt8 kek[QEL_BBTS_KEY_SIZE];  // first 16 bytes of SHA-1 of the DRM key
    ZPR_UInt8 current_traffic_key[QEL_BBTS_KEY_SIZE];
    ZPR_UInt8 next_traffic_key[QEL_BBTS_KEY_SIZE];
    ZPR_UInt8* fixed_iv;  // owned 16-byte copy, or null when the IV varies per crypto period
    ZPR_Int32 single_key_layer;
    ZPR_UInt32 crypto_period;  // seconds; rebuilds the KSM's key lifetime on a DRM reset
};

// Creates the encrypter and builds and serializes the first KSM into `ksm_section` (table_id
// 0x80 | (first_period_index & 1)). Without a seed every traffic key, and every IV unless a fixed
// IV is given, is random. -10003 for missing arguments or a service id in single-key-layer mode,
// -10005 for a protection other than 3, -120016 when random bytes are unavailable.
ZPR_Result QEL_BbtsKeyStreamEncrypter_Create(ZPR_Int32 protection, const ZPR_UInt8* drm_key,
                                             const ZPR_UInt8* cid_extension, ZPR_Int32 is_service,
                                             ZPR_UInt32 crypto_period, const ZPR_UInt8* seed, ZPR_Size seed_length,
                                             ZPR_UInt32 first_period_index, const ZPR_UInt8* fixed_iv,
                                             ZPR_Int32 single_key_layer, QEL_KsmTable* ksm_section,
                                             const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size,
                                             QEL_BbtsKeyStreamEncrypter** encrypter);

// Encrypts the payload in place from the period's IV and sets the scrambling control to the key's
// parity (3 odd, 2 even); a packet without payload is left as it is.
ZPR_Result QEL_BbtsKeyStreamEncrypter_EncryptPacket(QEL_BbtsKeyStreamEncrypter* encrypter, QEL_Mpeg2TsPacket* packet);

// The scrambling control EncryptPacket gives a packet now: 3 under the odd key, 2 under the even.
ZPR_UInt32 QEL_BbtsKeyStreamEncrypter_GetScramblingControl(const QEL_BbtsKeyStreamEncrypter* encrypter);

// Encrypts payloads in place exactly as EncryptPacket would encrypt them now, several side by
// side; for packets already written out whose scrambling control was set from
// GetScramblingControl. Payloads must not overlap.
ZPR_Result QEL_BbtsKeyStreamEncrypter_EncryptPayloads(const QEL_BbtsKeyStreamEncrypter* encrypter,
                                                      const QEL_AesCbcMessage* payloads, ZPR_Size count);

// Advances the derivation index by one; nothing else.
QEL_BbtsKeyStreamEncrypter* QEL_BbtsKeyStreamEncrypter_NextCryptoPeriod(QEL_BbtsKeyStreamEncrypter* encrypter);

// Makes the announced next key current, derives a new next key (at period index + 1), toggles the
// parity and the KSM's table_id and re-serializes the KSM. Does nothing in single-key-layer mode.
// A failure leaves the keys and the KSM as they were.
ZPR_Result QEL_BbtsKeyStreamEncrypter_RotateKeys(QEL_BbtsKeyStreamEncrypter* encrypter);

// Re-keys the KSM for a new DRM key and content id extension without touching the traffic keys:
// new MAC key, key material re-wrapped under the new KEK, new addressing record, table_id toggled.
// Access criteria: bytes with a non-zero size replace them, NULL with size 0xFFFFFFFF removes
// them, anything else keeps them. -10004 in single-key-layer mode. A failure changes nothing.
ZPR_Result QEL_BbtsKeyStreamEncrypter_ResetDrm(QEL_BbtsKeyStreamEncrypter* encrypter, const ZPR_UInt8* drm_key,
                                               const ZPR_UInt8* cid_extension, ZPR_Int32 is_service,
                                               const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size);

// Frees everything the encrypter owns, wiping key material first; the KSM section stays with its
// owner. Null is accepted.
void QEL_BbtsKeyStreamEncrypter_Destroy(QEL_BbtsKeyStreamEncrypter* encrypter);

// 16 bytes: random without a seed; else the first 16 bytes of HMAC-SHA1(seed, label || counter as
// 4 bytes big-endian).
ZPR_Result QEL_BbtsDeriveKey(ZPR_Size seed_length, ZPR_UInt8* out, const char* label, const ZPR_UInt8* seed,
                             ZPR_UInt32 counter);
