// Writes one key stream message (ECM) to a file.

#include <cstdio>

#include "QelEcmArgs.h"
#include "QelIec62455.h"
#include "ZprDataBuffer.h"
#include "ZprFile.h"

namespace {

// Prints the tool banner, then the shared key and option help from QelEcmArgs, with this tool's
// mandatory --protection line inserted between them.
void PrintUsage() {
    std::fputs("Mpeg2Ts Generate ECM - Version 3.0\n\nusage: QelGenerateECM [options] <ecm file>\nOptions:\n", stderr);
    std::fputs(QEL_ECM_USAGE_KEY_OPTIONS, stderr);
    std::fputs("  --protection <prot>\tMANDATORY: <prot> is one of:  bbts-2.0, or dvb-csa\n", stderr);
    std::fputs(QEL_ECM_USAGE_OTHER_OPTIONS, stderr);
    std::fputs(QEL_ECM_USAGE_ODD_OPTION, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    QEL_EcmArgs args;
    // Any non-zero status from parsing ends the program with that status; PrintUsage is handed
    // over so the parser can show the help itself.
    if (int status = QEL_EcmArgs_Parse(QEL_EcmTool::GenerateEcm, argc, argv, &args, PrintUsage)) {
        return status;
    }

    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    ZPR_Result result = QEL_EcmArgs_CreateKsm(QEL_EcmTool::GenerateEcm, &args, &ksm);
    if (result != ZPR_SUCCESS) {
        return result;
    }

    ZPR_DataBuffer* serialized = nullptr;
    result = QEL_Mpeg2TsCryptKSM_Serialize(ksm, &serialized);
    if (result != ZPR_SUCCESS) {
        std::fputs("ERROR: QEL_Mpeg2TsCryptKSM_Serialize", stderr);
    } else {
        result = QEL_EcmArgs_Save(args.output_file_name, serialized);
    }
    // Runs on both the success and the serialize-failure paths, so the KSM is released before
    // returning either result.
    ksm->base.Destroy(ksm);
    // Stays null when serialization failed, so it is destroyed only when it was created.
    if (serialized != nullptr) {
        ZPR_DataBuffer_Destroy(serialized);
    }
    // The ZPR_Result becomes the process exit status.
    return result;
}
