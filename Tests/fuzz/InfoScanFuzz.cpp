// QelInfo's scan and report over an arbitrary stream file: the program's own code, run in
// process on a file in memory, with its output thrown away.

#include "FuzzSupport.h"

#define main QelInfo_Main
#include "QelInfo/QelInfo.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    if (size == 0 || !file.Set(data + 1, size - 1)) return 0;
    const std::string limit = (data[0] & 1) != 0 ? "-1" : "200";
    const std::string number = std::to_string(1 + (data[0] >> 1) % 4);
    fuzz::RunMain(QelInfo_Main, {"QelInfo", "--max-packet-count", limit, "--program-number", number, file.Path()});
    return 0;
}
