// QelAdaptiveAwareEncrypt: encrypts one clear transport-stream file for adaptive streaming, with
// a new crypto period and KSM exactly at each given segment start and keys derived from a seed.

#include <cstdio>
#include <cstring>
#include <memory>

#include "QelPidHandlerMap.h"
#include "QelAdaptiveAwareEncryptingInputStream.h"
#include "QelRotationPointArray.h"
#include "QelToolArgs.h"
#include "QelToolOutput.h"
#include "ZprByteOrder.h"

namespace {

// Shown for a help request, for too few arguments and for missing mandatory options.
constexpr char kUsage[] =
    "Mpeg2Ts adaptive aware encrypt - Version 3.0\n"
    "\n"
    "\n"
    "usage: QelAdaptiveAwareEncrypt [options] <input> <output>\n"
    "Options:\n"
    "  --key <cid>::<k>\tMANDATORY: <cid> is a bbts formatted content id\n"
    "                  \t           <k> a 128-bit key in hex\n"
    "  --traffic-seed <s>\tMANDATORY: traffic seed in hex\n"
    "  --ksm-pid <pid>\tMANDATORY: pid of the KSM (ECM)\n"
    "  --traffic-key-lifetime <secs>\t:MANDATORY traffic key lifetime in seconds\n"
    "                                  valid values range between 4 and 120\n"
    "  --protection <prot>\tMANDATORY: <prot> is : bbts-2.0\n"
    "  --rotation-in <path>\tMANDATORY: filepath to input rotation point file\n"
    "  --rotation-out <path>\tMANDATORY: filepath to output rotation point file\n"
    "  --first-segment-index <index>\t: specifies the first segment index\n"
    "                               \t default is 0\n"
    "  --iv <iv>\tfixed 128-bit IV in hex that will be used in every KSM(ECM)\n"
    "  --rights-issuer <url>\turi template for rights issuer\n"
    "  --silent-rights <url>\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, "
    "tag and value are in hex";

// 0xFFFF is outside the accepted PID range, so it marks --ksm-pid as not given.
constexpr ZPR_UInt16 kKsmPidNotGiven = 0xFFFF;
// These lifetime bounds are enforced by QEL_TakeNumber and match the usage text.
constexpr ZPR_UInt32 kMinLifetime = 4;
constexpr ZPR_UInt32 kMaxLifetime = 120;
// PIDs 0 to 15 carry the PAT, CAT and other tables of their own; 8191 is the null PID.
constexpr ZPR_UInt32 kFirstKsmPid = 16;
// An IV of 16 bytes is written as 32 hexadecimal digits.
constexpr ZPR_Size kIvSize = 16;
// The smallest seed accepted: 16 bytes, written as 32 hexadecimal digits.
constexpr ZPR_Size kMinSeedSize = 16;

// Filled by ScanArguments and checked in main: a zero lifetime, a null path and kKsmPidNotGiven
// all mean the option was not given.
struct Settings {
    QEL_KeyArgument key;
    QEL_SecretBuffer seed;
    ZPR_UInt16 ksm_pid = kKsmPidNotGiven;
    ZPR_UInt32 lifetime = 0;
    QEL_ProtectionOptions options;
    const char* rotation_in = nullptr;
    const char* rotation_out = nullptr;
    ZPR_UInt32 first_segment_index = 0;
    bool has_iv = false;
    std::array<ZPR_UInt8, kIvSize> iv{};
    const char* input = nullptr;
    const char* output = nullptr;
};

// Gives the field that a rotation option sets, or null so the option chain goes on to the next
// test.
const char** RotationPathSetting(Settings& s, const char* word) {
    if (std::strcmp(word, "--rotation-in") == 0) return &s.rotation_in;
    if (std::strcmp(word, "--rotation-out") == 0) return &s.rotation_out;
    return nullptr;
}

// Exactly 32 hexadecimal digits.
bool ParseIv(const char* text, std::array<ZPR_UInt8, kIvSize>* iv) {
    // The length check comes first, so 31 or 33 digits are refused before any conversion.
    return std::strlen(text) == 2 * kIvSize && QEL_HexToBytes(text, iv->data(), kIvSize) == ZPR_SUCCESS;
}

QEL_ToolStep ScanArguments(int argc, char** argv, Settings& s) {
    // Walks argv once; an option with a value consumes the next word through ++i, and the first
    // refusing step ends the scan with the later words unread.
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // Computed before any ++i, so it asks whether a word follows the option itself.
        const bool has_value = i + 1 < argc;
        if (std::strcmp(word, "--key") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            if (s.key.Take(argv[++i]) != ZPR_SUCCESS) return QEL_Refuse(QEL_MSG_INVALID_KEY);
        } else if (std::optional<QEL_ToolStep> step = s.options.Take(argc, argv, &i)) {
            if (step->stop) return *step;
        } else if (std::strcmp(word, "--traffic-key-lifetime") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            ZPR_Int64 lifetime = 0;
            // QEL_TakeNumber returns an empty string on success, or the error line otherwise; the
            // value must lie in 4 to 120.
            if (std::string line = QEL_TakeNumber(word, argv[++i], kMinLifetime, kMaxLifetime, &lifetime);
                !line.empty()) {
                return QEL_Refuse("ERROR invalid traffic-key-lifetime argument\n" + line);
            }
            s.lifetime = static_cast<ZPR_UInt32>(lifetime);
        } else if (std::strcmp(word, "--traffic-seed") == 0) {
            if (!has_value) return QEL_MissingValue("--traffic-key-seed");
            char* value = argv[++i];
            if (s.seed.SetFromHex(value) != ZPR_SUCCESS) return QEL_Refuse("ERROR invalid traffic-seed argument\n");
            // Every traffic key derives from the seed: it leaves the argument vector like a key, and a
            // seed shorter than a key would make the keys easier to find than the key itself.
            const std::size_t digits = std::strlen(value);
            std::memset(value, 'X', digits);
            // An empty seed passes here, but main refuses it as a missing mandatory argument.
            if (s.seed.Size() != 0 && s.seed.Size() < kMinSeedSize) {
                return QEL_Refuse(QEL_Format("ERROR invalid traffic-seed argument\nERROR: --traffic-seed takes at least "
                                             "%u hexadecimal digits (%u bytes), not %zu\n",
                                             2 * kMinSeedSize, kMinSeedSize, digits));
            }
        } else if (const char** path = RotationPathSetting(s, word)) {
            if (!has_value) return QEL_MissingValue(word);
            *path = argv[++i];
        } else if (std::strcmp(word, "--ksm-pid") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            ZPR_Int64 pid = 0;
            // The range 16 to one below the null PID matches kFirstKsmPid.
            if (std::string line = QEL_TakeNumber(word, argv[++i], kFirstKsmPid, QEL_PID_NULL - 1, &pid);
                !line.empty()) {
                return QEL_Refuse("ERROR: invalid argument after --ksm-pid option\n" + line);
            }
            s.ksm_pid = static_cast<ZPR_UInt16>(pid);
        } else if (std::strcmp(word, "--first-segment-index") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            ZPR_Int64 index = 0;
            // The range keeps the cast to 32 bits below from wrapping.
            if (std::string line = QEL_TakeNumber(word, argv[++i], 0, UINT32_MAX, &index); !line.empty()) {
                return QEL_Refuse("ERROR invalid first-segment-index argument\n" + line);
            }
            s.first_segment_index = static_cast<ZPR_UInt32>(index);
        } else if (std::strcmp(word, "--iv") == 0) {
            if (!has_value) return QEL_MissingValue(word);
            if (!ParseIv(argv[++i], &s.iv)) return QEL_Refuse("ERROR: invalid iv argument\n");
            s.has_iv = true;
        } else if (QEL_IsHelpRequest(word)) {
            return QEL_RefuseWithUsage(kUsage);
        } else if (QEL_ToolStep step = QEL_TakePositional(word, {&s.input, &s.output}); step.stop) {
            return step;
        }
    }
    return QEL_ToolStep::Go();
}

}  // namespace

