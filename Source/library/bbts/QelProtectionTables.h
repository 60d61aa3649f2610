#pragma once
// What the two encrypting streams (time-rotated and adaptive-aware) share around the programme
// they protect: the PAT, PMT, KSM, CAT and rights-URL table they write, with their continuity
// counters and PIDs; the rewrite of each PMT with a Marlin CA descriptor naming the KSM PID; and
// the CAT and rights-URL table that follow it when rights URLs are given. Each stream keeps its
// own packet handlers and decides when the KSM goes out.
//
// PIDs the stream takes for its own tables avoid every PID the input is known to use: the PIDs
// seen, every PID the PAT lists and every elementary-stream and PCR PID of every programme's PMT.
// When the input later turns out to use one of them (a packet on it, a PAT or PMT naming it), the
// table moves to a free PID and the next PMT (or CAT) names the new one; input packets are never
// dropped or mixed with the stream's own.
//
// So that the first tables do not land on PIDs of programmes whose PMT comes later, the first PMT
// that takes PIDs for them waits while the PAT names programmes whose PMT has not come whole yet:
// the output from that PMT on is held, in order and encrypted as it would go out, until every
// such PMT was read, the programme's own PMT comes again, the programme's PCR has run on by a
// second, QEL_HOLD_MAX_BYTES are held, the input (or the buffer a buffer encrypter was given)
// ends, or a key change is due. Then the PIDs are taken, and the PMT, the tables that follow it
// and what was held go out.

#include <array>
#include <bitset>

#include "QelCat.h"
#include "QelKsmSection.h"
#include "QelPat.h"
#include "QelPmt.h"
#include "QelRightsUrlTable.h"
#include "QelStreamFilter.h"
#include "ZprString.h"

// Bounds of the hold: the output held (about 22,000 packets) and the stream time, in 90 kHz PCR
// units, it may span.
inline constexpr ZPR_Size QEL_HOLD_MAX_BYTES = 4u << 20;
inline constexpr ZPR_UInt64 QEL_HOLD_MAX_PCR_TICKS = 90000;

// What a stream queues next once its queue has been read out.
enum QEL_EmissionState : ZPR_Int32 {
    QEL_EMISSION_IDLE = 0,               // the stream's own due work, else the next source packet
    QEL_EMISSION_PMT_QUEUED = 1,         // the CAT when rights URLs are given
    QEL_EMISSION_CAT_QUEUED = 2,         // the rights-URL table
    QEL_EMISSION_RIGHTS_URLS_QUEUED = 3  // what follows the tables in the stream's own order
};

// Owns its sections and content-id text; the KSM's MAC key is wiped when it goes.
struct QEL_ProtectionTables {
    QEL_Pat pat{};
    ZPR_Int32 pat_cc = 0;
    QEL_Pmt pmt{};
    ZPR_Int32 pmt_cc = 0;
    QEL_KsmTable ksm{};
    ZPR_Int32 ksm_cc = 0;
    QEL_Cat cat{};
    ZPR_Int32 cat_cc = 0;
    QEL_RightsUrlTable rights_urls{};
    ZPR_Int32 rights_urls_cc = 0;
    ZPR_UInt16 ksm_pid = QEL_PID_NULL;          // null until set by the caller or taken at the first PMT
    bool ksm_pid_fixed = false;                 // the caller's: the input may not use it
    ZPR_UInt16 rights_urls_pid = QEL_PID_NULL;  // null until a PMT announces the table in the CAT
    ZPR_UInt16 pcr_pid = QEL_PID_NULL;          // of the last PMT whose PIDs were registered
    ZPR_Int32 protection = 0;
    ZPR_Int32 single_key_layer = 0;  // as the PMT's CA descriptor says
    ZPR_String middle = nullptr;     // of the content id, named by the PMT's CA descriptor
    ZPR_Int32 emission_state = QEL_EMISSION_IDLE;

    // The source's CAT as it is gathered; with rights URLs the written CAT carries its
    // descriptors in front of the Marlin one, on one continuity counter.
    QEL_Cat source_cat{};
    QEL_Descriptor* own_cat_descriptor = nullptr;  // in cat.descriptors, naming the rights-URL table PID
    // The PMTs of the other programmes, gathered only to learn their PIDs.
    QEL_Pmt other_pmt{};
    ZPR_UInt16 other_pmt_pid = QEL_PID_NULL;  // of the table being gathered
    // What was last written of the PMT and the CAT (section bytes up to the CRC), so that their
    // version_number changes exactly when their content does.
    ZPR_DataBuffer* last_pmt = nullptr;
    ZPR_DataBuffer* last_cat = nullptr;
    // Programmes of the PAT last noticed: the protected one's number and how many there are.
    ZPR_UInt16 noticed_programme = 0;
    ZPR_Size noticed_programme_count = 0;

