#pragma once
// The key stream message (KSM, also called ECM): the in-memory record, its construction from
// parameters, its byte format with the truncated HMAC-SHA1 MACs, and the access criteria block.
//
// Ownership: a KSM record owns its byte arrays (allocated with new[]), its programme, service and
// access criteria records (new) and frees them in Destroy. Code that replaces one of them frees
// the old one the same way (delete[] / delete / QEL_KSM_AccessCriteria_Destroy).

#include "ZprDataBuffer.h"
#include "ZprList.h"
#include "ZprResults.h"

// Flags word, the first two bytes of a KSM.
inline constexpr ZPR_UInt16 QEL_KSM_PROTOCOL_VERSION_MASK = 0xF000;
inline constexpr ZPR_UInt16 QEL_KSM_PROTOCOL_VERSION = 1;
inline constexpr ZPR_UInt16 QEL_KSM_FLAG_ACCESS_CRITERIA = 0x0100;
inline constexpr ZPR_UInt16 QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK = 0x00E0;
inline constexpr ZPR_UInt16 QEL_KSM_FLAG_NEXT_KEY = 0x0008;
inline constexpr ZPR_UInt16 QEL_KSM_FLAG_TIMESTAMP = 0x0004;
inline constexpr ZPR_UInt16 QEL_KSM_FLAG_PROGRAMME = 0x0002;
inline constexpr ZPR_UInt16 QEL_KSM_FLAG_SERVICE = 0x0001;

// Protection byte: content_key_index (bits 7-4), odd (bit 3), cipher_mode (bits 2-0).
inline constexpr ZPR_UInt8 QEL_KSM_PROTECTION_ODD = 0x08;
inline constexpr ZPR_UInt8 QEL_KSM_CIPHER_MODE_ECB = 0;
inline constexpr ZPR_UInt8 QEL_KSM_CIPHER_MODE_CBC = 1;
inline constexpr ZPR_UInt8 QEL_KSM_CIPHER_MODE_CSA = 2;
inline constexpr ZPR_UInt8 QEL_KSM_CONTENT_KEY_INDEX_DRM_KEY = 0;
inline constexpr ZPR_UInt8 QEL_KSM_CONTENT_KEY_INDEX_BBTS = 15;

inline constexpr ZPR_Size QEL_KSM_MAC_SIZE = 12;
inline constexpr ZPR_Size QEL_KSM_MAX_KEY_MATERIAL_SIZE = 128;
inline constexpr ZPR_Size QEL_KSM_KEY_SIZE = 16;
inline constexpr ZPR_Size QEL_KSM_IV_SIZE = 16;
inline constexpr ZPR_Size QEL_KSM_CID_EXTENSION_SIZE = 4;
inline constexpr ZPR_Size QEL_KSM_ENCRYPTED_PEK_SIZE = 16;

// Access criteria: byte 0 (reserved), byte 1 the count, then per criterion tag, length, value.
struct QEL_KSM_AccessCriteria {
    ZPR_UInt8 reserved_byte;  // as parsed; the KSM serializer writes 0
    ZPR_List* descriptors;    // raw QEL_Descriptor records, owned
};

struct QEL_KSM_Programme {
    ZPR_UInt8 permission_flag;  // non-zero: a permissions byte is present
    ZPR_UInt8 permissions;
    ZPR_UInt8 encrypted_pek[QEL_KSM_ENCRYPTED_PEK_SIZE];  // on the wire only with a service block too
    ZPR_UInt8 cid_extension[QEL_KSM_CID_EXTENSION_SIZE];
    ZPR_Int32 signed_payload_size;  // set by the parser: leading KSM bytes covered by mac
    ZPR_UInt8 mac[QEL_KSM_MAC_SIZE];
};

struct QEL_KSM_Service {
    ZPR_UInt8 cid_extension[QEL_KSM_CID_EXTENSION_SIZE];
    ZPR_Int32 signed_payload_size;  // set by the parser
    ZPR_UInt8 mac[QEL_KSM_MAC_SIZE];
};

struct QEL_Mpeg2TsCryptKSM;

struct QEL_KSM {
    ZPR_UInt16 flags;
    const ZPR_UInt8* source_data;  // bytes a parsed record came from (not owned); null after Create
    ZPR_UInt8* enc_key_material;   // key_material_size bytes, or null
    ZPR_UInt8 key_material_size;
    ZPR_UInt8* next_enc_key_material;  // key_material_size bytes, or null
    ZPR_UInt8 key_lifetime;            // code 1..7
    ZPR_UInt64 timestamp;              // low 40 bits
    QEL_KSM_AccessCriteria* access_criteria;
    QEL_KSM_Programme* programme;
    QEL_KSM_Service* service;
    ZPR_UInt8* mac_key;  // null in a parsed record
    ZPR_UInt32 mac_key_size;
    void (*Destroy)(QEL_Mpeg2TsCryptKSM* ksm);  // owners free a KSM through this slot
};

