/*
 * Parses and checks the command line of the two ECM writers into a QEL_EcmArgs, then turns those
 * settings into a key stream message, and saves output bytes to a file. QEL_EcmArgs_Parse walks
 * argv once and converts each option as it meets it, overwriting key and control-word text in
 * argv. Only after the loop does it check that every mandatory option came and that control-word
 * lengths fit the chosen protection. QEL_EcmArgs_CreateKsm then derives the MAC key and
 * key-encryption key from the DRM key, wraps both control words and builds the message.
 * QEL_EcmArgs_Save writes whatever bytes the writer produced through a QEL_ToolOutput.
 */
#include "QelEcmArgs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "QelAesCbc.h"
#include "QelDigest.h"
#include "QelHmac.h"
#include "QelIec62455.h"
#include "QelMarlinCaDescriptor.h"
#include "QelToolOutput.h"
#include "ZprByteOrder.h"
#include "ZprFile.h"
#include "ZprStreamHelpers.h"

namespace {

// The one --iv or --next-iv text accepted under DVB-CSA, compared as a string before any decoding.
constexpr char kZeroIvText[] = "00000000000000000000000000000000";

// Prints the message as given, since each carries its own line break, and returns exit status 1 so
// callers can write return Fail(...).
int Fail(const char* message) {
    std::fputs(message, stderr);
    return 1;
}

// Overwrites a secret argument in the argument vector once it has been converted.
void Wipe(char* word) {
    // Replaces each character up to the terminator in place, so the argv word keeps its length.
    for (char* c = word; *c != '\0'; ++c) {
        *c = 'X';
    }
}

// The content id extension is an unsigned 32-bit number written with decimal digits only; empty
// text reads 0.
bool ParseCidExtension(const char* text, ZPR_UInt32* value) {
    if (*text == '\0') {
        *value = 0;
        return true;
    }
    ZPR_Int64 read = 0;
    // Values above UINT32_MAX are refused here rather than truncated by the cast below: 4294967296
    // fails while 4294967295 is kept.
    if (!QEL_ParseWholeNumber(text, &read) || read > UINT32_MAX) return false;
    *value = static_cast<ZPR_UInt32>(read);
    return true;
}

// Error lines for one control-word option, one per failure, so --cw and --next-cw share
// ParseControlWord while each names itself.
struct ControlWordOption {
    const char* missing_or_size;
    const char* csa_size;
    const char* bbts_size;
    const char* parse;
};

constexpr ControlWordOption kCwOption{
    "ERROR: --cw must be followed by a 128-bit cw for bbts-2.0 protection or 64-bit cw for dvb-csa protection\n",
    "ERROR: --cw must be followed by a 64-bit cw for dvb-csa protection\n",
    "ERROR: --cw must be followed by a 128-bit cw for bbts-2.0 protection\n",
    "ERROR: parsing --cw arg\n",
};
constexpr ControlWordOption kNextCwOption{
    "ERROR: --next-cw must be followed by a 128-bit cw for bbts-2.0 protection or 64-bit cw for dvb-csa "
    "protection\n",
    "ERROR: --next-cw must be followed by a 64-bit cw for dvb-csa protection\n",
    "ERROR: --next-cw must be followed by a 128-bit cw for bbts-2.0 protection\n",
    "ERROR: parsing --next-cw arg\n",
};

// The message for a control word of `digits` digits under `protection`; null when the length fits
// or no protection has been chosen yet.
const char* ControlWordSizeMessage(const ControlWordOption& option, ZPR_Int32 protection, ZPR_Size digits) {
    // Checks length only against a protection already chosen. With QEL_TOOL_PROTECTION_NOT_GIVEN
    // both 16 and 32 digits pass, and QEL_EcmArgs_Parse repeats this check once all options are
    // read.
    if (protection == QEL_TRAFFIC_PROTECTION_DVB_CSA && digits != 16) {
        return option.csa_size;
    }
    if (protection == QEL_TRAFFIC_PROTECTION_BBTS_2_0 && digits != 32) {
        return option.bbts_size;
    }
    return nullptr;
}

// Reads 16 or 32 hex digits into cw. Sixteen digits fill bytes 0–7 and leave 8–15 zero from the
// fill, while 32 fill all sixteen. The digit count is kept for the final check against protection,
// and the argv word is wiped only after a successful decode.
int ParseControlWord(const ControlWordOption& option, char* value, ZPR_Int32 protection,
                     std::array<ZPR_UInt8, 16>* cw, ZPR_Size* digits) {
    if (value == nullptr) {
        return Fail(option.missing_or_size);
    }
    const ZPR_Size length = static_cast<ZPR_Size>(std::strlen(value));
    // Any length other than 16 or 32 gets the generic message naming both sizes, before protection
    // is considered.
    if (length != 32 && length != 16) {
        return Fail(option.missing_or_size);
    }
    if (const char* message = ControlWordSizeMessage(option, protection, length)) {
        return Fail(message);
    }
    cw->fill(0);
    if (QEL_HexToBytes(value, cw->data(), static_cast<ZPR_Size>(cw->size())) != ZPR_SUCCESS) {
        return Fail(option.parse);
    }
    *digits = length;
    Wipe(value);
    return 0;
}

struct IvOption {
    const char* size;
    const char* csa_not_zero;
    const char* parse;
};

constexpr IvOption kIvOption{
    "ERROR: --iv must be followed by a 128-bit iv\n",
    "ERROR: DVB-CSA protection has iv fixed to 0\n",
    "ERROR: parsing --iv arg\n",
};
constexpr IvOption kNextIvOption{
    "ERROR: --next-iv must be followed by a 128-bit iv\n",
    "ERROR: DVB-CSA protection has next-iv fixed to 0\n",
    "ERROR: parsing --next-iv arg\n",
};

// Takes exactly 32 hex digits. The zero-only rule applies only when DVB-CSA was chosen earlier on
// the command line.
int ParseIv(const IvOption& option, const char* value, ZPR_Int32 protection, std::array<ZPR_UInt8, 16>* iv) {
    if (value == nullptr || std::strlen(value) != 32) {
        return Fail(option.size);
    }
    if (protection == QEL_TRAFFIC_PROTECTION_DVB_CSA && std::strcmp(value, kZeroIvText) != 0) {
        return Fail(option.csa_not_zero);
    }
    if (QEL_HexToBytes(value, iv->data(), static_cast<ZPR_Size>(iv->size())) != ZPR_SUCCESS) {
        return Fail(option.parse);
    }
    return 0;
}

// A number read whole: the line naming the option and its range [min, max] when the text is no
// whole number; a whole number outside the range is left to the option's own message.
std::string TakeNumber(const char* option, const char* text, ZPR_Int64 min, ZPR_Int64 max, ZPR_Int64* value) {
    // Parses signed first so a negative number reaches the caller's own sign check: "-5" returns
    // an empty line with *value = -5. Text the signed parse refuses goes to QEL_TakeNumber, which
    // yields the range message when it cannot accept it either.
    if (QEL_ParseWholeNumber(text, value, QEL_NumberForm::kSigned)) return {};
    return QEL_TakeNumber(option, text, min, max, value);
}

int MissingValue(const char* option) {
    std::fprintf(stderr, "ERROR: missing argument after %s arg\n", option);
    return 1;
}

bool Is(const char* word, std::string_view option) { return option == word; }

}  // namespace

