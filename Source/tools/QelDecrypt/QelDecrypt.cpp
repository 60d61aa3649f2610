// QelDecrypt: turns one protected transport-stream file back into a clear one, with keys given
// on the command line.

#include <cstdio>
#include <cstring>
#include <memory>

#include "QelCryptoInterface.h"
#include "QelDecryptingInputStream.h"
#include "QelToolArgs.h"
#include "QelToolOutput.h"
#include "ZprStreamHelpers.h"

namespace {

// Read size for an input whose size query succeeds and is non-zero; a pipe, an empty file or an
// input of unknown size is read in QEL_TOOL_CHUNK_SIZE pieces instead.
constexpr ZPR_Size kFileReadSize = 1024 * 1024;

constexpr char kUsage[] =
    "Mpeg2Ts decrypt - Version 3.0\n"
    "\n"
    "\n"
    "usage: QelDecrypt [--key <cid>::<k>] <input> <output>\n"
    "Options:\n"
    "  --key: <cid> is a content id and <k> a 128-bit key in hex\n";

// A missing or empty URL becomes "N/A", so each of the three printed lines always carries a value.
const char* UrlOrNa(const char* url) { return (url == nullptr || url[0] == '\0') ? "N/A" : url; }

// Walks argv once. Each "--key" takes the next word and stores its content id and key in the map.
// A help word stops the run with the usage. Any other word goes to QEL_TakePositional, which fills
// input and output in list order; a step it marks stop is returned. Go comes back only when every
// word was taken.
QEL_ToolStep ScanArguments(int argc, char** argv, QEL_KeyMap* map, const char** input, const char** output) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "--key") == 0) {
            // A trailing "--key" has no value, so it is refused before argv[++i] would run past
            // argc.
            if (i + 1 >= argc) return QEL_MissingValue(word);
            QEL_KeyArgument key;
            if (key.Take(argv[++i]) != ZPR_SUCCESS) return QEL_Refuse(QEL_MSG_INVALID_KEY);
            QEL_KeyMap_SetKey(map, key.ContentId(), key.Key());
        } else if (QEL_IsHelpRequest(word)) {
            return QEL_RefuseWithUsage(kUsage);
        } else if (QEL_ToolStep step = QEL_TakePositional(word, {input, output}, "ERROR: unexpected argument (%s)\n");
                   step.stop) {
            return step;
        }
    }
    return QEL_ToolStep::Go();
}

}  // namespace

// Handed to the decrypting stream as its rights URL callback. user_data is ignored because the
// lines go to QEL_ToolLines.
void QelDecrypt_PrintRightsUrls(void* /*user_data*/, const QEL_RightsUrls* urls) {
    std::FILE* lines = QEL_ToolLines();
    std::fprintf(lines, "preview_rights_url=%s\n", UrlOrNa(urls->preview_rights_url));
    std::fprintf(lines, "rights_issuer_url=%s\n", UrlOrNa(urls->rights_issuer_url));
    std::fprintf(lines, "silent_rights_url=%s\n", UrlOrNa(urls->silent_rights_url));
}