struct QEL_Mpeg2TsCryptKSM {
    QEL_KSM base;
    ZPR_UInt8 protection;
    ZPR_UInt8 iv_size;
    ZPR_UInt8* iv;       // iv_size bytes, or null
    ZPR_UInt8* next_iv;  // iv_size bytes, or null
};

// Crypto period in whole seconds to the key lifetime code (1 -> 1, 2-3 -> 2, ... 64-120 -> 7);
// 0 or above 120 gives -10003.
ZPR_Result QEL_KSM_CryptoPeriodToKeyLifetime(ZPR_Int32 crypto_period, ZPR_UInt8* key_lifetime);

// Builds a KSM; every argument is copied. key_material, next_key_material, iv and next_iv are 16
// bytes each; access_criteria (ac_size bytes, the wire layout of the block) may be null.
// content_key_index 15 gives cipher mode CBC, 0 (service only) cipher mode CSA; anything else,
// missing arguments or a crypto period outside 1..120 give -10003. *ksm is null on failure.
ZPR_Result QEL_Mpeg2TsCryptKSM_Create(ZPR_Int32 content_key_index, ZPR_Int32 crypto_period, ZPR_Int32 odd,
                                      const ZPR_UInt8* key_material, const ZPR_UInt8* next_key_material,
                                      const ZPR_UInt8* iv, const ZPR_UInt8* next_iv,
                                      const QEL_KSM_Programme* programme, const QEL_KSM_Service* service,
                                      const ZPR_UInt8* mac_key, ZPR_Size mac_key_size,
                                      const ZPR_UInt8* access_criteria, ZPR_Size ac_size,
                                      QEL_Mpeg2TsCryptKSM** ksm);

// Writes the KSM into a new data buffer of exactly its size and stores the MACs it computes in the
// programme and service records. The buffer is handed out as soon as it exists: the caller
// destroys it, also when the call fails afterwards.
ZPR_Result QEL_Mpeg2TsCryptKSM_Serialize(QEL_Mpeg2TsCryptKSM* m2ksm, ZPR_DataBuffer** buffer);

// Size of the KSM that Serialize would write, so that callers can check limits before they
// change any state. -10003 for null arguments.
ZPR_Result QEL_Mpeg2TsCryptKSM_GetSize(const QEL_Mpeg2TsCryptKSM* m2ksm, ZPR_Size* size);

// Parses one KSM of exactly `size` bytes. The record points into `data` (source_data), which the
// caller keeps alive while it uses the record. MACs are not checked here. A key material size
// outside 1..128 is skipped: the record then has key_material_size 0 and no key material.
ZPR_Result QEL_KSM_CreateFromBuffer(const ZPR_UInt8* data, ZPR_Size size, QEL_Mpeg2TsCryptKSM** ksm);

// Frees the base part's members (key materials, access criteria, programme, service, MAC key).
void QEL_KSM_Destruct(QEL_KSM* ksm);
// Frees everything the record owns and the record; null is accepted.
void QEL_Mpeg2TsCryptKSM_Destroy(QEL_Mpeg2TsCryptKSM* ksm);

// Flips the odd/even bit of the protection byte; the MACs change with the next Serialize.
void QEL_Mpeg2TsCryptKSM_ToggleOddEven(QEL_Mpeg2TsCryptKSM* ksm);

// Zeroes the record and copies the 16-byte encrypted_pek (when given) and the 4-byte
// cid_extension; -10003 for a null record or cid_extension.
ZPR_Result QEL_KSM_Programme_Construct(QEL_KSM_Programme* programme, const ZPR_UInt8* encrypted_pek,
                                       const ZPR_UInt8* cid_extension);
ZPR_Result QEL_KSM_Service_Construct(QEL_KSM_Service* service, const ZPR_UInt8* cid_extension);

// *size holds the bytes available on entry and the bytes the block used on success.
ZPR_Result QEL_KSM_AccessCriteria_Parse(const ZPR_UInt8* data, ZPR_Size* size,
                                        QEL_KSM_AccessCriteria** access_criteria);
// *size holds the room on entry and the needed size on return (also with -10011 for too little
// room, so a call with room 0 asks for the size).
ZPR_Result QEL_KSM_AccessCriteria_Serialize(const QEL_KSM_AccessCriteria* access_criteria, ZPR_UInt8* out,
                                            ZPR_Size* size);
void QEL_KSM_AccessCriteria_Destroy(QEL_KSM_AccessCriteria* access_criteria);

// Compares two MACs in time independent of where they differ; 1 when equal, else 0.
int QEL_KSM_MacEquals(const ZPR_UInt8* a, const ZPR_UInt8* b, ZPR_Size size);