// Zeroes the DRM key and both control words when the arguments are destroyed.
QEL_EcmArgs::~QEL_EcmArgs() {
    drm_key.fill(0);
    cw.fill(0);
    next_cw.fill(0);
}

// A wrong length is refused before any decode, and the argv word is overwritten only once the
// decode succeeded.
int QEL_EcmArgs_TakeDrmKey(char* value, std::array<ZPR_UInt8, 16>* key) {
    if (value == nullptr || std::strlen(value) != 32) {
        return Fail("ERROR: --drm-key must be followed by a 128-bit key\n");
    }
    if (QEL_HexToBytes(value, key->data(), static_cast<ZPR_Size>(key->size())) != ZPR_SUCCESS) {
        return Fail("ERROR: parsing --drm-key arg\n");
    }
    Wipe(value);
    return 0;
}

ZPR_Result QEL_EcmArgs_MacKey(const ZPR_UInt8* drm_key, std::array<ZPR_UInt8, QEL_BBTS_MAC_KEY_SIZE>* mac_key) {
    // The label's terminating NUL is left out through sizeof - 1, and the DRM key is always taken
    // as 16 bytes.
    return QEL_ComputeHmac(QEL_DIGEST_SHA1, drm_key, 16, reinterpret_cast<const ZPR_UInt8*>(QEL_BBTS_MAC_KEY_LABEL),
                           sizeof QEL_BBTS_MAC_KEY_LABEL - 1, mac_key->data());
}

