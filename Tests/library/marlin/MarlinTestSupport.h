#pragma once
// Owners and small helpers shared by the Marlin format tests.

#include <memory>
#include <span>
#include <vector>

#include "QelIec62455.h"
#include "TestSupport.h"
#include "ZprDataBuffer.h"

struct KsmDeleter {
    void operator()(QEL_Mpeg2TsCryptKSM* ksm) const {
        if (ksm != nullptr) ksm->base.Destroy(ksm);
    }
};
using KsmPtr = std::unique_ptr<QEL_Mpeg2TsCryptKSM, KsmDeleter>;

using DataBufferPtr = test_support::Owned<ZPR_DataBuffer, ZPR_DataBuffer_Destroy>;

inline std::vector<ZPR_UInt8> BufferBytes(const ZPR_DataBuffer* buffer) {
    const ZPR_UInt8* data = ZPR_DataBuffer_GetData(buffer);
    return std::vector<ZPR_UInt8>(data, data + ZPR_DataBuffer_GetDataSize(buffer));
}

inline std::vector<ZPR_UInt8> Bytes(std::span<const ZPR_UInt8> span) {
    return std::vector<ZPR_UInt8>(span.begin(), span.end());
}

// Serializes a KSM and returns its bytes; the result code goes to *result.
inline std::vector<ZPR_UInt8> SerializeKsm(QEL_Mpeg2TsCryptKSM* ksm, ZPR_Result* result) {
    ZPR_DataBuffer* raw = nullptr;
    *result = QEL_Mpeg2TsCryptKSM_Serialize(ksm, &raw);
    DataBufferPtr buffer(raw);
    if (*result != ZPR_SUCCESS || !buffer) return {};
    return BufferBytes(buffer.get());
}
