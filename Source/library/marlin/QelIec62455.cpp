/*
 * Creates, measures, writes and reads MPEG-2 TS crypt KSM records. Create copies every caller
 * input into arrays and records that the KSM then owns. QEL_Mpeg2TsCryptKSM_Destroy frees them,
 * and KsmPtr and the other deleters free partly built objects on early returns. ComputeSize and
 * Serialize walk the same fields in the same order, and Serialize fails unless its writer ends
 * exactly at the computed size. CreateFromBuffer reads the fields in that order through KsmCursor;
 * access criteria are parsed and written as a reserved byte, a count byte and a descriptor list.
 */
#include "QelIec62455.h"

#include <cstring>
#include <memory>
#include <new>

#include "QelDescriptors.h"
#include "QelDigest.h"
#include "QelHmac.h"
#include "QelMarlinLog.h"
#include "ZprByteOrder.h"

namespace {

constexpr const char* kLogger = "qel.iec62455";
// Texts of the refusals; only the build with logging reads them.
[[maybe_unused]] constexpr const char* kInvalidParametersText = "((((-10000)-0) - 3))";
// Expression texts handed to ZPR_REFUSE together with the matching refusal code.
[[maybe_unused]] constexpr const char* kNotImplementedText = "((((-10000)-0) - 5))";

// Every record from Create carries the protocol version in bits 12..15, all the traffic protection
// bits and the next-key flag. It therefore always holds two key materials and, in CBC mode, two
// IVs.
constexpr ZPR_UInt16 kCreatedFlags =
    QEL_KSM_PROTOCOL_VERSION << 12 | QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK | QEL_KSM_FLAG_NEXT_KEY;

// Lets KsmPtr free a partly built record through QEL_Mpeg2TsCryptKSM_Destroy on every early
// return.
struct KsmDeleter {
    void operator()(QEL_Mpeg2TsCryptKSM* ksm) const { QEL_Mpeg2TsCryptKSM_Destroy(ksm); }
};
using KsmPtr = std::unique_ptr<QEL_Mpeg2TsCryptKSM, KsmDeleter>;

struct AccessCriteriaDeleter {
    void operator()(QEL_KSM_AccessCriteria* ac) const { QEL_KSM_AccessCriteria_Destroy(ac); }
};
using AccessCriteriaPtr = std::unique_ptr<QEL_KSM_AccessCriteria, AccessCriteriaDeleter>;

// Frees a parsed descriptor through its own Destroy pointer until the list takes it over.
struct DescriptorDeleter {
    void operator()(QEL_Descriptor* descriptor) const { descriptor->Destroy(descriptor); }
};
using DescriptorPtr = std::unique_ptr<QEL_Descriptor, DescriptorDeleter>;

// Returns a new[] array holding a copy of the bytes, or null when memory runs out. Callers free it
// with delete[].
ZPR_UInt8* CopyBytes(const ZPR_UInt8* source, ZPR_Size size) {
    auto* copy = new (std::nothrow) ZPR_UInt8[size];
    if (copy != nullptr) std::memcpy(copy, source, size);
    return copy;
}


// The cipher mode sits in the low three bits of the protection byte. Create puts the content key
// index from bit 4 upward and the odd flag beside it.
ZPR_UInt8 CipherMode(const QEL_Mpeg2TsCryptKSM* ksm) { return ksm->protection & 0x07; }

// Reads a KSM with the results a memory stream over the same bytes would give: a read past the
// end gives -10500, a skip past the end -10003.
class KsmCursor {
public:
    KsmCursor(const ZPR_UInt8* data, ZPR_Size size) : data_(data), size_(size) {}

    // position_ never exceeds size_, so size_ - position_ cannot wrap. A read that does not fit
    // moves to the end, so every later read of a non-zero count also fails with
    // ZPR_ERROR_END_OF_STREAM.
    ZPR_Result Read(ZPR_UInt8* out, ZPR_Size count) {
        if (count > size_ - position_) {
            position_ = size_;
            return ZPR_ERROR_END_OF_STREAM;
        }
        std::memcpy(out, data_ + position_, count);
        position_ += count;
        return ZPR_SUCCESS;
    }
    ZPR_Result ReadByte(ZPR_UInt8* out) { return Read(out, 1); }
    // Reads count bytes into a new array.
    ZPR_Result ReadNew(ZPR_Size count, ZPR_UInt8** out) {
        // Checked before allocating, so a short stream allocates nothing and leaves *out as it
        // was.
        if (count > size_ - position_) {
            position_ = size_;
            return ZPR_ERROR_END_OF_STREAM;
        }
        *out = CopyBytes(data_ + position_, count);
        if (*out == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
        position_ += count;
        return ZPR_SUCCESS;
    }
    // Unlike Read, a failed skip reports ZPR_ERROR_INVALID_PARAMETERS and leaves the position
    // where it was.
    ZPR_Result Skip(ZPR_Size count) {
        if (count > size_ - position_) return ZPR_ERROR_INVALID_PARAMETERS;
        position_ += count;
        return ZPR_SUCCESS;
    }
    ZPR_Size Position() const { return position_; }
    ZPR_Size Remaining() const { return size_ - position_; }
    // Lets a nested parser read in place; the caller then skips the bytes it used.
    const ZPR_UInt8* Here() const { return data_ + position_; }

private:
    const ZPR_UInt8* data_;
    ZPR_Size size_;
    ZPR_Size position_ = 0;
};

// Writes into a block of known size; a write past its end is dropped and remembered.
class KsmWriter {
public:
    KsmWriter(ZPR_UInt8* data, ZPR_Size size) : data_(data), size_(size) {}