    // Set by a stream that lets the tables announce a move at once: the PMT (with the KSM) or the
    // CAT (with the rights-URL table) naming the new PID go out before the input's packet that
    // caused the move, or right after the PAT or PMT that did. Without it the next PMT does.
    QEL_PacketQueue* announce_queue = nullptr;
    QEL_Pmt written_pmt{};                      // the last protected PMT written
    ZPR_UInt16 written_pmt_pid = QEL_PID_NULL;
    ZPR_UInt16 listed_pmt_pid = QEL_PID_NULL;   // the protected programme's, as the last PAT lists it
    ZPR_UInt32 moved = 0;                       // kMovedKsm | kMovedRightsUrls, not yet announced
    ZPR_DataBuffer* announcement = nullptr;
    ZPR_UInt32 announced_packets = 0;           // packets of announcements queued; the stream may reset it
    ZPR_DataBuffer* scratch = nullptr;

    // Until the first PAT names the PMT PID, input packets pass on unchanged: what went out on
    // each PID (continuity counter + 1 and PMT version_number + 1, 0 for none) lets the first
    // protected PMT continue that PID's counter under another version.
    bool pat_seen = false;
    std::array<ZPR_UInt8, QEL_PID_COUNT> passed_cc{};
    std::array<ZPR_UInt8, QEL_PID_COUNT> passed_pmt_version{};

    // The programmes the last PAT lists besides the protected one, those whose PMT came whole, and
    // how many of the listed ones did not.
    std::bitset<65536> listed_programmes;
    std::bitset<65536> read_programmes;
    ZPR_UInt32 unread_programmes = 0;
    // The hold (see above): the PMT that waits, its PID, the output after it and the first PCR in it.
    bool holding = false;
    QEL_Pmt held_pmt{};
    ZPR_UInt16 held_pmt_pid = QEL_PID_NULL;
    ZPR_DataBuffer* held = nullptr;
    ZPR_UInt64 held_first_pcr = 0;
    // What the stream writes behind each PMT, for the PMT that waited: with rights URLs the CAT and
    // their table, and the KSM.
    bool cat_follows_pmt = true;
    bool ksm_follows_pmt = true;

    QEL_ProtectionTables() = default;
    QEL_ProtectionTables(const QEL_ProtectionTables&) = delete;
    QEL_ProtectionTables& operator=(const QEL_ProtectionTables&) = delete;
    ~QEL_ProtectionTables();
};

// Splits a content id given as text (see QEL_MarlinContentId_Parse) into `middle`, which it
// replaces, its 4-byte extension and whether it names a service.
ZPR_Result QEL_ProtectionTables_ParseContentId(const char* content_id, ZPR_String* middle, ZPR_UInt8* cid_extension,
                                               ZPR_Int32* is_service);

// Readies the sections and takes the rights URLs (NULL for none). A URL too long for its TLV is
// refused here rather than at the first PMT, mid-stream.
ZPR_Result QEL_ProtectionTables_Init(QEL_ProtectionTables* tables, const char* rights_issuer_url,
                                     const char* silent_rights_url, const char* preview_rights_url);

// The PAT rule of the encrypting streams (QEL_PacketStream_HandlePat) with, for each complete PAT:
// every PID it lists reserved, a table of the stream's own on one of them moved (-10010 for a KSM
// PID the caller fixed), the other programmes' PMTs followed for their PIDs, and a notice when
// the protected programme is not the only one.
ZPR_Result QEL_ProtectionTables_HandlePat(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                          QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet,
                                          void* pmt_context, QEL_PidHandler pmt_handler,
                                          ZPR_UInt32* packets_written);

// Gives the KSM the caller's PID, which the input may then not use (-10010 when it does).
ZPR_Result QEL_ProtectionTables_FixKsmPid(QEL_ProtectionTables* tables, QEL_PidHandlerMap* map, ZPR_UInt16 pid);

// A packet of the source's CAT, for a stream with rights URLs (register it on PID 1): each
// complete CAT is written again with the Marlin descriptor behind the source's descriptors; one
// that comes before the first PMT is only kept for the CAT that follows that PMT.
ZPR_Result QEL_ProtectionTables_HandleSourceCat(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                                const QEL_Mpeg2TsPacket* packet, ZPR_UInt32* packets_written);