int QelAdaptiveAwareEncrypt_Main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    QEL_IgnoreBrokenPipe();
    QEL_PrintNoticesOnStderr();
    // Fewer than 15 words cannot hold every mandatory option, so usage is printed before any
    // parsing.
    if (argc < 15) {
        QEL_ToolStep_Emit(QEL_RefuseWithUsage(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    Settings s;
    // The seed buffer is made before parsing; if it cannot be made, the code returns at once with
    // no message.
    if (s.seed.Create(16) != ZPR_SUCCESS) return ZPR_ERROR_OUT_OF_MEMORY;
    QEL_ToolStep step = ScanArguments(argc, argv, s);
    if (QEL_ToolStep_Emit(step)) return step.status;
    // The mandatory options are checked only after the whole scan, so they may come in any order.
    if (s.input == nullptr || s.output == nullptr || s.rotation_in == nullptr || s.rotation_out == nullptr ||
        s.seed.Size() == 0 || !s.key.HasContentId() || s.lifetime == 0 || s.ksm_pid == kKsmPidNotGiven ||
        s.options.protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) {
        QEL_ToolStep_Emit(QEL_RefuseMissingArguments(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    // Done once every repeated --access-criteria has been collected, before the criteria data is
    // passed on.
    s.options.criteria.Finish();
    // What the encrypting stream would refuse is refused before any file is opened.
    step = QEL_CheckStreamSettings(s.key.ContentId(), false, nullptr, s.options.urls);
    if (QEL_ToolStep_Emit(step)) return step.status;
    // The output is opened before the rotation points are read, and the rotation-out file is
    // written at the end: neither may name a file the run needs or makes.
    if (QEL_IsSameFile(s.rotation_in, s.output)) {
        QEL_ToolStep_Emit(QEL_Refuse(QEL_Format(QEL_MSG_SAME_FILE, s.output)));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    // The input and the rotation-in file are read, and the rotation-out file is written at the
    // end, so neither read file may be the rotation-out file.
    if (QEL_IsSameFile(s.input, s.rotation_out) || QEL_IsSameFile(s.rotation_in, s.rotation_out)) {
        QEL_ToolStep_Emit(QEL_Refuse(QEL_Format(QEL_MSG_SAME_FILE, s.rotation_out)));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    // Both output names are claimed before anything is opened.
    step = QEL_ClaimOutputs({s.output, s.rotation_out});
    if (QEL_ToolStep_Emit(step)) return step.status;

    QEL_ToolFiles files;
    step = QEL_OpenInputAndOutput(s.input, s.output, &files);
    if (QEL_ToolStep_Emit(step)) return step.status;

    // Owned, so the points are destroyed on every return below.
    QEL_Owned<QEL_RotationPointArray, QEL_RotationPointArray_Destroy> points;
    {
        QEL_RotationPointArray* created = nullptr;
        const ZPR_Result result = QEL_RotationPointArray_CreateFromFile(s.rotation_in, &created);
        if (result != ZPR_SUCCESS) {
            QEL_ToolStep_Emit(QEL_ToolStep::Stop(
                result, QEL_LineNamingFile(QEL_Format("creating rotation points failed with error %d", result),
                                           s.rotation_in)));
            // The library's result code becomes the exit status.
            return result;
        }
        points.reset(created);
    }

    ZPR_Ref<ZPR_InputStream> stream;
    // The stream encrypts files.input as it is read; a null IV is passed when --iv was not given.
    ZPR_Result result = QEL_AdaptiveAwareEncryptingInputStream_Create(
        files.input.get(), s.key.ContentId(), s.key.Key(), s.has_iv ? s.iv.data() : nullptr, s.options.protection,
        s.lifetime, s.seed.Data(), s.seed.Size(), s.first_segment_index, points.get(), s.ksm_pid,
        s.options.urls.rights_issuer, s.options.urls.silent_rights, s.options.urls.preview_rights,
        s.options.criteria.Data(), s.options.criteria.Size(), stream.out());
    if (result != ZPR_SUCCESS) {
        QEL_ToolStep_Emit(QEL_ToolStep::Stop(result, QEL_Format(QEL_MSG_STREAM_FAILED, result)));
        return result;
    }

    // The points go to a file of their own beside the rotation-out file, opened before the output's
    // first bytes are written: a rotation-out file that cannot be written fails the run before an
    // output written in place is cut. Both outputs take their names only once both are complete.
    QEL_ToolOutput rotation_out;
    rotation_out.Prepare(s.rotation_out);
    // A few lines of numbers, written at the end.
    rotation_out.HoldWhole();
    QEL_FileHolder rotation_file;
    ZPR_Ref<ZPR_OutputStream> saved;
    QEL_OutputFailure failed = QEL_OutputFailure::kNone;
    // On failure both outputs are finished with the failing step, so neither takes its name.
    result = rotation_out.Open(&rotation_file, &saved, &failed);
    if (result != ZPR_SUCCESS) {
        step = QEL_ToolStep::Stop(
            result, QEL_LineNamingFile(QEL_Format("saving rotation points failed with error %d", result), s.rotation_out));
        step = QEL_FinishOutputs(std::move(step), {&files.output_target, &rotation_out});
        QEL_ToolStep_Emit(step);
        return step.status;
    }

    files.output_target.HoldUntil(QEL_OnceProgrammeRead(stream.get()));
    // The copy pulls every byte through the encrypting stream into the output, with a sync check.
    step = QEL_CopyOutcome_Step(QEL_CopyWithSyncCheck(stream.get(), files.output.get()), s.output);
    // A stop or any status other than success finishes both outputs as failed.
    if (step.stop || step.status != ZPR_SUCCESS) {
        step = QEL_FinishOutputs(std::move(step), {&files.output_target, &rotation_out});
        QEL_ToolStep_Emit(step);
        return step.status;
    }
    // The points are written only after the whole stream has been copied.
    result = QEL_RotationPointArray_Write(points.get(), saved.get());
    // The stream and the file holder are released here, so the rotation file is closed before
    // QEL_FinishOutputs handles it.
    saved.Reset();
    rotation_file.Reset();
    if (result != ZPR_SUCCESS) {
        // Any normal output of the step is dropped, and only the failure is reported.
        step.out.clear();
        step.err +=
            QEL_LineNamingFile(QEL_Format("saving rotation points failed with error %d", result), s.rotation_out);
        step.status = result;
    } else {
        // On success the in-place note of the rotation output is added to the error text.
        step.err += rotation_out.InPlaceNote();
    }
    // Both targets are finished with the final step, success or failure alike.
    step = QEL_FinishOutputs(std::move(step), {&files.output_target, &rotation_out});
    QEL_ToolStep_Emit(step);
    return step.status;
}

int main(int argc, char** argv) { return QelAdaptiveAwareEncrypt_Main(argc, argv); }
