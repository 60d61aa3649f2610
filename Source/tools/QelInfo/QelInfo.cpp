// Reports whether and how one transport-stream file is protected: conditional access system,
// traffic protection and KDF, content id, rights URLs, Dolby Vision signalling and the
// elementary streams.

#include <cstdio>
#include <cstring>

#include "QelMarlinCaDescriptor.h"
#include "QelMarlinInfo.h"
#include "QelPmt.h"
#include "QelToolArgs.h"
#include "QelToolOutput.h"
#include "ZprFile.h"
#include "ZprList.h"
#include "ZprObject.h"

namespace {

// The usage text describes -1 as screening without a bound; the value is passed unchanged to
// QEL_MarlinInfo_Create.
constexpr ZPR_Int32 kDefaultMaxPacketCount = 100;
constexpr ZPR_Int32 kDefaultMaxCatPacketCount = 100;
constexpr ZPR_Int32 kDefaultProgramNumber = 1;

// The usage goes to standard error in two writes, so standard output carries only the report.
void PrintUsage() {
    std::fputs(
        "Mpeg2Ts info - Version 3.0\n\nUSAGE: QelInfo [options] <input>\nOptions:\n  --max-packet-count <m>        "
        "           max number of packets screened\n                                               -1 is "
        "unbounded (default is 100)\n  --max-cat-packet-count-from-ksm <n>      max packets to screen for CAT "
        "after KSMT/ECM is gathered\n                                                value can be from 0 to "
        "max-packet-count (default is 100)\n",
        stderr);
    std::fputs(
        "  --program-number <p>                     selects specific program/AV-stream-pair (default is 1)\n\n",
        stderr);
}

// The KDF id is printed only for BBTS 2.0. The content id always gets a line, and each rights URL
// gets a line only when its getter returns non-null.
void PrintProtection(const QEL_MarlinInfo* info) {
    std::fputs("Marlin Protected file:\n", stdout);
    std::fputs("Traffic Protection System: ", stdout);
    // Filled by the getter and read only in the BBTS 2.0 case; any value that is neither named KDF
    // is printed as a number.
    ZPR_Int32 kdf_id = 0;
    switch (QEL_MarlinInfo_GetTrafficProtectionSystem(info, &kdf_id)) {
        case QEL_TRAFFIC_PROTECTION_NONE:
            std::fputs("NONE", stdout);
            break;
        case QEL_TRAFFIC_PROTECTION_UNSUPPORTED:
            std::fputs("UNSUPPORTED", stdout);
            break;
        case QEL_TRAFFIC_PROTECTION_BBTS_2_0:
            std::fputs("BBTS 2.0, ", stdout);
            if (kdf_id == QEL_KDF_NONE) {
                std::fputs("NO KDF", stdout);
            } else if (kdf_id == QEL_KDF_TRUNCATED_SHA1) {
                std::fputs("TRUNCATED SHA1 KDF", stdout);
            } else {
                std::printf("UNKNOWN KDF (%d)", kdf_id);
            }
            break;
        case QEL_TRAFFIC_PROTECTION_DVB_CSA:
            std::fputs("DVB CSA", stdout);
            break;
        default:
            std::fputs("<unknwon>", stdout);
            break;
    }
    std::fputs("\n", stdout);
    const char* content_id = QEL_MarlinInfo_GetContentId(info);
    // A null content id is replaced before it reaches printf, because passing null to %s is
    // undefined behaviour.
    std::printf("Marlin content id is %s\n", content_id != nullptr ? content_id : "(unknown)");
    if (const char* url = QEL_MarlinInfo_GetRightsIssuerUrl(info)) {
        std::printf("Rights issuer url is %s\n", url);
    }
    if (const char* url = QEL_MarlinInfo_GetSilentRightsUrl(info)) {
        std::printf("Silent rights url is %s\n", url);
    }
    if (const char* url = QEL_MarlinInfo_GetPreviewRightsUrl(info)) {
        std::printf("Preview rights url is %s\n", url);
    }
}

// Each of the eight fields goes on its own tab-indented line, labelled with `which` so the primary
// and secondary lines can be told apart.
void PrintDolbyVisionStream(const char* which, const QEL_DolbyVisionStreamInfo& stream) {
    std::printf("\t%s PID: %d\n", which, stream.pid);
    std::printf("\t%s version major: %d\n", which, stream.version_major);
    std::printf("\t%s version minor: %d\n", which, stream.version_minor);
    std::printf("\t%s profile: %d\n", which, stream.profile);
    std::printf("\t%s level: %d\n", which, stream.level);
    std::printf("\t%s RPU present: %d\n", which, stream.rpu_present);
    std::printf("\t%s EL present: %d\n", which, stream.el_present);
    std::printf("\t%s BL present: %d\n", which, stream.bl_present);
}

// The report has three parts in fixed order: the CA system line (with protection details for
// Marlin), the Dolby Vision block if one was found, then one pair of lines per elementary stream.
void PrintReport(QEL_MarlinInfo* info) {
    switch (QEL_MarlinInfo_GetCaSystem(info)) {
        case QEL_CA_SYSTEM_MARLIN:
            PrintProtection(info);
            break;
        case QEL_CA_SYSTEM_NONE:
            std::fputs("Cleartext stream:\n", stdout);
            break;
        default:
            std::fputs("Unknown conditional access system:\n", stdout);
            break;
    }
    if (const QEL_DolbyVisionInfo* dv = QEL_MarlinInfo_GetDolbyVisionInfo(info)) {
        std::fputs("\nDolby Vision Info:\n", stdout);
        // Any non-zero value counts as SDR compatible.
        std::fputs(dv->sdr_compatible != 0 ? "\tSDR compatible\n" : "\tNon-SDR compatible\n", stdout);
        // Only exactly 1 means dual PID; any other value prints "Single PID" and leaves the
        // secondary stream out.
        std::fputs(dv->dual_pid == 1 ? "\tDual PID\n" : "\tSingle PID\n", stdout);
        PrintDolbyVisionStream("Primary", dv->primary);
        if (dv->dual_pid == 1) {
            PrintDolbyVisionStream("Secondary", dv->secondary);
        }
    }
    const ZPR_List* streams = QEL_MarlinInfo_GetElementaryStreams(info);
    // Each list item's data is read as a QEL_PmtEsEntry; an empty list adds nothing to the report.
    for (const ZPR_ListItem* item = ZPR_List_GetFirstItem(streams); item != nullptr; item = ZPR_ListItem_GetNext(item)) {
        const auto* entry = static_cast<const QEL_PmtEsEntry*>(ZPR_ListItem_GetData(item));
        std::printf("\nes pid:  %d\n", entry->elementary_pid);
        std::printf("es type: %X\n", entry->stream_type);
    }
}

}  // namespace

