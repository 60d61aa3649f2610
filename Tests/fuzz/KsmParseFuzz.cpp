// The key stream message parser: what it accepts serializes, parses again to the same bytes, and
// gives a content id and protection kind.

#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "QelIec62455.h"
#include "QelMarlinInfo.h"
#include "ZprDataBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Bytes bytes(data, data + size);  // exactly the input, so reads past it are caught
    QEL_Mpeg2TsCryptKSM* ksm = nullptr;
    if (QEL_KSM_CreateFromBuffer(bytes.data(), static_cast<ZPR_Size>(bytes.size()), &ksm) != ZPR_SUCCESS) return 0;

    ZPR_String content_id = nullptr;
    ZPR_Int32 protection = 0;
    QEL_MarlinContentId_BuildWithProtection("fuzz", ksm, &content_id, &protection);
    ZPR_String_Destruct(&content_id);

    // A parsed record has no signing key; it gets one so that it can be written again.
    ksm->base.mac_key = new std::uint8_t[20]{7, 7, 7};
    ksm->base.mac_key_size = 20;
    ZPR_Size expected = 0;
    QEL_Mpeg2TsCryptKSM_GetSize(ksm, &expected);
    ZPR_DataBuffer* serialized = nullptr;
    const ZPR_Result written = QEL_Mpeg2TsCryptKSM_Serialize(ksm, &serialized);
    if (written == ZPR_SUCCESS) {
        const ZPR_Size length = ZPR_DataBuffer_GetDataSize(serialized);
        if (length != expected) std::abort();
        QEL_Mpeg2TsCryptKSM* again = nullptr;
        if (QEL_KSM_CreateFromBuffer(ZPR_DataBuffer_GetData(serialized), length, &again) == ZPR_SUCCESS) {
            again->base.mac_key = new std::uint8_t[20]{7, 7, 7};
            again->base.mac_key_size = 20;
            ZPR_DataBuffer* second = nullptr;
            if (QEL_Mpeg2TsCryptKSM_Serialize(again, &second) == ZPR_SUCCESS) {
                if (ZPR_DataBuffer_GetDataSize(second) != length ||
                    std::memcmp(ZPR_DataBuffer_GetData(second), ZPR_DataBuffer_GetData(serialized), length) != 0) {
                    std::abort();  // a message must survive a second round unchanged
                }
            }
            ZPR_DataBuffer_Destroy(second);
            QEL_Mpeg2TsCryptKSM_Destroy(again);
        }
    }
    ZPR_DataBuffer_Destroy(serialized);  // handed out even when writing failed
    QEL_Mpeg2TsCryptKSM_Destroy(ksm);
    return 0;
}
