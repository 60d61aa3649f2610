#pragma once
// Buffer-at-a-time protection: each encrypter or decrypter keeps one encrypting or decrypting
// stream for its whole life and feeds every buffer to it as a new memory stream over the caller's
// bytes. PSI state, continuity counters, keys, crypto periods and a packet cut by the end of a
// buffer carry over to the next buffer, so the outputs of consecutive calls form one stream.

#include "QelCryptoInterface.h"
#include "QelStreamFilter.h"
#include "ZprDataBuffer.h"
#include "ZprObject.h"
#include "ZprString.h"

// Room the output of one call is collected in; reused from call to call.
struct QEL_BbtsOutputBlock {
    ZPR_UInt8* bytes;
    ZPR_Size size;
};

struct QEL_BbtsBufferEncrypter {
    ZPR_Int32 protection;
    ZPR_String content_id;
    ZPR_UInt8 drm_key[16];
    ZPR_UInt8* iv;  // owned 16-byte copy, or null for a new IV per crypto period
    ZPR_UInt32 crypto_period;
    ZPR_String rights_issuer_url;
    ZPR_String silent_rights_url;
    ZPR_String preview_rights_url;
    ZPR_Int32 skip_pusi;
    ZPR_Int32 single_key_layer;
    ZPR_DataBuffer* access_criteria;  // owned copy, or null
    ZPR_InputStream* stream;          // null until the first buffer created it
    QEL_BbtsOutputBlock output;
    ZPR_Int32 hold_across_buffers;    // see QEL_BbtsBufferEncrypter_HoldAcrossBuffers
    ZPR_String first_input_name;      // of an input started before the first buffer, or null
};

// A run of a decrypter call's output that came from the packets of one buffer.
struct QEL_BbtsOutputPart {
    ZPR_UInt64 piece;  // the buffer: the number of the DecryptBuffer call that gave it, from 1
    ZPR_Size size;     // bytes of the output
    bool complete;     // every packet of that buffer is decided: no more output comes for it
};

struct QEL_BbtsBufferDecrypter {
    QEL_CryptoInterface* crypto;  // the caller's; it (and its key map) must outlive the decrypter
    ZPR_InputStream* stream;      // null until the first buffer created it
    QEL_BbtsOutputBlock output;
    ZPR_Size output_limit;        // bytes one call gives out at most; 0: no limit
    ZPR_DataBuffer* backlog;      // output beyond the limit, given out first by the next calls
    ZPR_UInt64 given;             // output bytes given out by all calls
    QEL_BbtsOutputPart* parts;    // of the last call's output
    ZPR_Size part_count;
    ZPR_Size part_room;
};

// -10003 for a null out pointer, content id or key, or a crypto period outside 1..120. No stream
// is made until the first buffer.
ZPR_Result QEL_BbtsBufferEncrypter_Create(const char* content_id, const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
                                          ZPR_Int32 protection, ZPR_UInt32 crypto_period,
                                          const char* rights_issuer_url, const char* silent_rights_url,
                                          const char* preview_rights_url, ZPR_Int32 skip_pusi,
                                          ZPR_Int32 single_key_layer, const ZPR_UInt8* access_criteria,
                                          ZPR_Size access_criteria_size, QEL_BbtsBufferEncrypter** encrypter);
// Sets `out`'s data to the whole packets this buffer produced (possibly none). The first call
// creates the stream; when that fails its result is returned and the next call tries again. A
// buffer without a whole packet is kept like any other: leading junk is skipped as damaged, up to
// the reader's MiB without a packet (-120001). After damage,
// a packet at the end of a buffer waits for the next one to confirm it; an empty buffer (null
// data, size 0) tells that the input ends, which confirms it.
ZPR_Result QEL_BbtsBufferEncrypter_EncryptBuffer(QEL_BbtsBufferEncrypter* encrypter, const ZPR_UInt8* data,
                                                 ZPR_Size size, ZPR_DataBuffer* out);