bool QEL_ProtectionTables_HasRightsUrls(const QEL_ProtectionTables* tables);

// Notes an input packet that passes on unchanged (the streams' default handler), for the PMT
// written later on its PID.
void QEL_ProtectionTables_NotePassedPacketOutOfLine(QEL_ProtectionTables* tables, const QEL_Mpeg2TsPacket* packet);
inline void QEL_ProtectionTables_NotePassedPacket(QEL_ProtectionTables* tables, const QEL_Mpeg2TsPacket* packet) {
    if (!tables->pat_seen) QEL_ProtectionTables_NotePassedPacketOutOfLine(tables, packet);
}

// Whether a packet of the programme to protect arrived scrambled by another system: encrypting
// it again would destroy that system's content, and a packet left clear would keep scrambling
// bits over a clear payload. A packet marked with a transport error is damage, not scrambling.
inline bool QEL_ProtectionTables_CameScrambled(const QEL_Mpeg2TsPacket* packet) {
    return packet->transport_scrambling_control != 0 && (packet->header_flags & QEL_TS_FLAG_TRANSPORT_ERROR) == 0;
}
// Refuses such a packet: named in a notice; -10009. Input whose PMT already carried a Marlin CA
// descriptor (counted in `report`) is the callers' to refuse as protected: 0 for it.
ZPR_Result QEL_ProtectionTables_RefuseScrambled(const QEL_Mpeg2TsPacket* packet, const QEL_StreamReport* report);

// The PMT rule of the encrypting streams: gathers the PMT; when it is complete, reserves its PIDs,
// moves a table of the stream's own that it names as an elementary or PCR PID (-10010 for a KSM
// PID the caller fixed), registers `es_handler` on its elementary-stream PIDs (and on its PCR PID
// when `pcr_handled`) other than the null, PAT, CAT and PMT PIDs, takes a KSM PID when there is
// none yet and, with rights URLs, a PID for their table announced in the CAT (-10011 when none is
// left), appends the CA descriptor behind any the PMT already has, gives the PMT a new
// version_number when it differs from the last one written, refuses one that the descriptor
// makes longer than a section may be (-10011), queues it on the packet's PID and sets the
// emission state to PMT-queued. The first PMT that takes PIDs may instead start the hold (the
// queue is then ready and empty); one that comes while the output is held ends the hold and
// follows what was held. `packets_written` (may be NULL) counts the tables' packets queued.
ZPR_Result QEL_ProtectionTables_HandlePmt(QEL_ProtectionTables* tables, QEL_PacketQueue* queue, QEL_PidHandlerMap* map,
                                          const QEL_Mpeg2TsPacket* packet, void* es_context, QEL_PidHandler es_handler,
                                          bool pcr_handled, ZPR_UInt32* packets_written);

// While the tables hold the output: takes what the last source packet (read with result `read`)
// queued into the hold, and ends the hold when it is due, the end of the input included. Other
// read failures are returned, with the held output kept. `packets_written` (may be NULL) counts
// the packets of the tables written at the end of the hold.
ZPR_Result QEL_ProtectionTables_Hold(QEL_ProtectionTables* tables, QEL_PacketQueue* queue, QEL_PidHandlerMap* map,
                                     ZPR_Result read, ZPR_UInt32* packets_written);
// Ends the hold: takes the PIDs and queues the PMT that waited, the tables that follow it and the
// held output, as the queue's only content; the emission state goes to idle. Also for a stream
// whose next step (a key change) must not wait.
ZPR_Result QEL_ProtectionTables_ReleaseHold(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                            QEL_PidHandlerMap* map, ZPR_UInt32* packets_written);

// Queue one table as the queue's only content and move the emission state on: the CAT to
// CAT-queued, the rights-URL table to rights-URLs-queued, the KSM (as last serialized: rotations
// and resets re-serialize it) to idle. `packets_written` may be NULL.
ZPR_Result QEL_ProtectionTables_QueueCat(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                         ZPR_UInt32* packets_written);
ZPR_Result QEL_ProtectionTables_QueueRightsUrls(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                                ZPR_UInt32* packets_written);
ZPR_Result QEL_ProtectionTables_QueueKsm(QEL_ProtectionTables* tables, QEL_PacketQueue* queue,
                                         ZPR_UInt32* packets_written);
