#pragma once
// HMAC over the digests of QelDigest (HMAC-SHA1, 20-byte output), as an object and a one-shot call.

#include "QelDigest.h"

struct QEL_Hmac {
    QEL_Digest* inner_digest;
    QEL_Digest* outer_digest;
};

// -10003 when `key` is null, `key_size` is 0 or the out-parameter is null; -10005 for an
// algorithm other than QEL_DIGEST_SHA1; -10000 when memory runs out. *hmac is null on failure.
ZPR_Result QEL_Hmac_Create(ZPR_UInt32 algorithm, const ZPR_UInt8* key, ZPR_Size key_size, QEL_Hmac** hmac);
ZPR_Result QEL_Hmac_Update(QEL_Hmac* hmac, const ZPR_UInt8* data, ZPR_Size size);
// Writes the digest-size HMAC (20 bytes) to `out`; the object is then spent and only destroyed.
ZPR_Result QEL_Hmac_Final(QEL_Hmac* hmac, ZPR_UInt8* out);
void QEL_Hmac_Destroy(QEL_Hmac* hmac);

ZPR_Result QEL_ComputeHmac(ZPR_UInt32 algorithm, const ZPR_UInt8* key, ZPR_Size key_size, const ZPR_UInt8* data,
                           ZPR_Size size, ZPR_UInt8* out);
