#pragma once
// The Marlin CA descriptor (CA_system_ID 0x4AF4) and the TLVs of its private data: the content
// id's middle part (tag 1), the single-key-layer marker (tag 2) and the key derivation (tag 3).

#include "QelCat.h"
#include "QelDescriptors.h"
#include "QelPmt.h"
#include "ZprList.h"
#include "ZprString.h"

inline constexpr ZPR_UInt16 QEL_MARLIN_CA_SYSTEM_ID = 0x4AF4;

inline constexpr ZPR_UInt8 QEL_MARLIN_CA_TLV_CONTENT_ID = 1;
inline constexpr ZPR_UInt8 QEL_MARLIN_CA_TLV_SINGLE_KEY_LAYER = 2;
inline constexpr ZPR_UInt8 QEL_MARLIN_CA_TLV_KDF = 3;

inline constexpr ZPR_Int32 QEL_KDF_NONE = 0;             // the key-encryption key is the DRM key
inline constexpr ZPR_Int32 QEL_KDF_TRUNCATED_SHA1 = 1;   // first 16 bytes of SHA-1 of the DRM key

inline constexpr ZPR_Int32 QEL_TRAFFIC_PROTECTION_BBTS_2_0 = 3;
inline constexpr ZPR_Int32 QEL_TRAFFIC_PROTECTION_DVB_CSA = 4;

// Builds a Marlin CA descriptor for ca_pid. Protection 3 takes any middle (null or empty too) and
// either marker value; protection 4 needs a non-empty middle and no marker; anything else -10003.
ZPR_Result QEL_MarlinCaDescriptor_Create(ZPR_UInt16 ca_pid, const char* middle, ZPR_Int32 single_key_layer,
                                         ZPR_Int32 protection, QEL_Descriptor** descriptor);

// Reads the private data: middle part, protection (3 with a KDF TLV, else 4) and KDF id (may be
// null). -10003 for a non-Marlin descriptor, -10012 without private data or without a middle
// part, -10010 for a bad KDF TLV, -120004 for a TLV running past the data.
ZPR_Result QEL_MarlinCaDescriptor_ParsePrivateData(const QEL_Descriptor* descriptor, ZPR_String* middle,
                                                   ZPR_Int32* protection, ZPR_Int32* kdf_id);

// The first CA descriptor with CA_system_ID 0x4AF4, or null.
QEL_Descriptor* QEL_DescriptorList_FindMarlinCaDescriptor(const ZPR_List* list);
QEL_Descriptor* QEL_Pmt_FindMarlinCaDescriptor(const QEL_Pmt* pmt);
QEL_Descriptor* QEL_Cat_FindMarlinCaDescriptor(const QEL_Cat* cat);
