// Prints the fields of one ECM file and, given the DRM key, its decrypted key material and the
// verdict on its MACs.

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "QelAesCbc.h"
#include "QelEcmArgs.h"
#include "QelDigest.h"
#include "QelHmac.h"
#include "QelIec62455.h"
#include "QelKsmSection.h"
#include "QelToolArgs.h"
#include "ZprByteOrder.h"
#include "ZprDataBuffer.h"
#include "ZprFile.h"
#include "ZprList.h"

namespace {

using Key = std::array<ZPR_UInt8, QEL_KSM_KEY_SIZE>;

// The usage goes to standard error, so standard output carries only the dump.
void PrintUsage() {
    std::fputs(
        "Mpeg2Ts Dump ECM - Version 3.0\n\nusage: QelDumpECM [options] <ecm file>\nOptions:\n  --drm-key <k> \t<k> "
        "a 128-bit key in hex (for MAC verification)\n",
        stderr);
}

}  // namespace

// Prints "label=" followed by two hex digits per byte. The 3-byte buffer's last byte stays 0 and
// terminates each pair. A count of 0 prints just "label=".
void QelDumpECM_PrintHex(const char* label, const ZPR_UInt8* bytes, ZPR_Size count) {
    std::printf("%s=", label);
    for (ZPR_Size i = 0; i < count; ++i) {
        char digits[3] = {0, 0, 0};
        ZPR_ByteToHex(bytes[i], digits, 1);
        std::fputs(digits, stdout);
    }
    std::fputs("\n", stdout);
}

namespace {

// Prints one key material line and, with a key-encryption key, its decryption (one AES-128-CBC
// pass under a zero IV, the inverse of the wrapping done by the ECM writer).
void PrintKeyMaterial(const char* label, const char* decrypted_label, const ZPR_UInt8* material, ZPR_Size size,
                      const Key* kek) {
    // The encrypted bytes are printed whether or not a key-encryption key is known.
    QelDumpECM_PrintHex(label, material, size);
    if (kek == nullptr) {
        return;
    }
    const Key zero_iv{};
    // The buffer is zero-filled. If the allocation fails, only the decrypted line is left out.
    std::unique_ptr<ZPR_UInt8[]> decrypted(new (std::nothrow) ZPR_UInt8[size]());
    if (decrypted == nullptr) {
        return;
    }
    QEL_AesCbcDecrypt(kek->data(), zero_iv.data(), material, size, decrypted.get());
    QelDumpECM_PrintHex(decrypted_label, decrypted.get(), size);
}

}  // namespace