ZPR_Result QEL_EcmArgs_Kek(const ZPR_UInt8* drm_key, bool bbts, std::array<ZPR_UInt8, 16>* kek) {
    // Any protection other than BBTS wraps with the DRM key unchanged.
    if (!bbts) {
        std::memcpy(kek->data(), drm_key, kek->size());
        return ZPR_SUCCESS;
    }
    // A SHA-1 digest is 20 bytes and only its first 16 become the key-encryption key. The local
    // digest is zeroed on both success and failure.
    std::array<ZPR_UInt8, QEL_SHA1_DIGEST_SIZE> digest{};
    const ZPR_Result result = QEL_ComputeDigest(QEL_DIGEST_SHA1, drm_key, 16, digest.data());
    if (result == ZPR_SUCCESS) {
        std::memcpy(kek->data(), digest.data(), kek->size());
    }
    digest.fill(0);
    return result;
}

int QEL_EcmArgs_Parse(QEL_EcmTool tool, int argc, char** argv, QEL_EcmArgs* args, void (*print_usage)()) {
    // With no options at all, the usage is printed without an error line.
    if (argc < 2) {
        print_usage();
        return 1;
    }
    const bool tables = tool == QEL_EcmTool::GenerateTablesEcms;
    for (int i = 1; i < argc; ++i) {
        char* word = argv[i];
        // The next word is taken as the value whatever it looks like, so "--cid-ext --odd" reads
        // "--odd" as the extension. A branch moves i past its value only when it consumes one.
        char* value = i + 1 < argc ? argv[i + 1] : nullptr;

        // --ecm-pid and --service-name are options only for the tables writer. For the single-ECM
        // writer they fall through to QEL_TakePositional, which refuses words starting with "--".
        if (tables && Is(word, "--ecm-pid")) {
            if (value == nullptr) {
                return MissingValue(word);
            }
            ++i;
            ZPR_Int64 pid = 0;
            if (std::string line = TakeNumber(word, value, 0, QEL_ECM_MAX_PID, &pid); !line.empty()) {
                return Fail(line.c_str());
            }
            // Reachable because TakeNumber parses signed: "-1" gives pid -1 and this message.
            if (pid < 0) {
                return Fail("ERROR: --ecm-pid should be positive\n");
            }
            if (pid > QEL_ECM_MAX_PID) {
                return Fail("ERROR: --ecm-pid must be between 0 and 8191\n");
            }
            // The ECM must not share the PID of a table the file carries or a receiver looks for.
            if (pid == QEL_PID_PAT || pid == QEL_PID_CAT || pid == QEL_ECM_TABLES_PMT_PID) {
                return Fail("ERROR: --ecm-pid must not be 0 (PAT), 1 (CAT) or 256 (PMT)\n");
            }
            args->ecm_pid = static_cast<ZPR_Int32>(pid);
            args->has_ecm_pid = true;
        } else if (tables && Is(word, "--service-name")) {
            if (value == nullptr) {
                return MissingValue(word);
            }
            ++i;
            // Keeps a pointer into argv; the text is not copied.
            args->service_name = value;
        } else if (Is(word, "--cid-ext")) {
            if (value == nullptr) {
                return MissingValue(word);
            }
            ++i;
            ZPR_UInt32 extension = 0;
            if (!ParseCidExtension(value, &extension)) {
                return Fail("ERROR: input integers for --cid-ext arg\n");
            }
            // Stored big-endian, so 258 becomes 00 00 01 02.
            ZPR_BytesFromInt32Be(args->cid_extension.data(), extension);
            args->has_cid_extension = true;
        } else if (Is(word, "--crypto-period")) {
            if (value == nullptr) {
                return MissingValue(word);
            }
            ++i;
            ZPR_Int64 period = 0;
            if (std::string line =
                    TakeNumber(word, value, QEL_TOOL_MIN_CRYPTO_PERIOD, QEL_TOOL_MAX_CRYPTO_PERIOD, &period);
                !line.empty()) {
                return Fail(line.c_str());
            }
            // TakeNumber can return an empty line for a number outside the range, so the range is
            // checked here: 0 and 121 fail.
            if (period < QEL_TOOL_MIN_CRYPTO_PERIOD || period > QEL_TOOL_MAX_CRYPTO_PERIOD) {
                return Fail("ERROR: --crypto-period arg must be between 1 and 120\n");
            }
            args->crypto_period = static_cast<ZPR_Int32>(period);
        } else if (Is(word, "--drm-key")) {
            // The helper checks value for null itself and gives its size message when --drm-key is
            // the last word.
            if (int status = QEL_EcmArgs_TakeDrmKey(value, &args->drm_key)) {
                return status;
            }
            ++i;
            args->has_drm_key = true;
        } else if (Is(word, "--cw")) {
            if (int status = ParseControlWord(kCwOption, value, args->protection, &args->cw, &args->cw_digits)) {
                return status;
            }
            ++i;
            args->has_cw = true;
        } else if (Is(word, "--next-cw")) {
            if (int status = ParseControlWord(kNextCwOption, value, args->protection, &args->next_cw,
                                              &args->next_cw_digits)) {
                return status;
            }
            ++i;
            args->has_next_cw = true;
        } else if (Is(word, "--protection")) {
            // The helper moves i past the value itself, and dvb-csa is accepted because this call
            // passes true.
            const QEL_ToolStep step = QEL_TakeProtectionOption(argc, argv, &i, true, &args->protection);
            if (QEL_ToolStep_Emit(step)) {
                return step.status;
            }
        } else if (Is(word, "--iv")) {
            if (int status = ParseIv(kIvOption, value, args->protection, &args->iv)) {
                return status;
            }
            ++i;
            args->has_iv = true;
        } else if (Is(word, "--next-iv")) {
            if (int status = ParseIv(kNextIvOption, value, args->protection, &args->next_iv)) {
                return status;
            }
            ++i;
            args->has_next_iv = true;
        } else if (Is(word, "--is-service")) {
            args->is_service = true;
        } else if (Is(word, "--odd")) {
            args->odd = true;
        } else if (QEL_IsHelpRequest(word)) {
            print_usage();
            return 1;
        } else if (Is(word, "--access-criteria")) {
            const QEL_ToolStep step = QEL_TakeAccessCriteriaOption(argc, argv, &i, &args->access_criteria);
            if (QEL_ToolStep_Emit(step)) {
                return step.status;
            }
        } else if (const QEL_ToolStep step = QEL_TakePositional(word, {&args->output_file_name});
                   QEL_ToolStep_Emit(step)) {
            // Any other word becomes the output file name if none is set yet. A second name or an
            // unknown "--" word stops parsing here.
            return step.status;
        }
    }

    // Only the two known protections count. Without --protection the field keeps
    // QEL_TOOL_PROTECTION_NOT_GIVEN and the command line is incomplete.
    const bool valid_protection = args->protection == QEL_TRAFFIC_PROTECTION_BBTS_2_0 ||
                                  args->protection == QEL_TRAFFIC_PROTECTION_DVB_CSA;
    if (args->output_file_name == nullptr || !args->has_cid_extension || !args->has_drm_key || !args->has_cw ||
        !args->has_next_cw || !valid_protection ||
        (tables && (!args->has_ecm_pid || args->service_name == nullptr))) {
        std::fputs("ERROR: missing argument\n", stderr);
        print_usage();
        return 1;
    }
    // A control word given before --protection was taken at either length: check it now against the
    // protection the ECM is made for.
    if (const char* message = ControlWordSizeMessage(kCwOption, args->protection, args->cw_digits)) {
        return Fail(message);
    }
    if (const char* message = ControlWordSizeMessage(kNextCwOption, args->protection, args->next_cw_digits)) {
        return Fail(message);
    }
    // Writes the criteria count into the block's second byte. This runs once, after the last
    // --access-criteria has been read.
    args->access_criteria.Finish();
    return 0;
}