// For buffers that are parts of one input (a file read in blocks): the output the stream holds at
// its first PMT (see QelProtectionTables.h) may then wait past the end of a buffer, until
// QEL_BbtsBufferEncrypter_EndInput. Otherwise each buffer's output is complete. Before the first
// buffer.
ZPR_Result QEL_BbtsBufferEncrypter_HoldAcrossBuffers(QEL_BbtsBufferEncrypter* encrypter);
// The input's end: sets `out`'s data to what the stream still held (possibly nothing). Due before
// a DRM reset, whose new content id is not that of the output held.
ZPR_Result QEL_BbtsBufferEncrypter_EndInput(QEL_BbtsBufferEncrypter* encrypter, ZPR_DataBuffer* out);
// The buffers given from now on are another input (a next file): damage in it is named by offsets
// within it and by `name` (null: none), and its own first MiB without a packet gives -120001 (see
// QEL_Mpeg2TsPacketReader_StartInput). Before the first buffer, it names the first input.
ZPR_Result QEL_BbtsBufferEncrypter_StartInput(QEL_BbtsBufferEncrypter* encrypter, const char* name);
// New content id and key for the running stream, access criteria kept. -10004 in single-key-layer
// mode or before the first buffer.
ZPR_Result QEL_BbtsBufferEncrypter_ResetDrm(QEL_BbtsBufferEncrypter* encrypter, const char* content_id,
                                            const ZPR_UInt8* drm_key);
// As ResetDrm; null criteria with size 0 remove the access criteria.
ZPR_Result QEL_BbtsBufferEncrypter_ResetDrmEx(QEL_BbtsBufferEncrypter* encrypter, const char* content_id,
                                              const ZPR_UInt8* drm_key, const ZPR_UInt8* access_criteria,
                                              ZPR_Size access_criteria_size);
// What the stream met in the buffers so far (damage skipped, programmes protected); all zero
// before the first buffer created it.
QEL_StreamReport QEL_BbtsBufferEncrypter_GetReport(const QEL_BbtsBufferEncrypter* encrypter);
ZPR_Result QEL_BbtsBufferEncrypter_Destroy(QEL_BbtsBufferEncrypter* encrypter);

// -10003 for a null out pointer or crypto interface.
ZPR_Result QEL_BbtsBufferDecrypter_Create(QEL_CryptoInterface* crypto, QEL_BbtsBufferDecrypter** decrypter);
ZPR_Result QEL_BbtsBufferDecrypter_DecryptBuffer(QEL_BbtsBufferDecrypter* decrypter, const ZPR_UInt8* data,
                                                 ZPR_Size size, ZPR_DataBuffer* out);
// Each call gives out at most `limit` bytes (whole packets; 0: no limit, as at creation): packets
// that the stream releases together after a hold (up to a MiB) then go out over the next calls,
// ahead of their own output, so that the output of one call fits one datagram. With a limit no
// smaller than the buffers given, what waits stays bounded; the end of the input (an empty
// buffer) gives out all of it. -10003 for a null decrypter or a limit below one packet.
ZPR_Result QEL_BbtsBufferDecrypter_LimitOutput(QEL_BbtsBufferDecrypter* decrypter, ZPR_Size limit);
// Whether output of the buffers given waits for a later call: packets held until a PCR or KSM
// decides whether a key serves them, or beyond the output limit. Decrypted packets after the last
// PCR wait for the next PCR; the end of the input (an empty buffer) decides them.
bool QEL_BbtsBufferDecrypter_HoldsOutput(const QEL_BbtsBufferDecrypter* decrypter);
// How the output of the last DecryptBuffer call splits by the buffers whose packets it came from:
// the parts cover the bytes given out, in order, one part per buffer, followed by buffers that
// became complete with no bytes (all their packets dropped or removed). A packet split across two
// buffers belongs to the one that completed it. A buffer is complete once all its output is given
// out; the end of the input (an empty buffer) completes every buffer. After a call that failed,
// the parts cover the output it discarded. *parts stays valid until the next call.
ZPR_Result QEL_BbtsBufferDecrypter_GetOutputParts(const QEL_BbtsBufferDecrypter* decrypter,
                                                  const QEL_BbtsOutputPart** parts, ZPR_Size* count);
// As QEL_BbtsBufferEncrypter_GetReport (packets decrypted and dropped, damage skipped).
QEL_StreamReport QEL_BbtsBufferDecrypter_GetReport(const QEL_BbtsBufferDecrypter* decrypter);
ZPR_Result QEL_BbtsBufferDecrypter_Destroy(QEL_BbtsBufferDecrypter* decrypter);