// Decodes the header bit fields from flags and protection, then the key material (also decrypted
// when drm_key is given), then each optional block that its flag announces and the parser filled.
// For example, flags 0x2040 gives protocol_version (0x2040>>12)&0xF = 2 and traffic_protection
// (0x2040>>5)&0x7 = 2.
void QelDumpECM_PrintKsm(const QEL_Mpeg2TsCryptKSM* ksm, const ZPR_UInt8* drm_key) {
    const ZPR_UInt16 flags = ksm->base.flags;
    std::printf("protocol_version=%i\n", (flags >> 12) & 0xF);
    std::printf("traffic_protection protocol=%i\n", (flags >> 5) & 0x7);
    // The high nibble of protection. For example, protection 0xF1 gives index 15 and cipher mode
    // 1.
    const int content_key_index = (ksm->protection >> 4) & 0xF;
    std::printf("content_key_index=0x%x\n", content_key_index);
    // Only 0 and 15 pass without a warning. Flushing stdout first keeps the warning after the
    // lines already printed when both streams share a terminal.
    if (content_key_index >= 1 && content_key_index <= 14) {
        std::fflush(stdout);
        std::fprintf(stderr, "WARNING: unexpected ContentKeyIndex: %d\n", content_key_index);
    }

    Key kek{};
    const Key* kek_in_use = nullptr;
    if (drm_key != nullptr) {
        // How the KEK is derived depends on whether the index equals
        // QEL_KSM_CONTENT_KEY_INDEX_BBTS. If derivation fails, nothing further is printed for this
        // KSM.
        const ZPR_Result result = QEL_EcmArgs_Kek(drm_key, content_key_index == QEL_KSM_CONTENT_KEY_INDEX_BBTS, &kek);
        if (result != ZPR_SUCCESS) {
            std::fflush(stdout);
            std::fprintf(stderr, "ERROR: QEL_ComputeDigest fails: %d\n", result);
            return;
        }
        kek_in_use = &kek;
    }

    // The low three bits give 0..7, and only 0..2 have names. Mode 1 prints
    // "cipher_mode=QEL_KSM_CIPHER_MODE_CBC(1)"; mode 5 prints just "(5)".
    const int cipher_mode = ksm->protection & 0x7;
    static constexpr const char* kCipherModes[] = {"cipher_mode=QEL_KSM_CIPHER_MODE_ECB",
                                                   "cipher_mode=QEL_KSM_CIPHER_MODE_CBC",
                                                   "cipher_mode=QEL_KSM_CIPHER_MODE_CSA"};
    if (cipher_mode <= 2) {
        std::fputs(kCipherModes[cipher_mode], stdout);
    }
    std::printf("(%i)\n", cipher_mode);
    std::printf("current key is: %s\n", (ksm->protection & QEL_KSM_PROTECTION_ODD) != 0 ? "odd" : "even");

    // A key material size the parser does not accept (above 128) leaves no key material behind.
    const ZPR_Size material_size = ksm->base.key_material_size;
    // The size and the pointer are both checked, because a refused size leaves the pointer null.
    if (material_size != 0 && ksm->base.enc_key_material != nullptr) {
        PrintKeyMaterial("enc_key_material", "decrypted key_material", ksm->base.enc_key_material, material_size,
                         kek_in_use);
    } else {
        std::fputs("no enc_key_material\n", stdout);
    }
    // The next key material needs the NEXT_KEY flag as well, and it is decrypted with the same
    // size as the current material.
    if ((flags & QEL_KSM_FLAG_NEXT_KEY) != 0 && material_size != 0 && ksm->base.next_enc_key_material != nullptr) {
        PrintKeyMaterial("next_enc_key_material", "decrypted next_key_material", ksm->base.next_enc_key_material,
                         material_size, kek_in_use);
    } else {
        std::fputs("no next_enc_key_material\n", stdout);
    }
    // The KEK is wiped once both key materials have used it.
    kek.fill(0);

    // The low three bits are a power-of-two exponent, so 3 prints 8 and the range is 1..128.
    std::printf("key_lifetime=%i\n", 1 << (ksm->base.key_lifetime & 0x7));
    if ((flags & QEL_KSM_FLAG_TIMESTAMP) != 0) {
        std::printf("timestamp=%llu\n", static_cast<unsigned long long>(ksm->base.timestamp));
    }
    if ((flags & QEL_KSM_FLAG_ACCESS_CRITERIA) != 0 && ksm->base.access_criteria != nullptr) {
        std::printf("found %i access criteria\n",
                    static_cast<int>(ZPR_List_GetItemCount(ksm->base.access_criteria->descriptors)));
    } else {
        std::fputs("no access criteria found\n", stdout);
    }
    if ((flags & QEL_KSM_FLAG_PROGRAMME) != 0 && ksm->base.programme != nullptr) {
        const QEL_KSM_Programme* programme = ksm->base.programme;
        // One buffer serves both single-byte fields; each ZPR_ByteToHex call rewrites its two
        // digits.
        char digits[3] = {0, 0, 0};
        std::fputs("programme:\n", stdout);
        ZPR_ByteToHex(programme->permission_flag, digits, 1);
        std::printf("permission_flag=%s\n", digits);
        ZPR_ByteToHex(programme->permissions, digits, 1);
        std::printf("permissions=%s\n", digits);
        // The encrypted PEK is printed inside the programme block only when the SERVICE flag is
        // also set.
        if ((flags & QEL_KSM_FLAG_SERVICE) != 0) {
            QelDumpECM_PrintHex("encrypted_pek", programme->encrypted_pek, QEL_KSM_ENCRYPTED_PEK_SIZE);
        }
        // The four bytes are read big-endian and printed signed, so FF FF FF FE prints -2.
        std::printf("cid_extension=%i\n", static_cast<ZPR_Int32>(ZPR_BytesToInt32Be(programme->cid_extension)));
        std::printf("signed_payload_size=%i\n", programme->signed_payload_size);
        QelDumpECM_PrintHex("mac", programme->mac, QEL_KSM_MAC_SIZE);
    }
    if ((flags & QEL_KSM_FLAG_SERVICE) != 0 && ksm->base.service != nullptr) {
        const QEL_KSM_Service* service = ksm->base.service;
        std::fputs("service:\n", stdout);
        std::printf("cid_extension=%i\n", static_cast<ZPR_Int32>(ZPR_BytesToInt32Be(service->cid_extension)));
        std::printf("signed_payload_size=%i\n", service->signed_payload_size);
        QelDumpECM_PrintHex("mac", service->mac, QEL_KSM_MAC_SIZE);
    }
}