// The run has four steps: read options, open the input, screen it with QEL_MarlinInfo_Create, then
// print the report on standard output. Argument errors exit with 1.
int main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    if (argc < 2) {
        PrintUsage();
        return 1;
    }
    ZPR_Int32 max_packet_count = kDefaultMaxPacketCount;
    ZPR_Int32 max_cat_packet_count = kDefaultMaxCatPacketCount;
    ZPR_Int32 program_number = kDefaultProgramNumber;
    const char* input = nullptr;
    // A recognised option takes the next word as its value by advancing i. Any other word is a
    // help request or the positional input.
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        ZPR_Int32* number = nullptr;
        if (std::strcmp(word, "--max-packet-count") == 0) {
            number = &max_packet_count;
        } else if (std::strcmp(word, "--max-cat-packet-count-from-ksm") == 0) {
            number = &max_cat_packet_count;
        } else if (std::strcmp(word, "--program-number") == 0) {
            number = &program_number;
        }
        // A help word anywhere on the line prints the usage and ends the run with 1, even after
        // valid arguments.
        if (QEL_IsHelpRequest(word)) {
            PrintUsage();
            return 1;
        }
        if (number != nullptr) {
            // An option given as the last word has no value and is refused.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ERROR: missing argument after %s arg\n", word);
                return 1;
            }
            ZPR_Int64 value = 0;
            // QEL_TakeNumber returns an empty string on success and an error line otherwise. The
            // range limits the value to Int32, so the cast below keeps it unchanged.
            if (std::string line = QEL_TakeNumber(word, argv[++i], INT32_MIN, INT32_MAX, &value, QEL_NumberForm::kSigned);
                !line.empty()) {
                std::fputs(line.c_str(), stderr);
                return 1;
            }
            *number = static_cast<ZPR_Int32>(value);
            // Only zero is refused here, and only for the program number.
            if (number == &program_number && program_number == 0) {
                std::fputs("ERROR: --program-number should be followed by non-zero positive integer\n", stderr);
                return 1;
            }
        } else if (const QEL_ToolStep step = QEL_TakePositional(word, {&input}); QEL_ToolStep_Emit(step)) {
            return step.status;
        }
    }
    // Options alone, with no input named, are refused with the usage.
    if (input == nullptr) {
        std::fputs("ERROR: missing argument\n", stderr);
        PrintUsage();
        return 1;
    }

    // An input that cannot be read or holds no byte is named with the reason, as the writers name it.
    QEL_FileHolder file;
    ZPR_Ref<ZPR_InputStream> stream;
    const QEL_ToolStep step = QEL_OpenInput(input, &file, &stream, false);
    if (QEL_ToolStep_Emit(step)) {
        return step.status;
    }

    QEL_MarlinInfo* created = nullptr;
    // On success, `created` receives the object that holds everything the report prints.
    ZPR_Result result = QEL_MarlinInfo_Create(stream.get(), max_packet_count, max_cat_packet_count, program_number, &created);
    // Whatever Create left in `created` is destroyed with QEL_MarlinInfo_Destroy when main
    // returns, on the failure path as well.
    const QEL_Owned<QEL_MarlinInfo, QEL_MarlinInfo_Destroy> info(created);
    if (result != ZPR_SUCCESS) {
        // The error code always goes to standard error; a line naming the input follows only when
        // a system reason was recorded.
        std::fprintf(stderr, "marlin info creation failed with error %d\n", result);
        // A read that failed past the first bytes is named as one that failed at once.
        if (!QEL_SystemReason().empty()) {
            std::fputs(QEL_LineNamingFile(QEL_Format(QEL_MSG_CANNOT_READ_INPUT, result), input).c_str(), stderr);
        }
    } else {
        PrintReport(info.get());
        // A report that did not reach standard output is a failed run.
        result = QEL_FinishReport(result);
    }
    // The library's result code, or the one from QEL_FinishReport, becomes the process exit
    // status.
    return result;
}
