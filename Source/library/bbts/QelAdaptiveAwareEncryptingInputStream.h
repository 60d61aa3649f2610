#pragma once
// The encrypting stream for adaptive streaming: keys change exactly at given rotation points
// (source packet indices where segments begin) instead of with stream time, the KSM goes out on a
// given PID just before the first packet of each segment, and traffic keys and IVs derive from a
// seed and the segment index, so that runs with the same seed give a segment the same keys.
// While it runs it replaces each rotation point it reaches by the output index of that point's
// first KSM packet.
//
// Faces: ZPR_InputStream ({1,1}, {5,1}), ZPR_RefCounted ({2,1}), QEL_StreamFilter ({32,1}); it has
// no QEL_DrmResetter. Nothing is read at creation: an empty source gives -10500 at the first Read.
//
// Read failures besides those of the source and the engine:
// - -10006 at the first elementary-stream packet when the rotation-point list is empty;
// - -10003 when the stream passes a rotation point without reaching it (a point of 0, a point
//   inside a multi-packet PAT or PMT section, points that do not rise strictly);
// - -10010 when a PMT names the KSM PID (or the rights-URL table PID) as an elementary or PCR PID;
// - -10011 when no PID is left for the rights-URL table.

#include "QelRotationPointArray.h"
#include "QelStreamFilter.h"

// Creates the stream over `source` (which it holds a reference on). Traffic key lifetime 2..120 s
// (else -10003); a KSM PID from 16 to 8190 (else -10003), reserved in the stream's PID map. `iv`
// (16 bytes) is used for every period, or NULL for an IV derived per period. The rotation points
// stay the caller's and must outlive the stream; their count is never changed.
ZPR_Result QEL_AdaptiveAwareEncryptingInputStream_Create(
    ZPR_InputStream* source, const char* content_id, const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
    ZPR_Int32 protection, ZPR_UInt32 traffic_key_lifetime, const ZPR_UInt8* seed, ZPR_Size seed_size,
    ZPR_UInt32 first_segment_index, QEL_RotationPointArray* rotation_points, ZPR_UInt16 ksm_pid,
    const char* rights_issuer_url, const char* silent_rights_url, const char* preview_rights_url,
    const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size, ZPR_InputStream** stream);