namespace {

// Checks one block's MAC: HMAC-SHA1 under the MAC key over the bytes the block signs.
ZPR_Result MacMatches(const ZPR_UInt8* mac_key, const ZPR_DataBuffer* file, ZPR_Int32 signed_payload_size,
                      const ZPR_UInt8* mac, bool* matches) {
    *matches = false;
    // A negative size, or one larger than the file, yields a mismatch rather than an error, so the
    // run reports FAILURE. A valid size N signs the file's first N bytes.
    if (signed_payload_size < 0 || static_cast<ZPR_Size>(signed_payload_size) > ZPR_DataBuffer_GetDataSize(file)) {
        return ZPR_SUCCESS;
    }
    std::array<ZPR_UInt8, QEL_SHA1_DIGEST_SIZE> computed{};
    const ZPR_Result result =
        QEL_ComputeHmac(QEL_DIGEST_SHA1, mac_key, QEL_BBTS_MAC_KEY_SIZE, ZPR_DataBuffer_GetData(file),
                        static_cast<ZPR_Size>(signed_payload_size), computed.data());
    if (result == ZPR_SUCCESS) {
        *matches = QEL_KSM_MacEquals(computed.data(), mac, QEL_KSM_MAC_SIZE) != 0;
    }
    return result;
}

// Verifies every block the KSM carries; prints nothing when it carries none.
ZPR_Result VerifyMacs(const QEL_Mpeg2TsCryptKSM* ksm, const ZPR_UInt8* drm_key, const ZPR_DataBuffer* file) {
    const QEL_KSM_Programme* programme = ksm->base.programme;
    const QEL_KSM_Service* service = ksm->base.service;
    // Without a programme or service block there is no MAC, so no verdict line is printed.
    if (programme == nullptr && service == nullptr) {
        return ZPR_SUCCESS;
    }
    std::array<ZPR_UInt8, QEL_BBTS_MAC_KEY_SIZE> mac_key{};
    ZPR_Result result = QEL_EcmArgs_MacKey(drm_key, &mac_key);
    // If MAC key derivation fails, all_match starts false, and the error path below reports the
    // failure instead of a verdict.
    bool all_match = result == ZPR_SUCCESS;
    if (result == ZPR_SUCCESS && programme != nullptr) {
        bool matches = false;
        result = MacMatches(mac_key.data(), file, programme->signed_payload_size, programme->mac, &matches);
        all_match = all_match && matches;
    }
    // The service MAC is checked only if the programme check raised no error.
    if (result == ZPR_SUCCESS && service != nullptr) {
        bool matches = false;
        result = MacMatches(mac_key.data(), file, service->signed_payload_size, service->mac, &matches);
        all_match = all_match && matches;
    }
    // The MAC key is wiped before either return.
    mac_key.fill(0);
    if (result != ZPR_SUCCESS) {
        std::fflush(stdout);
        std::fputs("ERROR: QEL_ComputeHmac\n", stderr);
        return result;
    }
    std::fputs(all_match ? "mac verification: SUCCESS\n" : "mac verification: FAILURE\n", stdout);
    return ZPR_SUCCESS;
}

using DataBufferPtr = QEL_Owned<ZPR_DataBuffer, ZPR_DataBuffer_Destroy>;

// An ECM file holds one KSM, which one section carries. Reading stops a margin past that size, so
// that a device or a wrong, huge file is refused instead of read until memory runs out; a file
// within the margin still reaches the parser, which names its fault.
constexpr ZPR_Size kEcmFileMargin = 4096;
// The limit is the largest KSM plus 4096 bytes of margin.
constexpr ZPR_Size kMaxEcmFileSize = QEL_KSM_SECTION_MAX_KSM_SIZE + kEcmFileMargin;

// Reads the ECM file into *file; a failure has been reported on standard error.
ZPR_Result LoadEcmFile(const char* name, DataBufferPtr* file) {
    QEL_FileHolder holder;
    QEL_ToolStep step = QEL_OpenFile(name, ZPR_FILE_OPEN_MODE_READ, &holder);
    if (QEL_ToolStep_Emit(step)) return step.status;
    ZPR_Ref<ZPR_InputStream> stream;
    ZPR_Result result = ZPR_File_GetInputStream(holder.get(), stream.out());
    ZPR_DataBuffer* created = nullptr;
    // The buffer is one byte larger than the limit, so filling it proves the file exceeds the
    // limit.
    if (result == ZPR_SUCCESS) result = ZPR_DataBuffer_Create(kMaxEcmFileSize + 1, &created);
    // The holder takes the buffer even when a later step fails, so the caller's holder frees it.
    file->reset(created);
    ZPR_Size loaded = 0;
    // Each read asks only for the room left in the buffer. After limit+1 bytes the loop stops, and
    // the size check below refuses the file.
    while (result == ZPR_SUCCESS && loaded <= kMaxEcmFileSize) {
        ZPR_Size count = 0;
        result = stream->Read(ZPR_DataBuffer_GetWritableData(created) + loaded, kMaxEcmFileSize + 1 - loaded, &count);
        loaded += count;
        // A successful read of zero bytes is treated as the end of the input.
        if (result == ZPR_SUCCESS && count == 0) break;
    }
    // Reaching the end of the stream is the normal way out of the loop.
    if (result == ZPR_ERROR_END_OF_STREAM) result = ZPR_SUCCESS;
    if (result != ZPR_SUCCESS) {
        QEL_ToolStep_Emit(QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format("cannot open file %s", name))));
        return result;
    }
    if (loaded > kMaxEcmFileSize) {
        std::fprintf(stderr, "ERROR: ecm file too large (%s)\n", name);
        return QEL_ERROR_INVALID_SIZE;
    }
    // The buffer's data size becomes the number of bytes actually loaded, which is what the parser
    // sees.
    return ZPR_DataBuffer_SetDataSize(created, loaded);
}

