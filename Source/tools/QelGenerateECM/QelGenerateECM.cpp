// Writes one key stream message (ECM) to a file.

#include <cstdio>

#include "QelEcmArgs.h"
#include "QelIec62455.h"
#include "ZprDataBuffer.h"
#include "ZprFile.h"

namespace {

void PrintUsage() {
    std::fputs(
        "Mpeg2Ts Generate ECM - Version 3.0\n\nusage: QelGenerateECM [options] <ecm file>\nOptions:\n  --drm-key "
        "<k>\t\tMANDATORY: <k> a 128-bit key in hex\n  --cid-ext <ext>\tMANDATORY: <ext> an integer representing "
        "the content id extension\n",
        stderr);
    std::fputs(
        "  --cw <cw>\t\tMANDATORY: <cw> a control word in hex, 128-bit for bbts-2.0 protection and 64-bit for "
        "dvb-csa protection\n  --next-cw <ncw>\tMANDATORY: <ncw> a control word in hex, 128-bit for bbts-2.0 "
        "protection and 64-bit for dvb-csa protection\n  --protection <prot>\tMANDATORY: <prot> is one of:  "
        "bbts-2.0, or dvb-csa\n",
        stderr);
    std::fputs(
        "  --iv <iv>\t\t<iv> a 128-bit iv in hex\n  --next-iv <niv>\t<niv> a 128-bit iv in hex\n      Default for "
        "iv and next-iv is 00000000000000000000000000000000\n  --crypto-period <p>\t<p> crypto period (between 1 "
        "and 120), default is 120\n  --is-service\t\tgenerating an ECM for a service, if not set, ",
        stderr);
    std::fputs(
        "generating an ECM for a programme\n  --access-criteria <tag>:<value> this option can be repeated to add "
        "more than one access criteria, tag and value are in hex  --odd\t\t\tspecify that the current key is the "
        "odd key, default is even.\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    QEL_EcmArgs args;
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
        result = ZPR_SaveFile(args.output_file_name, serialized);
    }
    ksm->base.Destroy(ksm);
    if (serialized != nullptr) {
        ZPR_DataBuffer_Destroy(serialized);
    }
    return result;
}