// The whole output is held and written in a single call. A busy output is reported with its own
// message, and nothing is written.
ZPR_Result QEL_EcmArgs_Save(const char* file_name, const ZPR_DataBuffer* bytes) {
    QEL_ToolOutput output;
    output.Prepare(file_name);
    output.HoldWhole();
    ZPR_Result result;
    {
        QEL_FileHolder file;
        ZPR_Ref<ZPR_OutputStream> stream;
        QEL_OutputFailure failed = QEL_OutputFailure::kNone;
        result = output.Open(&file, &stream, &failed);
        if (failed == QEL_OutputFailure::kBusy) {
            std::fputs(QEL_Format(QEL_MSG_OUTPUT_BUSY, file_name).c_str(), stderr);
            return result;
        }
        if (result == ZPR_SUCCESS) {
            result = ZPR_OutputStream_WriteFully(stream.get(), ZPR_DataBuffer_GetData(bytes),
                                                 ZPR_DataBuffer_GetDataSize(bytes));
        }
    }
    if (result != ZPR_SUCCESS) {
        std::fputs(QEL_LineWithReason(QEL_Format("cannot write file %s", file_name)).c_str(), stderr);
        return result;
    }
    // The in-place note is printed before Commit's own step is emitted. After a successful write
    // the result is the commit's status.
    std::fputs(output.InPlaceNote().c_str(), stderr);
    const QEL_ToolStep committed = output.Commit();
    QEL_ToolStep_Emit(committed);
    return committed.status;
}