struct KsmDeleter {
    // Each parsed KSM is released through the Destroy function its base carries.
    void operator()(QEL_Mpeg2TsCryptKSM* ksm) const { ksm->base.Destroy(ksm); }
};

}  // namespace

int main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    if (argc < 2) {
        PrintUsage();
        return 1;
    }
    // Wiped when the run ends.
    struct DrmKey {
        Key bytes{};
        bool given = false;
        ~DrmKey() { bytes.fill(0); }
    } drm_key;
    const char* file_name = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "--drm-key") == 0) {
            // A trailing "--drm-key" passes null. Any non-zero status from taking the key ends the
            // run with that status.
            if (int status = QEL_EcmArgs_TakeDrmKey(i + 1 < argc ? argv[i + 1] : nullptr, &drm_key.bytes)) {
                return status;
            }
            // The key's word is consumed here, so the loop does not treat it as a positional.
            ++i;
            drm_key.given = true;
        } else if (QEL_IsHelpRequest(word)) {
            PrintUsage();
            return 1;
        } else if (const QEL_ToolStep step = QEL_TakePositional(word, {&file_name}); QEL_ToolStep_Emit(step)) {
            return step.status;
        }
    }
    if (file_name == nullptr) {
        std::fputs("ERROR: missing ecm file argument\n", stderr);
        PrintUsage();
        return 1;
    }

    DataBufferPtr file;
    ZPR_Result result = LoadEcmFile(file_name, &file);
    if (result != ZPR_SUCCESS) {
        return result;
    }

    QEL_Mpeg2TsCryptKSM* parsed = nullptr;
    // The whole loaded buffer is parsed as one KSM.
    result = QEL_KSM_CreateFromBuffer(ZPR_DataBuffer_GetData(file.get()), ZPR_DataBuffer_GetDataSize(file.get()),
                                      &parsed);
    if (result != ZPR_SUCCESS) {
        std::fputs("ERROR: QEL_KSM_CreateFromBuffer\n", stderr);
        return result;
    }
    const std::unique_ptr<QEL_Mpeg2TsCryptKSM, KsmDeleter> ksm(parsed);

    // The key is passed only when it was given, which switches the dump between printing encrypted
    // material only and printing its decryption too.
    QelDumpECM_PrintKsm(ksm.get(), drm_key.given ? drm_key.bytes.data() : nullptr);
    if (drm_key.given) {
        // Without a key, result stays the parse's success, and only the report's own delivery
        // decides the exit status.
        result = VerifyMacs(ksm.get(), drm_key.bytes.data(), file.get());
    }
    // A report that did not reach standard output is a failed run.
    return QEL_FinishReport(result);
}
