#pragma once
// A reference-counted input stream that reads a clear MPEG-2 transport stream and yields it
// protected: the first programme's PMT carries a Marlin CA descriptor naming a KSM PID, the KSM
// follows every PMT (after the CAT and the rights-URL table when URLs are given) and every key
// rotation, and the payloads of the programme's elementary-stream and PCR packets are encrypted
// with AES-128-CBC under the current traffic key, their scrambling control giving its parity.
//
// Faces: ZPR_InputStream ({1,1}, {5,1}), ZPR_RefCounted ({2,1}), QEL_StreamFilter ({32,1}),
// QEL_DrmResetter ({34,1}). Read fills the request until the source ends; the end of stream
// (-10500) comes with the Read after the last bytes. Seek fails with -1; Tell, GetSize and
// GetAvailable give 0.

#include "QelStreamFilter.h"

// Reading rewinds the crypto-period reference by this much when the PCR goes back (2^33 / 90 kHz).
inline constexpr double QEL_BBTS_PCR_WRAP_SECONDS = 95443.71875;

// The crypto periods, in seconds, an encrypting stream accepts.
inline constexpr ZPR_UInt32 QEL_BBTS_MIN_CRYPTO_PERIOD = 1;
inline constexpr ZPR_UInt32 QEL_BBTS_MAX_CRYPTO_PERIOD = 120;

// Creates the stream over `source` (which it holds a reference on) and reads until the first
// output is queued: an empty source fails with -10500. A stream made without a source (null) reads
// nothing until it is given its sources with QEL_StreamFilter_SetInputStream, in pieces. `iv` NULL draws a new IV per crypto period;
// otherwise that IV is used for every period. Crypto period 1..120 s (else -10003). A service
// content id with single-key-layer gives -120017. The stream comes out through its input face;
// release it through ZPR_RefCounted.
ZPR_Result QEL_BbtsEncryptingInputStream_Create(ZPR_InputStream* source, const char* content_id,
                                                const ZPR_UInt8* drm_key, const ZPR_UInt8* iv, ZPR_Int32 protection,
                                                ZPR_UInt32 crypto_period, const char* rights_issuer_url,
                                                const char* silent_rights_url, const char* preview_rights_url,
                                                ZPR_Int32 skip_pusi, ZPR_Int32 single_key_layer,
                                                const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size,
                                                ZPR_InputStream** stream);

// Lets the stream hold its output at the first PMT (see QelProtectionTables.h) across the ends of
// its sources, for a caller that feeds one input in parts: the hold then ends at a source that
// ends without a packet, rather than at the end of each source. -10003 for another stream.
ZPR_Result QEL_BbtsEncryptingInputStream_HoldAcrossInputs(ZPR_InputStream* stream);
