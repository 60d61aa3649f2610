#pragma once
// A reference-counted input stream that reads a protected MPEG-2 transport stream and yields it
// clear: the PMT's Marlin CA descriptor gives the content id and the KSM PID, each new KSM is
// verified and its traffic keys unwrapped with the DRM key that the crypto interface finds for
// the content id, scrambled packets are decrypted and their scrambling control cleared. CA
// descriptors, the CAT, the rights-URL table and the KSM packets are removed; scrambled packets
// for which no key is known yet are dropped. Decrypted packets wait for a PES start that decrypts
// under their key (QEL_BbtsKeyWitness), or for the end of the input.
//
// Faces: ZPR_InputStream ({1,1}, {5,1}), ZPR_RefCounted ({2,1}), QEL_StreamFilter ({32,1}). Read
// fills the request until the source ends; the end of stream (-10500) comes with the Read after
// the last bytes. Seek fails with -1; Tell, GetSize and GetAvailable give 0.

#include "QelCryptoInterface.h"
#include "QelOutputMarks.h"
#include "QelStreamFilter.h"
#include "ZprString.h"

// The three URLs of a rights-URL table, each null when absent. They belong to the stream and are
// valid only during the callback.
struct QEL_RightsUrls {
    ZPR_String rights_issuer_url;
    ZPR_String silent_rights_url;
    ZPR_String preview_rights_url;
};

// Called from inside Read each time a rights-URL table is complete.
struct QEL_RightsUrlCallback {
    void* user_data;
    void (*function)(void* user_data, const QEL_RightsUrls* urls);
};

// Creates the stream over `source` (which it holds a reference on) and reads until the first
// output is queued; an empty source succeeds and its first Read gives -10500. Without a source
// (null), as QEL_BbtsEncryptingInputStream_Create. The crypto interface
// is copied; whatever its user data refers to (a key map) must outlive the stream. `callback` may
// be null. The stream comes out through its input face; release it through ZPR_RefCounted.
ZPR_Result QEL_BbtsDecryptingInputStream_Create(ZPR_InputStream* source, QEL_CryptoInterface crypto,
                                                const QEL_RightsUrlCallback* callback, ZPR_InputStream** stream);

// Whether the stream keeps output back for a later Read: packets that wait for a PES start to
// witness their key. False for a stream of another kind.
bool QEL_BbtsDecryptingInputStream_HoldsOutput(ZPR_InputStream* stream);

// Where the output of each input piece given by QEL_StreamFilter_SetInputStream ends (the pieces
// numbered from 1 in the order they were set); the stream's own, valid for its life. Null for a
// stream of another kind.
QEL_OutputMarks* QEL_BbtsDecryptingInputStream_GetOutputMarks(ZPR_InputStream* stream);
