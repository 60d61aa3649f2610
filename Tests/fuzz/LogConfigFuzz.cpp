// The logging configuration text: parsed as exactly its bytes and as a "plist:" source, then read
// back through the lookups the loggers use. Only properties are stored; no handler is made.

#include <string>

#include "FuzzSupport.h"
#include "ZprLogConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Bytes bytes(data, data + size);  // exactly the input, so reads past it are caught
    ZPR_LogConfig_Clear();
    ZPR_LogConfig_ParseText(reinterpret_cast<const char*>(bytes.data()), static_cast<ZPR_Size>(bytes.size()));

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    ZPR_LogConfig_ParseSource(("plist:" + text).c_str());

    for (const char* name : {"", ".level", "qel.iec62455", "handlers", ".handlers"}) {
        if (const char* value = ZPR_LogConfig_GetValue(name, ".level")) {
            ZPR_LogLevel_GetName(ZPR_LogLevel_FromName(value));
            ZPR_LogConfig_IsTrue(value);
            ZPR_LogConfig_IsFalse(value);
        }
        ZPR_LogConfig_HasLoggerKeys(name);
    }
    const std::string key = text.substr(0, text.find('='));
    if (const char* value = ZPR_LogConfig_GetValue(key.c_str(), nullptr)) ZPR_LogConfig_IsTrue(value);
    ZPR_LogConfig_Clear();
    return 0;
}
