// QelEncrypt: protects one clear transport-stream file with a BBTS encrypting input stream.

#include <cstdio>
#include <cstring>

#include "QelEncryptingInputStream.h"
#include "QelToolArgs.h"
#include "QelToolOutput.h"
#include "ZprByteOrder.h"

namespace {

// Printed on a help request, when there are too few arguments, and when a required option is
// missing.
constexpr char kUsage[] =
    "Mpeg2Ts encrypt - Version 3.0\n"
    "\n"
    "\n"
    "usage: QelEncrypt [options] <input> <output>\n"
    "Options:\n"
    "  --key <cid>::<k>\tMANDATORY: <cid> is a BBTS formatted content id\n"
    "                  \t           <k> a 128-bit key in hex\n"
    "  --protection <prot>\tMANDATORY: <prot> is : bbts-2.0\n"
    "  --crypto-period <n>\tin seconds, between 1 and 120 (default: 2)\n"
    "  --varying-iv\ta different IV will be used for each ECM\n"
    "  --zero-iv\ta fixed all 0's IV will be used\n"
    "  --rights-issuer <url>\turi template for rights issuer\n"
    "  --silent-rights <url>\turi template for silent rights acquisition\n"
    "  --preview-rights <url>\turi template for preview rights acquisition\n"
    "  --skip-payload-unit-start\tSkip encryption if payload unit start indicator is encountered\n"
    "  --single-key-layer\t\tUse the BBTS single key layer mode\n"
    "  --access-criteria <tag>:<value> this option can be repeated to add more than one access criteria, "
    "tag and value are in hex\n";


// Filled by ScanArguments, then checked and consumed by QelEncrypt_Main.
struct Settings {
    QEL_KeyArgument key;
    QEL_ProtectionOptions options;
    QEL_KeyStreamOptions stream;
    bool single_key_layer = false;
    const char* input = nullptr;
    const char* output = nullptr;
};

// Each option group's Take is tried in turn. nullopt means the word is not that group's, so the
// next branch runs. A step without stop means it was taken, and Take may have advanced i past a
// value.
QEL_ToolStep ScanArguments(int argc, char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(word, "--key") == 0) {
            // A second "--key" is refused even before its value is looked at.
            if (s.key.HasContentId()) return QEL_Refuse("ERROR: key argument already set\n");
            if (!has_value) return QEL_MissingValue(word);
            if (s.key.Take(argv[++i]) != ZPR_SUCCESS) return QEL_Refuse(QEL_MSG_INVALID_KEY);
        } else if (std::optional<QEL_ToolStep> step = s.options.Take(argc, argv, &i)) {
            if (step->stop) return *step;
        } else if (std::optional<QEL_ToolStep> step = s.stream.Take(argc, argv, &i)) {
            if (step->stop) return *step;
        } else if (std::strcmp(word, "--single-key-layer") == 0) {
            s.single_key_layer = true;
        } else if (QEL_IsHelpRequest(word)) {
            return QEL_RefuseWithUsage(kUsage);
        } else if (QEL_ToolStep step = QEL_TakePositional(word, {&s.input, &s.output}); step.stop) {
            return step;
        }
    }
    return QEL_ToolStep::Go();
}

}  // namespace

int QelEncrypt_Main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    QEL_IgnoreBrokenPipe();
    QEL_PrintNoticesOnStderr();
    // At least three words are required. A full run needs more than that; the checks below catch
    // the rest.
    if (argc < 4) {
        QEL_ToolStep_Emit(QEL_RefuseWithUsage(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    Settings s;
    QEL_ToolStep step = ScanArguments(argc, argv, s);
    if (QEL_ToolStep_Emit(step)) return step.status;

    // The IV is resolved only after the whole scan, so every IV option has been seen.
    if (ZPR_Result result = s.stream.iv.Resolve(); result != ZPR_SUCCESS) {
        QEL_ToolStep_Emit(QEL_ToolStep::Stop(result, QEL_Format(QEL_MSG_STREAM_FAILED, result)));
        return result;
    }
    // Both positionals, a key and protection bbts-2.0 are required. Any other protection value is
    // refused here as a missing argument.
    if (s.input == nullptr || s.output == nullptr || !s.key.HasContentId() || s.options.protection != QEL_TRAFFIC_PROTECTION_BBTS_2_0) {
        QEL_ToolStep_Emit(QEL_RefuseMissingArguments(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    // The access criteria are finished before their Data and Size are handed to the stream.
    s.options.criteria.Finish();
    // The content id, key-layer mode, crypto period and URLs are checked before the output is
    // claimed or opened, so a refusal leaves the output file untouched.
    step = QEL_CheckStreamSettings(s.key.ContentId(), s.single_key_layer, &s.stream.crypto_period, s.options.urls);
    if (QEL_ToolStep_Emit(step)) return step.status;
    step = QEL_ClaimOutputs({s.output});
    if (QEL_ToolStep_Emit(step)) return step.status;

    QEL_ToolFiles files;
    step = QEL_OpenInputAndOutput(s.input, s.output, &files);
    if (QEL_ToolStep_Emit(step)) return step.status;

    ZPR_Ref<ZPR_InputStream> stream;
    // The boolean settings are passed to the stream as 0 or 1.
    ZPR_Result result = QEL_BbtsEncryptingInputStream_Create(
        files.input.get(), s.key.ContentId(), s.key.Key(), s.stream.iv.Get(), s.options.protection,
        static_cast<ZPR_UInt32>(s.stream.crypto_period.seconds), s.options.urls.rights_issuer,
        s.options.urls.silent_rights, s.options.urls.preview_rights, s.stream.skip_pusi ? 1 : 0,
        s.single_key_layer ? 1 : 0, s.options.criteria.Data(), s.options.criteria.Size(), stream.out());
    if (result != ZPR_SUCCESS) {
        std::string err = QEL_Format(QEL_MSG_STREAM_FAILED, result);
        if (result == QEL_ERROR_NO_SYNC_BYTE) err += QEL_MSG_NO_PACKET;
        QEL_ToolStep_Emit(QEL_ToolStep::Stop(result, err));
        return result;
    }

    // The output target waits on the condition from QEL_OnceProgrammeRead for this stream.
    files.output_target.HoldUntil(QEL_OnceProgrammeRead(stream.get()));
    // The copy's outcome becomes a step naming the output, and that step is then given to
    // QEL_FinishOutputs.
    step = QEL_CopyOutcome_Step(QEL_CopyWithSyncCheck(stream.get(), files.output.get()), s.output);
    step = QEL_FinishOutputs(std::move(step), {&files.output_target});
    QEL_ToolStep_Emit(step);
    return step.status;
}

int main(int argc, char** argv) { return QelEncrypt_Main(argc, argv); }