// The order matters: the key map must exist before the scan fills it, the output is claimed before
// any file is opened, and the crypto interface is built from the map's lookup only after the files
// are open.
int QelDecrypt_Main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    QEL_IgnoreBrokenPipe();
    QEL_PrintNoticesOnStderr();
    // With no arguments at all, only the usage is shown.
    if (argc < 2) {
        QEL_ToolStep_Emit(QEL_RefuseWithUsage(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    // Declared before crypto, so it is destroyed after the crypto interface that looks keys up in
    // it.
    QEL_Owned<QEL_KeyMap, QEL_KeyMap_Destroy> map;
    {
        QEL_KeyMap* created = nullptr;
        if (ZPR_Result result = QEL_KeyMap_Create(&created); result != ZPR_SUCCESS) {
            QEL_ToolStep_Emit(QEL_ToolStep::Stop(result, "could not create key map"));
            return result;
        }
        map.reset(created);
    }
    const char* input = nullptr;
    const char* output = nullptr;
    QEL_ToolStep step = ScanArguments(argc, argv, map.get(), &input, &output);
    if (QEL_ToolStep_Emit(step)) return step.status;
    // A scan can succeed with only one positional, e.g. "QelDecrypt --key c::k in", which leaves
    // output null.
    if (input == nullptr || output == nullptr) {
        QEL_ToolStep_Emit(QEL_RefuseMissingArguments(kUsage));
        return QEL_TOOL_STATUS_ARGUMENTS;
    }
    step = QEL_ClaimOutputs({output});
    if (QEL_ToolStep_Emit(step)) return step.status;

    QEL_ToolFiles files;
    step = QEL_OpenInputAndOutput(input, output, &files);
    if (QEL_ToolStep_Emit(step)) return step.status;

    QEL_Owned<QEL_CryptoInterface, QEL_SoftwareCryptoInterface_Destroy> crypto;
    {
        // The lookup pairs the map, as user_data, with the function the crypto interface calls to
        // find a content id's key.
        const QEL_KeyLookup lookup = QEL_KeyMap_GetKeyLookup(map.get());
        QEL_CryptoInterface* created = nullptr;
        if (ZPR_Result result = QEL_SoftwareCryptoInterface_Create(lookup.user_data, lookup.function, &created);
            result != ZPR_SUCCESS) {
            return result;
        }
        crypto.reset(created);
    }
    // No user data is needed, because the callback writes through QEL_ToolLines.
    const QEL_RightsUrlCallback callback{nullptr, QelDecrypt_PrintRightsUrls};

    ZPR_Ref<ZPR_InputStream> stream;
    ZPR_Result result = QEL_BbtsDecryptingInputStream_Create(files.input.get(), *crypto, &callback, stream.out());
    if (result != ZPR_SUCCESS) {
        std::string err = QEL_Format("decrypting stream failed with error %d\n", result);
        if (result == QEL_ERROR_NO_SYNC_BYTE) err += QEL_MSG_NO_PACKET;
        QEL_ToolStep_Emit(QEL_ToolStep::Stop(result, err));
        return result;
    }

    files.output_target.HoldUntil(QEL_OnceDecrypting(stream.get()));
    // A file is read in large pieces: the decrypting stream keeps back only the output after the
    // last PCR of a read (which waits for the next PCR to vouch for it), so that little of it is
    // copied. A pipe is read as its bytes come.
    ZPR_UInt64 input_size = 0;
    // A failed size query and a size of 0 both choose the small chunk size.
    const bool file = files.input->GetSize(&input_size) == ZPR_SUCCESS && input_size != 0;
    QEL_OutputBatch batch(files.output.get(), file ? kFileReadSize : QEL_TOOL_CHUNK_SIZE);
    ZPR_Result written = ZPR_SUCCESS;
    for (;;) {
        ZPR_Size got = 0;
        result = stream->Read(batch.ChunkSpace(), batch.ChunkSize(), &got);
        // At the end the chunks held go out; a failure to write them came before the end.
        written = result == ZPR_SUCCESS ? batch.Commit(got) : batch.Flush();
        // The loop ends on the first write failure, or on any read result other than success, end
        // of stream included.
        if (written != ZPR_SUCCESS || result != ZPR_SUCCESS) break;
    }
    // A write failure is reported ahead of whatever the read returned.
    if (written != ZPR_SUCCESS) {
        step.err = QEL_LineNamingFile(QEL_Format("writing to file failed with error %d", written), output);
        QEL_ToolStep_Emit(step);
        return written;
    }
    // Only end of stream counts as a normal finish; any other read result falls through to the
    // failure message below.
    if (result == ZPR_ERROR_END_OF_STREAM) {
        // Scrambled packets lost for want of a key are told; a run that decrypted none of them fails.
        QEL_StreamReport report;
        QEL_StreamFilter_GetReport(stream.get(), &report);
        step = QEL_CheckDecryptedInput(report);
        // The "done" line is added only when the report check passed.
        if (step.status == ZPR_SUCCESS) step.out = "done decrypting file\n";
        step = QEL_FinishOutputs(std::move(step), {&files.output_target});
        QEL_ToolStep_Emit(step);
        return step.status;
    }
    step.err = QEL_Format("decryption failed with error %d\n", result);
    if (result == QEL_ERROR_NO_SYNC_BYTE) step.err += QEL_MSG_NO_PACKET;
    QEL_ToolStep_Emit(step);
    return result;
}

int main(int argc, char** argv) { return QelDecrypt_Main(argc, argv); }
