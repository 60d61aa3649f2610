#pragma once
// Growable byte buffer that owns its memory, or wraps caller memory in place without owning it.

#include "ZprResults.h"

struct ZPR_DataBuffer {
    ZPR_Int32 owns_memory;  // 0: the block belongs to the caller and is never grown or freed
    ZPR_UInt8* buffer;      // null exactly when no block is attached
    ZPR_Size buffer_size;   // capacity
    ZPR_Size data_size;     // valid bytes at the start of the block
};

// Reserved 0 attaches no memory; above 0x80000000 gives -10000.
ZPR_Result ZPR_DataBuffer_Create(ZPR_Size reserved, ZPR_DataBuffer** out);
ZPR_Result ZPR_DataBuffer_Destroy(ZPR_DataBuffer* buffer);
// Attaches caller memory (not owned); data size becomes 0.
ZPR_Result ZPR_DataBuffer_SetBuffer(ZPR_DataBuffer* buffer, ZPR_UInt8* data, ZPR_Size size);
ZPR_Result ZPR_DataBuffer_SetBufferSize(ZPR_DataBuffer* buffer, ZPR_Size size);
ZPR_Result ZPR_DataBuffer_Reserve(ZPR_DataBuffer* buffer, ZPR_Size size);
ZPR_Size ZPR_DataBuffer_GetBufferSize(const ZPR_DataBuffer* buffer);
const ZPR_UInt8* ZPR_DataBuffer_GetData(const ZPR_DataBuffer* buffer);
ZPR_UInt8* ZPR_DataBuffer_GetWritableData(ZPR_DataBuffer* buffer);
ZPR_Size ZPR_DataBuffer_GetDataSize(const ZPR_DataBuffer* buffer);
ZPR_Result ZPR_DataBuffer_SetDataSize(ZPR_DataBuffer* buffer, ZPR_Size size);
ZPR_Result ZPR_DataBuffer_SetData(ZPR_DataBuffer* buffer, const ZPR_UInt8* data, ZPR_Size size);
ZPR_Result ZPR_DataBuffer_AppendData(ZPR_DataBuffer* buffer, const ZPR_UInt8* data, ZPR_Size size);
// 1 when both are null, or both hold the same bytes; otherwise 0.
int ZPR_DataBuffer_Equals(const ZPR_DataBuffer* a, const ZPR_DataBuffer* b);
// New owning buffer whose capacity is exactly the source's data size.
ZPR_Result ZPR_DataBuffer_Clone(const ZPR_DataBuffer* source, ZPR_DataBuffer** out);
