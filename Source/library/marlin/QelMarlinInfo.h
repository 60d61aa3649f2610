#pragma once
// A bounded, read-only scan of one transport stream that follows PAT -> PMT -> Marlin CA
// descriptor -> KSM and CAT -> Marlin CA descriptor -> rights-URL table, and records what it
// learns: CA system, traffic protection and KDF, content id, rights URLs, elementary streams and
// the Dolby Vision signalling.

#include "QelCat.h"
#include "QelIec62455.h"
#include "QelKsmSection.h"
#include "QelPat.h"
#include "QelPidHandlerMap.h"
#include "QelPmt.h"
#include "QelRightsUrlTable.h"
#include "ZprList.h"
#include "ZprObject.h"
#include "ZprString.h"

inline constexpr ZPR_Int32 QEL_CA_SYSTEM_UNKNOWN = 0;  // another CA system's descriptor in the PMT
inline constexpr ZPR_Int32 QEL_CA_SYSTEM_NONE = 1;
inline constexpr ZPR_Int32 QEL_CA_SYSTEM_MARLIN = 2;

inline constexpr ZPR_Int32 QEL_TRAFFIC_PROTECTION_NONE = 0;
inline constexpr ZPR_Int32 QEL_TRAFFIC_PROTECTION_UNSUPPORTED = 1;

struct QEL_DolbyVisionStreamInfo {
    ZPR_UInt16 pid;
    ZPR_UInt8 version_major;
    ZPR_UInt8 version_minor;
    ZPR_UInt8 profile;
    ZPR_UInt8 level;
    ZPR_Int32 rpu_present;
    ZPR_Int32 el_present;
    ZPR_Int32 bl_present;
};

struct QEL_DolbyVisionInfo {
    ZPR_Int32 sdr_compatible;
    ZPR_Int32 dual_pid;
    QEL_DolbyVisionStreamInfo primary;
    QEL_DolbyVisionStreamInfo secondary;
};

struct QEL_MarlinInfo {
    ZPR_String content_id;
    ZPR_String ca_private_data;  // TLV 1 of the PMT's Marlin CA descriptor
    QEL_Pat pat;
    QEL_Pmt pmt;
    QEL_Cat cat;
    QEL_KsmTable ksm_table;
    QEL_RightsUrlTable rights_url_table;
    ZPR_Int32 ca_system;
    ZPR_Int32 done;
    ZPR_Int32 traffic_protection;
    ZPR_Int32 kdf_id;
    QEL_DolbyVisionInfo* dolby_vision;
    ZPR_Int32 program_number;  // the programme the PAT handler looks for during the scan
};

// Scans `stream` (or, without a stream, returns an empty record). max_packet_count of 1 or more
// stops the scan after that many packets (0 and negative values set no limit);
// max_packets_after_ksm bounds the packets read for a CAT once the KSM is complete; program_number
// 1 selects the first programme of the PAT, any other value the programme with that number (low 16
// bits), 0 gives -10003. -120006 when no complete PMT was found. *info is null on failure.
ZPR_Result QEL_MarlinInfo_Create(ZPR_InputStream* stream, ZPR_Int32 max_packet_count, ZPR_Int32 max_packets_after_ksm,
                                 ZPR_Int32 program_number, QEL_MarlinInfo** info);
void QEL_MarlinInfo_Destroy(QEL_MarlinInfo* info);

ZPR_Int32 QEL_MarlinInfo_GetCaSystem(const QEL_MarlinInfo* info);
// The protection kind; *kdf_id receives the KDF id that goes with it.
ZPR_Int32 QEL_MarlinInfo_GetTrafficProtectionSystem(const QEL_MarlinInfo* info, ZPR_Int32* kdf_id);
// Texts, or null when absent or empty.
const char* QEL_MarlinInfo_GetContentId(const QEL_MarlinInfo* info);
const char* QEL_MarlinInfo_GetRightsIssuerUrl(const QEL_MarlinInfo* info);
const char* QEL_MarlinInfo_GetSilentRightsUrl(const QEL_MarlinInfo* info);
const char* QEL_MarlinInfo_GetPreviewRightsUrl(const QEL_MarlinInfo* info);
// The PMT's QEL_PmtEsEntry list, in PMT order.
const ZPR_List* QEL_MarlinInfo_GetElementaryStreams(const QEL_MarlinInfo* info);
// The Dolby Vision signalling of the PMT, or null when no entry carries a primary Dolby Vision
// stream.
const QEL_DolbyVisionInfo* QEL_MarlinInfo_GetDolbyVisionInfo(QEL_MarlinInfo* info);

// Section handlers of the scan (context: the record).
ZPR_Result QEL_MarlinInfo_OnPatSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);
ZPR_Result QEL_MarlinInfo_OnPmtSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);
ZPR_Result QEL_MarlinInfo_OnKsmSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);
ZPR_Result QEL_MarlinInfo_OnCatSection(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet);
ZPR_Result QEL_MarlinInfo_OnRightsUrlSection(void* context, QEL_PidHandlerMap* map,
                                             const QEL_Mpeg2TsPacket* packet);

// Builds the content id of a KSM (as QEL_MarlinContentId_Build) and classifies its protection
// byte: index 15 with CBC gives 3; index 0 with CSA gives 4 (service-only KSMs; else -10003 with 4
// written); indexes 1..14 give -10009; anything else -10003. The content id stays set on failure.
ZPR_Result QEL_MarlinContentId_BuildWithProtection(const char* middle, const QEL_Mpeg2TsCryptKSM* ksm,
                                                   ZPR_String* content_id, ZPR_Int32* protection);
