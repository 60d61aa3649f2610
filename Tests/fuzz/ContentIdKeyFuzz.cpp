// Content ids and the key arguments of the command line: "<cid>::<key>" splitting and conversion,
// content id parsing, hexadecimal keys and access-criteria values.

#include <string>

#include "FuzzSupport.h"
#include "QelContentId.h"
#include "QelToolArgs.h"
#include "ZprString.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));

    ZPR_String content_id = nullptr;
    ZPR_String key_text = nullptr;
    if (ParseKeyArgument(text.c_str(), &content_id, &key_text) == ZPR_SUCCESS) {
        ZPR_String_Destruct(&content_id);
        ZPR_String_Destruct(&key_text);
    }

    std::string word = text;  // Take overwrites the word it accepts
    QEL_KeyArgument argument;
    argument.Take(word.data());

    ZPR_String id = ZPR_String_Create(text.c_str());
    ZPR_String middle = nullptr;
    ZPR_UInt8 extension[4] = {};
    ZPR_Int32 is_service = 0;
    QEL_MarlinContentId_Parse(&id, &middle, extension, &is_service);
    ZPR_String_Destruct(&middle);
    ZPR_String_Destruct(&id);

    ZPR_UInt8 key[16] = {};
    ZPR_Size decoded = 0;
    QEL_HexToBytes(text.c_str(), key, sizeof key, &decoded);

    QEL_AccessCriteria criteria;
    if (criteria.Add(text.c_str()) == QEL_AccessCriteria::Status::kAdded) criteria.Finish();
    return 0;
}
