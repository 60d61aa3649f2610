// QelDumpECM's parse and listing of an arbitrary ECM file, with and without the DRM key: the
// program's own code, run in process on a file in memory, with its output thrown away.

#include "FuzzSupport.h"

#define main QelDumpECM_Main
#include "QelDumpECM/QelDumpECM.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    if (size == 0 || !file.Set(data + 1, size - 1)) return 0;
    std::string path = file.Path();
    std::string program = "QelDumpECM";
    std::string option = "--drm-key";
    std::string key = "00112233445566778899aabbccddeeff";
    char* with_key[] = {program.data(), option.data(), key.data(), path.data(), nullptr};
    char* without_key[] = {program.data(), path.data(), nullptr};
    if ((data[0] & 1) != 0) {
        QelDumpECM_Main(4, with_key);
    } else {
        QelDumpECM_Main(2, without_key);
    }
    return 0;
}