    void Put(ZPR_UInt8 value) { Put(&value, 1); }
    void Put(const ZPR_UInt8* bytes, ZPR_Size count) {
        if (count == 0) return;  // an empty field may come without bytes (an IV of size 0)
        // Once one write has been dropped, all later ones are dropped too. A single Overflow check
        // after a run of writes therefore catches any loss.
        if (overflow_ || count > size_ - position_) {
            overflow_ = true;
            return;
        }
        std::memcpy(data_ + position_, bytes, count);
        position_ += count;
    }
    void PutUInt16(ZPR_UInt16 value) {
        ZPR_UInt8 bytes[2];
        ZPR_BytesFromInt16Be(bytes, value);
        Put(bytes, 2);
    }
    // The place where a serializer that writes straight into memory should begin; Advance then
    // claims what it wrote.
    ZPR_UInt8* Here() { return data_ + position_; }
    // Claims count bytes that another writer filled in place.
    void Advance(ZPR_Size count) {
        if (overflow_ || count > size_ - position_) {
            overflow_ = true;
            return;
        }
        position_ += count;
    }
    ZPR_Size Position() const { return position_; }
    bool Overflow() const { return overflow_; }

private:
    ZPR_UInt8* data_;
    ZPR_Size size_;
    ZPR_Size position_ = 0;
    bool overflow_ = false;
};

// Byte size of the descriptor list alone, without the reserved and count bytes. It is 0 when there
// are no criteria or no list.
ZPR_Size AccessCriteriaBodySize(const QEL_KSM_AccessCriteria* ac) {
    if (ac == nullptr || ac->descriptors == nullptr) return 0;
    return QEL_DescriptorList_GetSize(ac->descriptors);
}

ZPR_Size AccessCriteriaCount(const QEL_KSM_AccessCriteria* ac) {
    if (ac == nullptr || ac->descriptors == nullptr) return 0;
    return ZPR_List_GetItemCount(ac->descriptors);
}

// Must match Serialize's writes field by field. Take a created BBTS record (CBC, next key) with a
// programme, no permissions and no access criteria. Its size is 4 fixed bytes, plus 1 + 2 × IV
// size, plus 1 + 2 × key size, plus 1 lifetime byte, plus 1 + extension size + MAC size.
ZPR_Size ComputeSize(const QEL_Mpeg2TsCryptKSM* m2ksm) {
    const QEL_KSM& ksm = m2ksm->base;
    const bool next = (ksm.flags & QEL_KSM_FLAG_NEXT_KEY) != 0;
    const ZPR_Size copies = next ? 2 : 1;
    ZPR_Size size = 4;
    if (CipherMode(m2ksm) == QEL_KSM_CIPHER_MODE_CBC) size += 1 + copies * m2ksm->iv_size;
    size += 1 + copies * ksm.key_material_size;
    size += 1;
    if (ksm.flags & QEL_KSM_FLAG_TIMESTAMP) size += 5;
    if (ksm.flags & QEL_KSM_FLAG_ACCESS_CRITERIA) size += 2 + AccessCriteriaBodySize(ksm.access_criteria);
    if (ksm.flags & QEL_KSM_FLAG_PROGRAMME) {
        size += 1 + QEL_KSM_CID_EXTENSION_SIZE + QEL_KSM_MAC_SIZE;
        // The permissions byte is counted only when the flag is non-zero, which is when Serialize
        // writes it.
        if (ksm.programme != nullptr && ksm.programme->permission_flag != 0) size += 1;
        // The encrypted PEK sits in the programme part only when a service part follows.
        if (ksm.flags & QEL_KSM_FLAG_SERVICE) size += QEL_KSM_ENCRYPTED_PEK_SIZE;
    }
    if (ksm.flags & QEL_KSM_FLAG_SERVICE) size += QEL_KSM_CID_EXTENSION_SIZE + QEL_KSM_MAC_SIZE;
    return size;
}

// Computes HMAC-SHA1 over the bytes written so far and writes its first 12 bytes to `mac` and on.
ZPR_Result WriteMac(const QEL_KSM& ksm, ZPR_DataBuffer* buffer, KsmWriter& writer, ZPR_UInt8* mac) {
    // The full HMAC-SHA1 is 20 bytes, of which only the first QEL_KSM_MAC_SIZE are kept. The MAC
    // covers the buffer from its start up to the writer's position, so it covers everything
    // written before it, earlier MACs included.
    ZPR_UInt8 digest[QEL_SHA1_DIGEST_SIZE];
    ZPR_CHECK_TEXT(QEL_ComputeHmac(QEL_DIGEST_SHA1, ksm.mac_key, ksm.mac_key_size,
                                          ZPR_DataBuffer_GetData(buffer), writer.Position(), digest),
                          "(QEL_ComputeHmac(QEL_DIGEST_SHA1, m2ksm->base.mac_key, m2ksm->base.mac_key_size, "
                          "ZPR_DataBuffer_GetData(*buffer), (ZPR_Size)(cursor - ZPR_DataBuffer_GetData(*buffer)), "
                          "mac))");
    // Also copied into the record, so its mac field matches the bytes written.
    std::memcpy(mac, digest, QEL_KSM_MAC_SIZE);
    writer.Put(mac, QEL_KSM_MAC_SIZE);
    return ZPR_SUCCESS;
}

}  // namespace

// Maps a period of 1..120 seconds to its bit length. 1 gives 1, 60 (binary 111100) gives 6, and
// 120 (1111000) gives 7. A null key_lifetime only validates the period.
ZPR_Result QEL_KSM_CryptoPeriodToKeyLifetime(ZPR_Int32 crypto_period, ZPR_UInt8* key_lifetime) {
    if (crypto_period < 1 || crypto_period > 120) {
        QEL_MarlinLog(kLogger, QEL_MARLIN_LOG_LEVEL_WARNING, "Invalid crypto period (%d seconds)", crypto_period);
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    // The code is the number of binary digits of the period, at most 7.
    ZPR_UInt8 code = 0;
    for (ZPR_Int32 p = crypto_period; p != 0; p >>= 1) ++code;
    if (key_lifetime != nullptr) *key_lifetime = code > 7 ? 7 : code;
    return ZPR_SUCCESS;
}

// Every pointer input except access_criteria is required. IVs are read as QEL_KSM_IV_SIZE bytes
// and key materials as QEL_KSM_KEY_SIZE bytes. All inputs are copied, so the caller keeps its own
// buffers.
ZPR_Result QEL_Mpeg2TsCryptKSM_Create(ZPR_Int32 content_key_index, ZPR_Int32 crypto_period, ZPR_Int32 odd,
                                      const ZPR_UInt8* key_material, const ZPR_UInt8* next_key_material,
                                      const ZPR_UInt8* iv, const ZPR_UInt8* next_iv,
                                      const QEL_KSM_Programme* programme, const QEL_KSM_Service* service,
                                      const ZPR_UInt8* mac_key, ZPR_Size mac_key_size,
                                      const ZPR_UInt8* access_criteria, ZPR_Size ac_size,
                                      QEL_Mpeg2TsCryptKSM** ksm) {
    // *ksm is nulled only once it is known to be non-null; later refusals leave it null.
    if (ksm == nullptr) ZPR_REFUSE(ZPR_ERROR_INVALID_PARAMETERS, kInvalidParametersText);
    *ksm = nullptr;
    if (key_material == nullptr || next_key_material == nullptr || iv == nullptr || next_iv == nullptr ||
        (programme == nullptr && service == nullptr) || mac_key == nullptr || mac_key_size == 0) {
        ZPR_REFUSE(ZPR_ERROR_INVALID_PARAMETERS, kInvalidParametersText);
    }
    // The DRM key index requires a service and no programme.
    if (content_key_index == QEL_KSM_CONTENT_KEY_INDEX_DRM_KEY && (service == nullptr || programme != nullptr)) {
        ZPR_REFUSE(ZPR_ERROR_INVALID_PARAMETERS, kInvalidParametersText);
    }
    ZPR_UInt8 key_lifetime = 0;
    ZPR_CHECK_TEXT(QEL_KSM_CryptoPeriodToKeyLifetime(crypto_period, &key_lifetime),
                          "(QEL_KSM_CryptoPeriodToKeyLifetime(crypto_period, &key_lifetime))");

    // From here on, early returns free the record, and whatever it already holds, through KsmPtr.
    KsmPtr record(new (std::nothrow) QEL_Mpeg2TsCryptKSM{});
    if (!record) return ZPR_ERROR_OUT_OF_MEMORY;
    record->base.Destroy = QEL_Mpeg2TsCryptKSM_Destroy;
    // An unknown index is refused only after the allocation; KsmPtr frees the record.
    if (content_key_index != QEL_KSM_CONTENT_KEY_INDEX_DRM_KEY &&
        content_key_index != QEL_KSM_CONTENT_KEY_INDEX_BBTS) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }

    QEL_KSM& base = record->base;
    base.flags = kCreatedFlags;
    if (programme != nullptr) base.flags |= QEL_KSM_FLAG_PROGRAMME;
    if (service != nullptr) base.flags |= QEL_KSM_FLAG_SERVICE;
    const bool bbts = content_key_index == QEL_KSM_CONTENT_KEY_INDEX_BBTS;
    // Example: an odd BBTS key gives the BBTS index shifted to bit 4, plus QEL_KSM_PROTECTION_ODD,
    // plus QEL_KSM_CIPHER_MODE_CBC. The DRM key index uses CSA, which has no IV in the written
    // form.
    record->protection = static_cast<ZPR_UInt8>((content_key_index << 4) | (odd ? QEL_KSM_PROTECTION_ODD : 0) |
                                                (bbts ? QEL_KSM_CIPHER_MODE_CBC : QEL_KSM_CIPHER_MODE_CSA));

    record->iv_size = QEL_KSM_IV_SIZE;
    record->iv = CopyBytes(iv, QEL_KSM_IV_SIZE);
    record->next_iv = CopyBytes(next_iv, QEL_KSM_IV_SIZE);
    base.key_material_size = QEL_KSM_KEY_SIZE;
    base.enc_key_material = CopyBytes(key_material, QEL_KSM_KEY_SIZE);
    base.next_enc_key_material = CopyBytes(next_key_material, QEL_KSM_KEY_SIZE);
    base.key_lifetime = key_lifetime;
    if (programme != nullptr) base.programme = new (std::nothrow) QEL_KSM_Programme(*programme);
    if (service != nullptr) base.service = new (std::nothrow) QEL_KSM_Service(*service);
    base.mac_key = CopyBytes(mac_key, mac_key_size);
    base.mac_key_size = mac_key_size;
    // One check covers all the copies. Any failed allocation returns here, and KsmPtr's destroy
    // frees the ones that succeeded, since deleting null is a no-op.
    if (record->iv == nullptr || record->next_iv == nullptr || base.enc_key_material == nullptr ||
        base.next_enc_key_material == nullptr || (programme != nullptr && base.programme == nullptr) ||
        (service != nullptr && base.service == nullptr) || base.mac_key == nullptr) {
        return ZPR_ERROR_OUT_OF_MEMORY;
    }

    // ac_size must give the number of bytes available at access_criteria.
    if (access_criteria != nullptr) {
        QEL_KSM_AccessCriteria* ac = nullptr;
        ZPR_CHECK_TEXT(QEL_KSM_AccessCriteria_Parse(access_criteria, &ac_size, &ac),
                              "(QEL_KSM_AccessCriteria_Parse(access_criteria, &ac_size, &ac))");
        base.access_criteria = ac;
        base.flags |= QEL_KSM_FLAG_ACCESS_CRITERIA;
    }

    *ksm = record.release();
    return ZPR_SUCCESS;
}

// Gives the size Serialize will produce, without checking whether the record can be serialized.
ZPR_Result QEL_Mpeg2TsCryptKSM_GetSize(const QEL_Mpeg2TsCryptKSM* m2ksm, ZPR_Size* size) {
    if (m2ksm == nullptr || size == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *size = ComputeSize(m2ksm);
    return ZPR_SUCCESS;
}

// Writes the record into a new buffer of exactly ComputeSize bytes and signs it. The programme MAC
// covers all bytes before it; the service MAC covers all bytes before it, the programme MAC
// included. The MACs are also stored back into the record, which is why the record is not const.
ZPR_Result QEL_Mpeg2TsCryptKSM_Serialize(QEL_Mpeg2TsCryptKSM* m2ksm, ZPR_DataBuffer** buffer) {
    if (m2ksm == nullptr || buffer == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *buffer = nullptr;
    QEL_KSM& ksm = m2ksm->base;
    const ZPR_UInt16 flags = ksm.flags;
    const bool has_programme = (flags & QEL_KSM_FLAG_PROGRAMME) != 0;
    const bool has_service = (flags & QEL_KSM_FLAG_SERVICE) != 0;
    const bool next = (flags & QEL_KSM_FLAG_NEXT_KEY) != 0;
    const bool cbc = CipherMode(m2ksm) == QEL_KSM_CIPHER_MODE_CBC;

    if (has_programme && ksm.programme == nullptr) {
        QEL_MarlinLog(kLogger, QEL_MARLIN_LOG_LEVEL_WARNING, "programme flag set but no programme present");
        return ZPR_ERROR_INVALID_STATE;
    }
    if (has_service && ksm.service == nullptr) {
        QEL_MarlinLog(kLogger, QEL_MARLIN_LOG_LEVEL_WARNING, "service flag set but no service present");
        return ZPR_ERROR_INVALID_STATE;
    }
    // Only records with all the traffic protection bits set are written; CreateFromBuffer refuses
    // the others the same way.
    if ((flags & QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) != QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) {
        ZPR_REFUSE(ZPR_ERROR_NOT_IMPLEMENTED, kNotImplementedText);
    }
    const ZPR_Size size = ComputeSize(m2ksm);
    if ((has_programme || has_service) && (ksm.mac_key == nullptr || ksm.mac_key_size == 0)) {
        QEL_MarlinLog(kLogger, QEL_MARLIN_LOG_LEVEL_WARNING, "no signing key for mac");
        return ZPR_ERROR_INVALID_STATE;
    }
    // A size without its bytes cannot be written.
    if ((ksm.key_material_size != 0 &&
         (ksm.enc_key_material == nullptr || (next && ksm.next_enc_key_material == nullptr))) ||
        (cbc && m2ksm->iv_size != 0 && (m2ksm->iv == nullptr || (next && m2ksm->next_iv == nullptr)))) {
        return ZPR_ERROR_INVALID_STATE;
    }
    // The count is written as a single byte.
    if ((flags & QEL_KSM_FLAG_ACCESS_CRITERIA) && AccessCriteriaCount(ksm.access_criteria) > 255) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }

    // The data size is set to the full length up front, so the writer can fill the buffer
    // directly.
    ZPR_CHECK(ZPR_DataBuffer_Create(size, buffer));
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(*buffer, size));
    KsmWriter writer(ZPR_DataBuffer_GetWritableData(*buffer), size);

    // Field order: flags, protection byte, a zero reserved byte, the optional IV size and IVs, the
    // key size and key materials, then the key lifetime.
    writer.PutUInt16(flags);
    writer.Put(m2ksm->protection);
    writer.Put(0);
    if (cbc) {
        writer.Put(m2ksm->iv_size);
        writer.Put(m2ksm->iv, m2ksm->iv_size);
        if (next) writer.Put(m2ksm->next_iv, m2ksm->iv_size);
    }
    writer.Put(ksm.key_material_size);
    writer.Put(ksm.enc_key_material, ksm.key_material_size);
    if (next) writer.Put(ksm.next_enc_key_material, ksm.key_material_size);
    writer.Put(ksm.key_lifetime);

    // ComputeSize counts a timestamp, but none is written; records with the flag are refused here.
    if (flags & QEL_KSM_FLAG_TIMESTAMP) ZPR_REFUSE(ZPR_ERROR_NOT_IMPLEMENTED, kNotImplementedText);

    if (flags & QEL_KSM_FLAG_ACCESS_CRITERIA) {
        // The reserved byte is written as 0.
        writer.Put(0);
        writer.Put(static_cast<ZPR_UInt8>(AccessCriteriaCount(ksm.access_criteria)));
        if (ksm.access_criteria != nullptr && ksm.access_criteria->descriptors != nullptr) {
            const ZPR_Size body = QEL_DescriptorList_GetSize(ksm.access_criteria->descriptors);
            // The list serializer writes straight to memory, so its size is first checked against
            // the room left. Advance then moves past the bytes it wrote.
            if (body > size - writer.Position()) return ZPR_ERROR_INTERNAL;
            ZPR_CHECK_TEXT(QEL_DescriptorList_Serialize(ksm.access_criteria->descriptors, writer.Here()),
                                  "(QEL_DescriptorList_Serialize(access_criteria->descriptors, cursor))");
            writer.Advance(body);
        }
    }

    if (has_programme) {
        QEL_KSM_Programme* programme = ksm.programme;
        // Only 1 or 0 is written for the flag, and the permissions byte follows only a 1, as
        // CreateFromBuffer expects.
        writer.Put(programme->permission_flag != 0 ? 1 : 0);
        if (programme->permission_flag != 0) writer.Put(programme->permissions);
        if (has_service) writer.Put(programme->encrypted_pek, QEL_KSM_ENCRYPTED_PEK_SIZE);
        writer.Put(programme->cid_extension, QEL_KSM_CID_EXTENSION_SIZE);
        // Checked before signing. The MAC is taken over writer.Position() bytes, so a dropped
        // field would leave it computed over the wrong data.
        if (writer.Overflow()) return ZPR_ERROR_INTERNAL;
        // WriteMac logs its own failure with the HMAC call's text.
        if (const ZPR_Result result = WriteMac(ksm, *buffer, writer, programme->mac); result != ZPR_SUCCESS) {
            return result;
        }
    }
    if (has_service) {
        QEL_KSM_Service* service = ksm.service;
        writer.Put(service->cid_extension, QEL_KSM_CID_EXTENSION_SIZE);
        if (writer.Overflow()) return ZPR_ERROR_INTERNAL;
        // The service MAC also covers the whole programme part, its MAC included.
        if (const ZPR_Result result = WriteMac(ksm, *buffer, writer, service->mac); result != ZPR_SUCCESS) {
            return result;
        }
    }
    // Any disagreement between ComputeSize and the writes shows up here as a wrong position.
    if (writer.Overflow() || writer.Position() != size) return ZPR_ERROR_INTERNAL;
    return ZPR_SUCCESS;
}

// Reads a record from data in Serialize's order. data may be null only when size is 0, in which
// case the first read fails. On early returns, KsmPtr frees the partial record and *ksm stays
// null.
ZPR_Result QEL_KSM_CreateFromBuffer(const ZPR_UInt8* data, ZPR_Size size, QEL_Mpeg2TsCryptKSM** ksm) {
    if (ksm == nullptr || (data == nullptr && size != 0)) return ZPR_ERROR_INVALID_PARAMETERS;
    *ksm = nullptr;
    KsmCursor cursor(data, size);

    ZPR_UInt8 flag_bytes[2];
    ZPR_CHECK_TEXT(cursor.Read(flag_bytes, 2), "(result)");
    const ZPR_UInt16 flags = ZPR_BytesToInt16Be(flag_bytes);
    // Flags whose top four bits differ from QEL_KSM_PROTOCOL_VERSION are refused before anything
    // is allocated.
    if ((flags & QEL_KSM_PROTOCOL_VERSION_MASK) >> 12 != QEL_KSM_PROTOCOL_VERSION) {
        return QEL_ERROR_UNSUPPORTED_KSM_VERSION;
    }
    if ((flags & QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) != QEL_KSM_TRAFFIC_PROTECTION_PROTOCOL_MASK) {
        return ZPR_ERROR_NOT_IMPLEMENTED;
    }
    const bool next = (flags & QEL_KSM_FLAG_NEXT_KEY) != 0;

    KsmPtr record(new (std::nothrow) QEL_Mpeg2TsCryptKSM{});
    if (!record) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_KSM& base = record->base;
    base.flags = flags;
    // Keeps the caller's pointer, not a copy; QEL_KSM_Destruct does not free it.
    base.source_data = data;
    base.Destroy = QEL_Mpeg2TsCryptKSM_Destroy;

    ZPR_CHECK_TEXT(cursor.ReadByte(&record->protection), "(result)");
    // Skips the reserved byte, which Serialize writes as 0.
    ZPR_CHECK_TEXT(cursor.Skip(1), "(result)");

    if (CipherMode(record.get()) == QEL_KSM_CIPHER_MODE_CBC) {
        ZPR_CHECK_TEXT(cursor.ReadByte(&record->iv_size), "(result)");
        // Only IVs of QEL_KSM_IV_SIZE bytes are read.
        if (record->iv_size != QEL_KSM_IV_SIZE) {
            QEL_MarlinLog(kLogger, QEL_MARLIN_LOG_LEVEL_INFO, "IV size other than 16 not supported");
            return QEL_ERROR_UNSUPPORTED_VALUE;
        }
        ZPR_CHECK_TEXT(cursor.ReadNew(QEL_KSM_IV_SIZE, &record->iv), "(result)");
        if (next) ZPR_CHECK_TEXT(cursor.ReadNew(QEL_KSM_IV_SIZE, &record->next_iv), "(result)");
    }

    ZPR_UInt8 key_material_size = 0;
    ZPR_CHECK_TEXT(cursor.ReadByte(&key_material_size), "(result)");
    // Key bytes are read only for a size of 1..QEL_KSM_MAX_KEY_MATERIAL_SIZE.
    if (key_material_size >= 1 && key_material_size <= QEL_KSM_MAX_KEY_MATERIAL_SIZE) {
        base.key_material_size = key_material_size;
        ZPR_CHECK_TEXT(cursor.ReadNew(key_material_size, &base.enc_key_material), "(result)");
        if (next) ZPR_CHECK_TEXT(cursor.ReadNew(key_material_size, &base.next_enc_key_material), "(result)");
    }

    ZPR_CHECK_TEXT(cursor.ReadByte(&base.key_lifetime), "(result)");
    // Only the low three bits are kept, the range of codes that QEL_KSM_CryptoPeriodToKeyLifetime
    // produces.
    base.key_lifetime &= 0x07;

    if (flags & QEL_KSM_FLAG_TIMESTAMP) {
        ZPR_UInt8 stamp[5];
        ZPR_CHECK_TEXT(cursor.Read(stamp, 5), "(result)");
        base.timestamp = 0;
        // Five bytes, most significant first: 00 00 00 01 02 gives 0x102.
        for (ZPR_UInt8 byte : stamp) base.timestamp = (base.timestamp << 8) | byte;
    }

    if (flags & QEL_KSM_FLAG_ACCESS_CRITERIA) {
        // The parser gets all the remaining bytes and reports how many it used, and those bytes
        // are then skipped.
        ZPR_Size used = cursor.Remaining();
        ZPR_CHECK_TEXT(QEL_KSM_AccessCriteria_Parse(cursor.Here(), &used, &base.access_criteria), "(result)");
        ZPR_CHECK_TEXT(cursor.Skip(used), "(result)");
    }

    if (flags & QEL_KSM_FLAG_PROGRAMME) {
        base.programme = new (std::nothrow) QEL_KSM_Programme{};
        if (base.programme == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
        QEL_KSM_Programme* programme = base.programme;
        ZPR_CHECK_TEXT(cursor.ReadByte(&programme->permission_flag), "(result)");
        // Only bit 0 counts. The permissions byte follows only when that bit is set.
        programme->permission_flag &= 0x01;
        if (programme->permission_flag == 1) {
            ZPR_CHECK_TEXT(cursor.ReadByte(&programme->permissions), "(result)");
        }
        if (flags & QEL_KSM_FLAG_SERVICE) {
            ZPR_CHECK_TEXT(cursor.Read(programme->encrypted_pek, QEL_KSM_ENCRYPTED_PEK_SIZE), "(result)");
        }
        ZPR_CHECK_TEXT(cursor.Read(programme->cid_extension, QEL_KSM_CID_EXTENSION_SIZE), "(result)");
        // The number of bytes from the start of data up to the MAC, which is the span WriteMac
        // signs.
        programme->signed_payload_size = static_cast<ZPR_Int32>(cursor.Position());
        ZPR_CHECK_TEXT(cursor.Read(programme->mac, QEL_KSM_MAC_SIZE), "(result)");
    }

    if (flags & QEL_KSM_FLAG_SERVICE) {
        base.service = new (std::nothrow) QEL_KSM_Service{};
        if (base.service == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
        QEL_KSM_Service* service = base.service;
        ZPR_CHECK_TEXT(cursor.Read(service->cid_extension, QEL_KSM_CID_EXTENSION_SIZE), "(result)");
        // This span covers the programme part and its MAC as well.
        service->signed_payload_size = static_cast<ZPR_Int32>(cursor.Position());
        ZPR_CHECK_TEXT(cursor.Read(service->mac, QEL_KSM_MAC_SIZE), "(result)");
    }

    // Trailing bytes are refused too, so a record must fill data exactly.
    if (cursor.Position() != size) {
        QEL_MarlinLog(kLogger, QEL_MARLIN_LOG_LEVEL_WARNING, "size mismatch!! bytes read = %llu, section size = %d",
                      static_cast<unsigned long long>(cursor.Position()), static_cast<int>(size));
        return QEL_ERROR_INVALID_SIZE;
    }
    *ksm = record.release();
    return ZPR_SUCCESS;
}

// Frees what the base record owns and nulls each pointer, so a second call frees nothing twice.
// source_data is left alone.
void QEL_KSM_Destruct(QEL_KSM* ksm) {
    if (ksm == nullptr) return;
    delete[] ksm->enc_key_material;
    ksm->enc_key_material = nullptr;
    delete[] ksm->next_enc_key_material;
    ksm->next_enc_key_material = nullptr;
    QEL_KSM_AccessCriteria_Destroy(ksm->access_criteria);
    ksm->access_criteria = nullptr;
    delete ksm->programme;
    ksm->programme = nullptr;
    delete ksm->service;
    ksm->service = nullptr;
    delete[] ksm->mac_key;
    ksm->mac_key = nullptr;
    ksm->mac_key_size = 0;
}

// Frees the base parts, then the IVs, then the record; null is accepted.
void QEL_Mpeg2TsCryptKSM_Destroy(QEL_Mpeg2TsCryptKSM* ksm) {
    if (ksm == nullptr) return;
    QEL_KSM_Destruct(&ksm->base);
    delete[] ksm->iv;
    delete[] ksm->next_iv;
    delete ksm;
}

// Flips only the odd flag. The MACs already stored in the record are not updated here; Serialize
// computes them afresh.
void QEL_Mpeg2TsCryptKSM_ToggleOddEven(QEL_Mpeg2TsCryptKSM* ksm) {
    if (ksm != nullptr) ksm->protection ^= QEL_KSM_PROTECTION_ODD;
}

// Zeroes the whole programme first, so a null encrypted_pek leaves zeros and permission_flag
// starts at 0.
ZPR_Result QEL_KSM_Programme_Construct(QEL_KSM_Programme* programme, const ZPR_UInt8* encrypted_pek,
                                       const ZPR_UInt8* cid_extension) {
    if (programme == nullptr || cid_extension == nullptr) ZPR_REFUSE(ZPR_ERROR_INVALID_PARAMETERS, kInvalidParametersText);
    *programme = QEL_KSM_Programme{};
    if (encrypted_pek != nullptr) std::memcpy(programme->encrypted_pek, encrypted_pek, QEL_KSM_ENCRYPTED_PEK_SIZE);
    std::memcpy(programme->cid_extension, cid_extension, QEL_KSM_CID_EXTENSION_SIZE);
    return ZPR_SUCCESS;
}

// Zeroes the service first, then copies the extension into it.
ZPR_Result QEL_KSM_Service_Construct(QEL_KSM_Service* service, const ZPR_UInt8* cid_extension) {
    if (service == nullptr || cid_extension == nullptr) ZPR_REFUSE(ZPR_ERROR_INVALID_PARAMETERS, kInvalidParametersText);
    *service = QEL_KSM_Service{};
    std::memcpy(service->cid_extension, cid_extension, QEL_KSM_CID_EXTENSION_SIZE);
    return ZPR_SUCCESS;
}

// *size gives the bytes available and, on success, becomes the bytes used. Example: a reserved
// byte, a count of 2, and descriptors of 5 and 3 bytes give *size = 10.
ZPR_Result QEL_KSM_AccessCriteria_Parse(const ZPR_UInt8* data, ZPR_Size* size,
                                        QEL_KSM_AccessCriteria** access_criteria) {
    if (size == nullptr || access_criteria == nullptr || (data == nullptr && *size != 0)) {
        return ZPR_ERROR_INVALID_PARAMETERS;
    }
    *access_criteria = nullptr;
    const ZPR_Size available = *size;
    if (available < 2) return QEL_ERROR_INVALID_SIZE;

    AccessCriteriaPtr ac(new (std::nothrow) QEL_KSM_AccessCriteria{});
    if (!ac) return ZPR_ERROR_OUT_OF_MEMORY;
    ac->reserved_byte = data[0];
    const ZPR_Size count = data[1];
    ZPR_CHECK_TEXT(ZPR_List_Create(&ac->descriptors), "(result)");

    ZPR_Size offset = 2;
    for (ZPR_Size i = 0; i < count; ++i) {
        // A count that claims more descriptors than the bytes can hold stops here.
        if (offset >= available) {
            QEL_MarlinLog(kLogger, QEL_MARLIN_LOG_LEVEL_WARNING, "problem with size");
            return QEL_ERROR_INVALID_SIZE;
        }
        ZPR_Size used = available - offset;
        QEL_Descriptor* parsed = nullptr;
        ZPR_CHECK_TEXT(
            QEL_Descriptor_Parse(data + offset, &used, QEL_DESCRIPTOR_CONTEXT_ACCESS_CRITERIA, 1, &parsed), "(result)");
        // The holder frees the descriptor if adding it to the list fails; after release, the list
        // holds it.
        DescriptorPtr descriptor(parsed);
        ZPR_CHECK_TEXT(ZPR_List_AddData(ac->descriptors, descriptor.get()), "(result)");
        descriptor.release();
        offset += used;
    }
    *size = offset;
    *access_criteria = ac.release();
    return ZPR_SUCCESS;
}

// *size gives the room at out. Once the count has passed the 255 check, *size is set to the bytes
// needed, even when the call refuses. So a call with *size = 0 and a null out returns
// ZPR_ERROR_NOT_ENOUGH_SPACE along with the needed size.
ZPR_Result QEL_KSM_AccessCriteria_Serialize(const QEL_KSM_AccessCriteria* access_criteria, ZPR_UInt8* out,
                                            ZPR_Size* size) {
    if (access_criteria == nullptr || size == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const ZPR_Size count = AccessCriteriaCount(access_criteria);
    if (count > 255) return ZPR_ERROR_INVALID_PARAMETERS;
    const ZPR_Size needed = 2 + AccessCriteriaBodySize(access_criteria);
    const ZPR_Size room = *size;
    *size = needed;
    if (room < needed) return ZPR_ERROR_NOT_ENOUGH_SPACE;
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    // This writes the stored reserved byte, where QEL_Mpeg2TsCryptKSM_Serialize writes 0.
    out[0] = access_criteria->reserved_byte;
    out[1] = static_cast<ZPR_UInt8>(count);
    if (access_criteria->descriptors != nullptr) ZPR_CHECK(QEL_DescriptorList_Serialize(access_criteria->descriptors, out + 2));
    return ZPR_SUCCESS;
}

// Accepts null; the descriptor list is destroyed before the record.
void QEL_KSM_AccessCriteria_Destroy(QEL_KSM_AccessCriteria* access_criteria) {
    if (access_criteria == nullptr) return;
    QEL_DescriptorList_Destroy(access_criteria->descriptors);
    delete access_criteria;
}

// Returns 1 when the first size bytes match, and 0 otherwise or when either pointer is null; size
// 0 gives 1. Every byte is compared, with no early exit at the first difference.
int QEL_KSM_MacEquals(const ZPR_UInt8* a, const ZPR_UInt8* b, ZPR_Size size) {
    if (a == nullptr || b == nullptr) return 0;
    ZPR_UInt8 difference = 0;
    for (ZPR_Size i = 0; i < size; ++i) difference |= static_cast<ZPR_UInt8>(a[i] ^ b[i]);
    return difference == 0 ? 1 : 0;
}
