#pragma once
// The key operations of the decrypt side. Keys are handles that only the interface looks into; the
// software interface holds them as plain bytes and fetches DRM keys through a key lookup function,
// for example the one of a key map filled from the command line.

#include <cstddef>

#include "ZprResults.h"
#include "ZprList.h"
#include "ZprString.h"

inline constexpr ZPR_Size QEL_CRYPTO_KEY_MAX_SIZE = 20;
inline constexpr ZPR_Size QEL_CRYPTO_HMAC_SIZE = 20;
inline constexpr ZPR_Size QEL_KEY_MAP_KEY_SIZE = 16;

// Software key handle.
struct QEL_CryptoKey {
    ZPR_UInt8 bytes[QEL_CRYPTO_KEY_MAX_SIZE];
    ZPR_UInt32 size;
};

// A payload decrypter made by CreateDecrypter. Process decrypts `size` bytes from `input` to
// `output` (which may be `input`), starting from the cipher's IV at every call.
struct QEL_CryptoCipher {
    void* state;
    ZPR_Result (*Process)(void* state, const ZPR_UInt8* input, ZPR_Size size, ZPR_UInt8* output);
    void (*Destroy)(QEL_CryptoCipher* cipher);
};

// Fetches the 16-byte key of a content id. With a null buffer only the size (16) is reported.
using QEL_KeyLookupFunction = ZPR_Result (*)(void* user_data, const char* key_id, ZPR_UInt8* buffer,
                                             ZPR_Size* size);

struct QEL_KeyLookup {
    void* user_data;
    QEL_KeyLookupFunction function;
};

// User data and nine operations, copied by value. Every operation takes the user data first.
struct QEL_CryptoInterface {
    void* user_data;
    ZPR_Result (*GetKey)(void* user_data, const char* key_id, QEL_CryptoKey** key);
    ZPR_Result (*DeriveKey)(void* user_data, const QEL_CryptoKey* key, QEL_CryptoKey** derived);
    // With a null buffer only *size is set to the key's size; with a buffer, a *size smaller than
    // the key gives -10011.
    ZPR_Result (*ExportKey)(void* user_data, const QEL_CryptoKey* key, ZPR_UInt8* buffer, ZPR_Size* size);
    ZPR_Result (*GetInfo)(void* user_data, ZPR_UInt32* info1, ZPR_UInt32* info2);
    ZPR_Result (*CompareKeys)(void* user_data, const QEL_CryptoKey* a, const QEL_CryptoKey* b, ZPR_Int32* equal);
    ZPR_Result (*FreeKey)(void* user_data, QEL_CryptoKey* key);
    ZPR_Result (*UnwrapKey)(void* user_data, const QEL_CryptoKey* kek, const ZPR_UInt8* wrapped, ZPR_Size size,
                            QEL_CryptoKey** key);
    ZPR_Result (*ComputeHmac)(void* user_data, const QEL_CryptoKey* key, const ZPR_UInt8* data, ZPR_Size size,
                              ZPR_UInt8* mac /* 20 bytes */);
    ZPR_Result (*CreateDecrypter)(void* user_data, const ZPR_UInt8* key, ZPR_Size key_size, const ZPR_UInt8* iv,
                                  QEL_CryptoCipher** cipher);
};

// Software interface over a key lookup pair. The interface record is the caller's until
// QEL_SoftwareCryptoInterface_Destroy; copies of it stay usable as long as it lives.
ZPR_Result QEL_SoftwareCryptoInterface_Create(void* lookup_user_data, QEL_KeyLookupFunction lookup,
                                              QEL_CryptoInterface** crypto_interface);
void QEL_SoftwareCryptoInterface_Destroy(QEL_CryptoInterface* crypto_interface);

// The operations of the software interface.
ZPR_Result QEL_SoftwareCrypto_GetKey(void* user_data, const char* key_id, QEL_CryptoKey** key);
ZPR_Result QEL_SoftwareCrypto_DeriveKey(void* user_data, const QEL_CryptoKey* key, QEL_CryptoKey** derived);
ZPR_Result QEL_SoftwareCrypto_ExportKey(void* user_data, const QEL_CryptoKey* key, ZPR_UInt8* buffer,
                                        ZPR_Size* size);
ZPR_Result QEL_SoftwareCrypto_GetInfo(void* user_data, ZPR_UInt32* info1, ZPR_UInt32* info2);
ZPR_Result QEL_SoftwareCrypto_CompareKeys(void* user_data, const QEL_CryptoKey* a, const QEL_CryptoKey* b,
                                          ZPR_Int32* equal);
ZPR_Result QEL_SoftwareCrypto_FreeKey(void* user_data, QEL_CryptoKey* key);
ZPR_Result QEL_SoftwareCrypto_UnwrapKey(void* user_data, const QEL_CryptoKey* kek, const ZPR_UInt8* wrapped,
                                        ZPR_Size size, QEL_CryptoKey** key);
ZPR_Result QEL_SoftwareCrypto_ComputeHmac(void* user_data, const QEL_CryptoKey* key, const ZPR_UInt8* data,
                                          ZPR_Size size, ZPR_UInt8* mac);
ZPR_Result QEL_SoftwareCrypto_CreateDecrypter(void* user_data, const ZPR_UInt8* key, ZPR_Size key_size,
                                              const ZPR_UInt8* iv, QEL_CryptoCipher** cipher);
ZPR_Result QEL_SoftwareCrypto_DecrypterProcess(void* state, const ZPR_UInt8* input, ZPR_Size size,
                                               ZPR_UInt8* output);
void QEL_SoftwareCrypto_DecrypterDestroy(QEL_CryptoCipher* cipher);

// Content id text -> 16-byte key, in insertion order; content ids match exactly (case-sensitive).
struct QEL_KeyMapEntry {
    ZPR_String content_id;
    ZPR_UInt8 key[QEL_KEY_MAP_KEY_SIZE];
};

struct QEL_KeyMap {
    ZPR_List* entries;  // of QEL_KeyMapEntry*
};

ZPR_Result QEL_KeyMap_Create(QEL_KeyMap** map);
// Overwrites the key of an entry with the same content id, else appends one. A null content id is
// the empty text; a null map or key gives -10003.
ZPR_Result QEL_KeyMap_SetKey(QEL_KeyMap* map, const char* content_id, const ZPR_UInt8* key);
// The entry's 16 bytes, or null.
const ZPR_UInt8* QEL_KeyMap_GetKey(const QEL_KeyMap* map, const char* content_id);
// A QEL_KeyLookupFunction whose user data is the map: -10011 for a size below 16, -10012 for an
// unknown content id.
ZPR_Result QEL_KeyMap_LookupKey(void* map, const char* key_id, ZPR_UInt8* buffer, ZPR_Size* size);
QEL_KeyLookup QEL_KeyMap_GetKeyLookup(QEL_KeyMap* map);
// Wipes every key before its memory is freed. A null map is accepted.
void QEL_KeyMap_Destroy(QEL_KeyMap* map);

// Overwrites key material in a way the compiler cannot drop as a dead store.
void QEL_WipeKeyMaterial(void* data, std::size_t size);
// 1 when the n bytes are equal; the time taken does not depend on where they differ.
int QEL_ConstantTimeEquals(const ZPR_UInt8* a, const ZPR_UInt8* b, std::size_t n);