// *ksm is cleared first, so the caller sees null after every early return.
ZPR_Result QEL_EcmArgs_CreateKsm(QEL_EcmTool tool, const QEL_EcmArgs* args, QEL_Mpeg2TsCryptKSM** ksm) {
    *ksm = nullptr;
    std::array<ZPR_UInt8, QEL_BBTS_MAC_KEY_SIZE> mac_key{};
    ZPR_Result result = QEL_EcmArgs_MacKey(args->drm_key.data(), &mac_key);
    if (result != ZPR_SUCCESS) {
        std::fputs("ERROR: QEL_ComputeHmac\n", stderr);
        return result;
    }

    QEL_KSM_Programme programme{};
    QEL_KSM_Service service{};
    // Exactly one of programme and service is constructed, and only that one is passed to
    // QEL_Mpeg2TsCryptKSM_Create below.
    if (args->is_service) {
        result = QEL_KSM_Service_Construct(&service, args->cid_extension.data());
        if (result != ZPR_SUCCESS) {
            std::fputs("ERROR: QEL_KSM_Service_Construct\n", stderr);
            return result;
        }
    } else {
        result = QEL_KSM_Programme_Construct(&programme, nullptr, args->cid_extension.data());
        if (result != ZPR_SUCCESS) {
            std::fputs("ERROR: QEL_KSM_Programme_Construct\n", stderr);
            return result;
        }
    }

    const bool bbts = args->protection == QEL_TRAFFIC_PROTECTION_BBTS_2_0;
    std::array<ZPR_UInt8, 16> kek{};
    result = QEL_EcmArgs_Kek(args->drm_key.data(), bbts, &kek);
    if (result != ZPR_SUCCESS) {
        std::fprintf(stderr, "ERROR: QEL_ComputeDigest fails: %d\n", result);
        return result;
    }

    // Each control word, including the zero-padded 64-bit kind, is encrypted as one 16-byte
    // AES-CBC block under a zero IV. The encryption works in place on a local copy, so args is not
    // changed.
    const std::array<ZPR_UInt8, 16> zero_block{};
    std::array<ZPR_UInt8, 16> wrapped_cw = args->cw;
    std::array<ZPR_UInt8, 16> wrapped_next_cw = args->next_cw;
    result = QEL_AesCbcEncrypt(kek.data(), zero_block.data(), wrapped_cw.data(), 16, wrapped_cw.data());
    if (result != ZPR_SUCCESS) {
        std::fputs("ERROR: QEL_AesCbcEncrypt (cw)\n", stderr);
        return result;
    }
    result = QEL_AesCbcEncrypt(kek.data(), zero_block.data(), wrapped_next_cw.data(), 16, wrapped_next_cw.data());
    if (result != ZPR_SUCCESS) {
        std::fputs("ERROR: QEL_AesCbcEncrypt (next_cw)\n", stderr);
        return result;
    }
    // The key-encryption key is no longer needed once both words are wrapped.
    kek.fill(0);

    const ZPR_UInt8* criteria = nullptr;
    ZPR_Size criteria_size = 0;
    // Without any --access-criteria, the message gets a null pointer and size 0 instead of the
    // block.
    if (args->access_criteria.Count() != 0) {
        criteria = args->access_criteria.Data();
        criteria_size = args->access_criteria.Size();
    }
    // A missing --iv or --next-iv defaults to the zero block, and the content key index follows
    // the protection.
    result = QEL_Mpeg2TsCryptKSM_Create(
        bbts ? QEL_KSM_CONTENT_KEY_INDEX_BBTS : QEL_KSM_CONTENT_KEY_INDEX_DRM_KEY, args->crypto_period,
        args->odd ? 1 : 0, wrapped_cw.data(), wrapped_next_cw.data(),
        args->has_iv ? args->iv.data() : zero_block.data(), args->has_next_iv ? args->next_iv.data() : zero_block.data(),
        args->is_service ? nullptr : &programme, args->is_service ? &service : nullptr, mac_key.data(),
        QEL_BBTS_MAC_KEY_SIZE, criteria, criteria_size, ksm);
    // The MAC key is zeroed whether or not creation succeeded.
    mac_key.fill(0);
    if (result != ZPR_SUCCESS) {
        // Only the tables writer adds the numeric result to its message.
        if (tool == QEL_EcmTool::GenerateTablesEcms) {
            std::fprintf(stderr, "ERROR: QEL_Mpeg2TsCryptKSM_Create %d\n", result);
        } else {
            std::fputs("ERROR: QEL_Mpeg2TsCryptKSM_Create\n", stderr);
        }
        return result;
    }
    return ZPR_SUCCESS;
}
