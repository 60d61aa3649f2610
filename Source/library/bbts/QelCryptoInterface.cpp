/*
 * Implements the crypto interface in software: keys are heap records of plain bytes that are
 * fetched through a key lookup function, derived by SHA-1 and unwrapped by AES-CBC, and that are
 * wiped before they are freed. QEL_SoftwareCryptoInterface_Create packs the caller's lookup pair
 * into the table's user data, which every operation receives first. Among the operations only
 * GetKey reads that user data. Decrypters wrap an AES-CBC decrypter behind the record's Process
 * and Destroy pointers. The key map keeps content id and 16-byte key entries in a list, and
 * QEL_KeyMap_LookupKey lets it serve as such a lookup function.
 */
#include "QelCryptoInterface.h"

#include <cstring>
#include <new>

#include "QelAesCbc.h"
#include "QelDigest.h"
#include "QelHmac.h"

// Writes through a volatile pointer so that every zero store is kept, even when the memory is
// freed right after. A null pointer does nothing, whatever the size.
void QEL_WipeKeyMaterial(void* data, std::size_t size) {
    if (data == nullptr) return;
    volatile ZPR_UInt8* p = static_cast<volatile ZPR_UInt8*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// ORs the XOR of every byte pair, so the loop always reads all n bytes instead of stopping at the
// first difference. An n of 0 gives 1. Example: bytes 0x12 and 0x13 leave difference 0x01, which
// gives 0.
int QEL_ConstantTimeEquals(const ZPR_UInt8* a, const ZPR_UInt8* b, std::size_t n) {
    ZPR_UInt8 difference = 0;
    for (std::size_t i = 0; i < n; ++i) difference |= static_cast<ZPR_UInt8>(a[i] ^ b[i]);
    return difference == 0 ? 1 : 0;
}

namespace {

// Stored as the interface's user_data: the caller's lookup function together with its own user
// data, which is passed back to it on every call.
struct LookupPair {
    void* user_data;
    QEL_KeyLookupFunction function;
};

// Value-initializes the record, so its bytes start zeroed and only size is set. Gives null when
// allocation fails.
QEL_CryptoKey* NewKey(ZPR_UInt32 size) {
    QEL_CryptoKey* key = new (std::nothrow) QEL_CryptoKey{};
    if (key != nullptr) key->size = size;
    return key;
}

// Wipes the whole record, both bytes and size, before freeing it.
void DeleteKey(QEL_CryptoKey* key) {
    if (key == nullptr) return;
    QEL_WipeKeyMaterial(key, sizeof(*key));
    delete key;
}

// The IV for UnwrapKey's CBC decryption.
constexpr ZPR_UInt8 kZeroIv[QEL_AES_BLOCK_SIZE] = {};

}  // namespace

// On any failure *crypto_interface stays null, and the pair is freed when the table cannot be
// allocated. The table is initialized by position, so the function order must match the field
// order of QEL_CryptoInterface.
ZPR_Result QEL_SoftwareCryptoInterface_Create(void* lookup_user_data, QEL_KeyLookupFunction lookup,
                                              QEL_CryptoInterface** crypto_interface) {
    if (crypto_interface == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *crypto_interface = nullptr;
    LookupPair* pair = new (std::nothrow) LookupPair{lookup_user_data, lookup};
    if (pair == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_CryptoInterface* table = new (std::nothrow) QEL_CryptoInterface{
        pair,
        QEL_SoftwareCrypto_GetKey,
        QEL_SoftwareCrypto_DeriveKey,
        QEL_SoftwareCrypto_ExportKey,
        QEL_SoftwareCrypto_GetInfo,
        QEL_SoftwareCrypto_CompareKeys,
        QEL_SoftwareCrypto_FreeKey,
        QEL_SoftwareCrypto_UnwrapKey,
        QEL_SoftwareCrypto_ComputeHmac,
        QEL_SoftwareCrypto_CreateDecrypter,
    };
    if (table == nullptr) {
        delete pair;
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    *crypto_interface = table;
    return ZPR_SUCCESS;
}

// Frees the lookup pair first and then the table. After this, copies of the table taken by value
// point at freed user data.
void QEL_SoftwareCryptoInterface_Destroy(QEL_CryptoInterface* crypto_interface) {
    if (crypto_interface == nullptr) return;
    delete static_cast<LookupPair*>(crypto_interface->user_data);
    delete crypto_interface;
}

// Allocates a 16-byte key and lets the lookup function fill its bytes. If the lookup fails, the
// zeroed key is wiped and freed and the lookup's own result is returned unchanged.
ZPR_Result QEL_SoftwareCrypto_GetKey(void* user_data, const char* key_id, QEL_CryptoKey** key) {
    if (user_data == nullptr || key == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *key = nullptr;
    const LookupPair* pair = static_cast<const LookupPair*>(user_data);
    if (pair->function == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_CryptoKey* fetched = NewKey(QEL_KEY_MAP_KEY_SIZE);
    if (fetched == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Size size = QEL_KEY_MAP_KEY_SIZE;
    ZPR_Result result = pair->function(pair->user_data, key_id, fetched->bytes, &size);
    if (result != ZPR_SUCCESS) {
        DeleteKey(fetched);
        return result;
    }
    *key = fetched;
    return ZPR_SUCCESS;
}

// The derived key is the first 16 of the 20 SHA-1 digest bytes over the key's size bytes. The
// digest is wiped on both the success and the failure path.
ZPR_Result QEL_SoftwareCrypto_DeriveKey(void*, const QEL_CryptoKey* key, QEL_CryptoKey** derived) {
    if (key == nullptr || derived == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *derived = nullptr;
    QEL_CryptoKey* result_key = NewKey(16);
    if (result_key == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_UInt8 digest[QEL_SHA1_DIGEST_SIZE];
    ZPR_Result result = QEL_ComputeDigest(QEL_DIGEST_SHA1, key->bytes, key->size, digest);
    if (result == ZPR_SUCCESS) std::memcpy(result_key->bytes, digest, 16);
    QEL_WipeKeyMaterial(digest, sizeof(digest));
    if (result != ZPR_SUCCESS) {
        DeleteKey(result_key);
        return result;
    }
    *derived = result_key;
    return ZPR_SUCCESS;
}

// After a successful call, *size holds the key's size. For example, exporting a 16-byte key into a
// 20-byte buffer leaves *size at 16.
ZPR_Result QEL_SoftwareCrypto_ExportKey(void*, const QEL_CryptoKey* key, ZPR_UInt8* buffer, ZPR_Size* size) {
    if (key == nullptr || size == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (buffer != nullptr) {
        if (*size < key->size) {
            *size = key->size;
            return ZPR_ERROR_NOT_ENOUGH_SPACE;
        }
        std::memcpy(buffer, key->bytes, key->size);
    }
    *size = key->size;
    return ZPR_SUCCESS;
}

// Reports zero for both values. Either pointer may be null.
ZPR_Result QEL_SoftwareCrypto_GetInfo(void*, ZPR_UInt32* info1, ZPR_UInt32* info2) {
    if (info1 != nullptr) *info1 = 0;
    if (info2 != nullptr) *info2 = 0;
    return ZPR_SUCCESS;
}

// A null out-pointer is not an error. Null keys or keys of different sizes compare unequal without
// their bytes being read, and only keys of equal size reach the constant-time check.
ZPR_Result QEL_SoftwareCrypto_CompareKeys(void*, const QEL_CryptoKey* a, const QEL_CryptoKey* b, ZPR_Int32* equal) {
    if (equal == nullptr) return ZPR_SUCCESS;
    *equal = (a != nullptr && b != nullptr && a->size == b->size &&
              QEL_ConstantTimeEquals(a->bytes, b->bytes, a->size))
                 ? 1
                 : 0;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_SoftwareCrypto_FreeKey(void*, QEL_CryptoKey* key) {
    DeleteKey(key);
    return ZPR_SUCCESS;
}

// The output pointer is checked first so that it can be cleared, then the inputs are checked.
// Wrapped sizes above 20 and key-encryption keys that are not QEL_AES_KEY_SIZE bytes are refused.
// A size of 0 gives an empty key without calling the cipher. Otherwise the whole wrapped buffer is
// CBC-decrypted into the new key, whose size equals the wrapped size.
ZPR_Result QEL_SoftwareCrypto_UnwrapKey(void*, const QEL_CryptoKey* kek, const ZPR_UInt8* wrapped, ZPR_Size size,
                                        QEL_CryptoKey** key) {
    if (key == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *key = nullptr;
    if (kek == nullptr || (wrapped == nullptr && size != 0)) return ZPR_ERROR_INVALID_PARAMETERS;
    if (size > QEL_CRYPTO_KEY_MAX_SIZE || kek->size != QEL_AES_KEY_SIZE) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_CryptoKey* unwrapped = NewKey(size);
    if (unwrapped == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Result result = size == 0 ? ZPR_SUCCESS
                                  : QEL_AesCbcDecrypt(kek->bytes, kZeroIv, wrapped, size, unwrapped->bytes);
    if (result != ZPR_SUCCESS) {
        DeleteKey(unwrapped);
        return result;
    }
    *key = unwrapped;
    return ZPR_SUCCESS;
}

// Computes HMAC-SHA1 over data, keyed with the key's size bytes. mac must hold
// QEL_CRYPTO_HMAC_SIZE (20) bytes.
ZPR_Result QEL_SoftwareCrypto_ComputeHmac(void*, const QEL_CryptoKey* key, const ZPR_UInt8* data, ZPR_Size size,
                                          ZPR_UInt8* mac) {
    if (key == nullptr || mac == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    return QEL_ComputeHmac(QEL_DIGEST_SHA1, key->bytes, key->size, data, size, mac);
}

// The record is filled only after the AES decrypter exists, so a failed creation frees just the
// empty record. The caller owns both afterwards and releases them through the record's Destroy.
ZPR_Result QEL_SoftwareCrypto_CreateDecrypter(void*, const ZPR_UInt8* key, ZPR_Size key_size, const ZPR_UInt8* iv,
                                              QEL_CryptoCipher** cipher) {
    if (cipher == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *cipher = nullptr;
    // The cipher reads 16 key bytes: a shorter key would be read past its end.
    if (key == nullptr || iv == nullptr || key_size < QEL_AES_KEY_SIZE) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_CryptoCipher* record = new (std::nothrow) QEL_CryptoCipher{};
    if (record == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_AesCbcDecrypter* decrypter = nullptr;
    ZPR_Result result = QEL_AesCbcDecrypter_Create(key, iv, &decrypter);
    if (result != ZPR_SUCCESS) {
        delete record;
        return result;
    }
    record->state = decrypter;
    record->Process = QEL_SoftwareCrypto_DecrypterProcess;
    record->Destroy = QEL_SoftwareCrypto_DecrypterDestroy;
    *cipher = record;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_SoftwareCrypto_DecrypterProcess(void* state, const ZPR_UInt8* input, ZPR_Size size,
                                               ZPR_UInt8* output) {
    return QEL_AesCbcDecrypter_Decrypt(static_cast<const QEL_AesCbcDecrypter*>(state), input, size, output);
}

// Frees the record even when its state is null.
void QEL_SoftwareCrypto_DecrypterDestroy(QEL_CryptoCipher* cipher) {
    if (cipher == nullptr) return;
    QEL_AesCbcDecrypter* decrypter = static_cast<QEL_AesCbcDecrypter*>(cipher->state);
    if (decrypter != nullptr) {
        // The key schedules are key material: wipe them before the decrypter frees them.
        if (decrypter->dec_block_cipher != nullptr)
            QEL_WipeKeyMaterial(decrypter->dec_block_cipher, sizeof(QEL_AesBlockCipher));
        if (decrypter->enc_block_cipher != nullptr)
            QEL_WipeKeyMaterial(decrypter->enc_block_cipher, sizeof(QEL_AesBlockCipher));
        QEL_AesCbcDecrypter_Destroy(decrypter);
    }
    delete cipher;
}

// ---- Key map ----

namespace {

// Wipes the 16 key bytes, then destructs the content id text and frees the entry.
void DestroyEntry(QEL_KeyMapEntry* entry) {
    if (entry == nullptr) return;
    QEL_WipeKeyMaterial(entry->key, sizeof(entry->key));
    ZPR_String_Destruct(&entry->content_id);
    delete entry;
}

// Searches linearly in insertion order and returns the first exact, case-sensitive match. A null
// content id is searched as the empty text.
QEL_KeyMapEntry* FindEntry(const QEL_KeyMap* map, const char* content_id) {
    const char* wanted = content_id != nullptr ? content_id : "";
    for (ZPR_ListItem* item = ZPR_List_GetFirstItem(map->entries); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        QEL_KeyMapEntry* entry = static_cast<QEL_KeyMapEntry*>(ZPR_ListItem_GetData(item));
        if (std::strcmp(ZPR_String_GetText(&entry->content_id), wanted) == 0) return entry;
    }
    return nullptr;
}

}  // namespace

// If the list cannot be created, the map is freed and *map stays null.
ZPR_Result QEL_KeyMap_Create(QEL_KeyMap** map) {
    if (map == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *map = nullptr;
    QEL_KeyMap* created = new (std::nothrow) QEL_KeyMap{};
    if (created == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    ZPR_Result result = ZPR_List_Create(&created->entries);
    if (result != ZPR_SUCCESS) {
        delete created;
        return result;
    }
    *map = created;
    return ZPR_SUCCESS;
}

// An existing entry's key is overwritten in place, so a content id never appears twice. A null or
// empty content id is not assigned, and the entry's text stays as constructed. If appending to the
// list fails, the new entry is wiped and freed.
ZPR_Result QEL_KeyMap_SetKey(QEL_KeyMap* map, const char* content_id, const ZPR_UInt8* key) {
    if (map == nullptr || key == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (QEL_KeyMapEntry* existing = FindEntry(map, content_id)) {
        std::memcpy(existing->key, key, QEL_KEY_MAP_KEY_SIZE);
        return ZPR_SUCCESS;
    }
    QEL_KeyMapEntry* entry = new (std::nothrow) QEL_KeyMapEntry{};
    if (entry == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (content_id != nullptr && content_id[0] != '\0') {
        ZPR_Result result = ZPR_String_Assign(&entry->content_id, content_id);
        if (result != ZPR_SUCCESS) {
            DestroyEntry(entry);
            return result;
        }
    }
    std::memcpy(entry->key, key, QEL_KEY_MAP_KEY_SIZE);
    ZPR_Result result = ZPR_List_AddData(map->entries, entry);
    if (result != ZPR_SUCCESS) DestroyEntry(entry);
    return result;
}

// The pointer points into the entry itself, so a later SetKey with the same id changes the bytes
// it sees.
const ZPR_UInt8* QEL_KeyMap_GetKey(const QEL_KeyMap* map, const char* content_id) {
    if (map == nullptr) return nullptr;
    const QEL_KeyMapEntry* entry = FindEntry(map, content_id);
    return entry != nullptr ? entry->key : nullptr;
}

// With a null buffer, reports 16 without looking anything up. A buffer shorter than 16 is refused
// before the lookup. On success *size is left unchanged.
ZPR_Result QEL_KeyMap_LookupKey(void* map, const char* key_id, ZPR_UInt8* buffer, ZPR_Size* size) {
    if (size == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (buffer == nullptr) {
        *size = QEL_KEY_MAP_KEY_SIZE;
        return ZPR_SUCCESS;
    }
    if (*size < QEL_KEY_MAP_KEY_SIZE) return ZPR_ERROR_NOT_ENOUGH_SPACE;
    const ZPR_UInt8* key = QEL_KeyMap_GetKey(static_cast<const QEL_KeyMap*>(map), key_id);
    if (key == nullptr) return ZPR_ERROR_NO_SUCH_ITEM;
    std::memcpy(buffer, key, QEL_KEY_MAP_KEY_SIZE);
    return ZPR_SUCCESS;
}

// Pairs the map with LookupKey so that both can be given to QEL_SoftwareCryptoInterface_Create.
// The map must outlive any interface that uses this pair.
QEL_KeyLookup QEL_KeyMap_GetKeyLookup(QEL_KeyMap* map) { return QEL_KeyLookup{map, QEL_KeyMap_LookupKey}; }

// Wipes and frees each entry before destroying the list itself. A map whose list was never made is
// simply freed.
void QEL_KeyMap_Destroy(QEL_KeyMap* map) {
    if (map == nullptr) return;
    if (map->entries != nullptr) {
        for (ZPR_ListItem* item = ZPR_List_GetFirstItem(map->entries); item != nullptr;
             item = ZPR_ListItem_GetNext(item)) {
            DestroyEntry(static_cast<QEL_KeyMapEntry*>(ZPR_ListItem_GetData(item)));
        }
        ZPR_List_Destroy(map->entries);
    }
    delete map;
}
