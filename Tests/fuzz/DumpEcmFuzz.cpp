// QelDumpECM's parse and listing of an arbitrary ECM file, with and without the DRM key: the
// program's own code, run in process on a file in memory, with its output thrown away.

#include "FuzzSupport.h"

#define main QelDumpECM_Main
#include "QelDumpECM/QelDumpECM.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    if (size == 0 || !file.Set(data + 1, size - 1)) return 0;
    if ((data[0] & 1) != 0) {
        fuzz::RunMain(QelDumpECM_Main, {"QelDumpECM", "--drm-key", "00112233445566778899aabbccddeeff", file.Path()});
    } else {
        fuzz::RunMain(QelDumpECM_Main, {"QelDumpECM", file.Path()});
    }
    return 0;
}
