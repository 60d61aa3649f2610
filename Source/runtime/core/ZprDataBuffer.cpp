/*
 * Implements the growable byte buffer. Owned blocks are only ever replaced whole by Reallocate,
 * which copies the valid bytes into a new block of exactly the requested size. Grow picks
 * capacities for Reserve and AppendData, while SetDataSize, SetBufferSize and SetData ask
 * Reallocate for exact sizes. Caller memory attached by SetBuffer is never reallocated or freed:
 * the paths that would need a bigger block refuse with not-supported or external-buffer-too-small.
 */
#include "ZprDataBuffer.h"

#include <cstring>
#include <new>

namespace {

// Create refuses larger reservations with out-of-memory before allocating anything.
constexpr ZPR_Size kMaxReserved = 0x80000000u;

// Replaces an owned block by one of exactly `size` bytes, keeping the data.
ZPR_Result Reallocate(ZPR_DataBuffer* buffer, ZPR_Size size) {
    // A block smaller than the valid data would lose bytes, so it is refused. Size 0 is only
    // reachable with no data, and then it frees the block and leaves buffer null.
    if (size < buffer->data_size) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_UInt8* block = nullptr;
    if (size != 0) {
        block = new (std::nothrow) ZPR_UInt8[size];
        // The old block is freed only after the new one is filled, so on failure the buffer is
        // unchanged.
        if (block == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
        if (buffer->data_size != 0) std::memcpy(block, buffer->buffer, buffer->data_size);
    }
    delete[] buffer->buffer;
    buffer->buffer = block;
    buffer->buffer_size = size;
    return ZPR_SUCCESS;
}

// Growth for appends and reserves: twice the capacity, or the need + 256 when that is short.
ZPR_Result Grow(ZPR_DataBuffer* buffer, ZPR_UInt64 needed) {
    // Enough room is success even for caller memory, which is refused only when it would have to
    // grow.
    if (needed <= buffer->buffer_size) return ZPR_SUCCESS;
    if (!buffer->owns_memory) return ZPR_ERROR_NOT_SUPPORTED;
    // Computed in 64 bits so doubling cannot wrap. For example, capacity 100 and need 150 gives
    // 200, while need 300 gives 556; from capacity 0, need 10 gives 266.
    ZPR_UInt64 capacity = 2 * static_cast<ZPR_UInt64>(buffer->buffer_size);
    if (capacity < needed) capacity = needed + 256;
    if (capacity > UINT32_MAX) {
        // Sizes are 32-bit: take what fits, refuse what cannot.
        if (needed > UINT32_MAX) return ZPR_ERROR_OUT_OF_MEMORY;
        capacity = UINT32_MAX;
    }
    return Reallocate(buffer, static_cast<ZPR_Size>(capacity));
}

}  // namespace

ZPR_Result ZPR_DataBuffer_Create(ZPR_Size reserved, ZPR_DataBuffer** out) {
    *out = nullptr;
    // The out pointer was cleared above, so every failure leaves the caller holding null.
    if (reserved > kMaxReserved) return ZPR_ERROR_OUT_OF_MEMORY;
    auto* buffer = new (std::nothrow) ZPR_DataBuffer{1, nullptr, 0, 0};
    if (buffer == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (reserved != 0) {
        buffer->buffer = new (std::nothrow) ZPR_UInt8[reserved];
        if (buffer->buffer == nullptr) {
            delete buffer;
            return ZPR_ERROR_OUT_OF_MEMORY;
        }
        buffer->buffer_size = reserved;
    }
    *out = buffer;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_DataBuffer_Destroy(ZPR_DataBuffer* buffer) {
    // Caller memory attached by SetBuffer is left to its owner.
    if (buffer->owns_memory) delete[] buffer->buffer;
    delete buffer;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_DataBuffer_SetBuffer(ZPR_DataBuffer* buffer, ZPR_UInt8* data, ZPR_Size size) {
    // Any owned block is freed first. From now on this buffer can shrink its data but never grow.
    if (buffer->owns_memory) delete[] buffer->buffer;
    buffer->owns_memory = 0;
    buffer->buffer = data;
    buffer->buffer_size = size;
    buffer->data_size = 0;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_DataBuffer_SetBufferSize(ZPR_DataBuffer* buffer, ZPR_Size size) {
    if (!buffer->owns_memory) return ZPR_ERROR_NOT_SUPPORTED;
    // Exact capacity. Shrinking below the data size is refused by Reallocate.
    return Reallocate(buffer, size);
}

ZPR_Result ZPR_DataBuffer_Reserve(ZPR_DataBuffer* buffer, ZPR_Size size) { return Grow(buffer, size); }

ZPR_Size ZPR_DataBuffer_GetBufferSize(const ZPR_DataBuffer* buffer) { return buffer->buffer_size; }

const ZPR_UInt8* ZPR_DataBuffer_GetData(const ZPR_DataBuffer* buffer) { return buffer->buffer; }

ZPR_UInt8* ZPR_DataBuffer_GetWritableData(ZPR_DataBuffer* buffer) { return buffer->buffer; }

ZPR_Size ZPR_DataBuffer_GetDataSize(const ZPR_DataBuffer* buffer) { return buffer->data_size; }

ZPR_Result ZPR_DataBuffer_SetDataSize(ZPR_DataBuffer* buffer, ZPR_Size size) {
    // Growth is exact, with no doubling. The bytes past the old data are uninitialised. Shrinking
    // only lowers data_size and keeps the capacity.
    if (size > buffer->buffer_size) {
        if (!buffer->owns_memory) return ZPR_ERROR_NOT_SUPPORTED;
        ZPR_CHECK(Reallocate(buffer, size));
    }
    buffer->data_size = size;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_DataBuffer_SetData(ZPR_DataBuffer* buffer, const ZPR_UInt8* data, ZPR_Size size) {
    if (size > buffer->buffer_size) {
        if (!buffer->owns_memory) return ZPR_ERROR_EXTERNAL_BUFFER_TOO_SMALL;
        // The old content is overwritten: drop it first so the new block need not copy it.
        const ZPR_Size old_data_size = buffer->data_size;
        // With data_size at 0, Reallocate neither copies nor refuses the new size. The old value
        // is restored if allocation fails.
        buffer->data_size = 0;
        if (ZPR_Result result = Reallocate(buffer, size); result != ZPR_SUCCESS) {
            buffer->data_size = old_data_size;
            return result;
        }
    }
    // memmove: the source may lie inside this very buffer.
    if (size != 0) std::memmove(buffer->buffer, data, size);
    buffer->data_size = size;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_DataBuffer_AppendData(ZPR_DataBuffer* buffer, const ZPR_UInt8* data, ZPR_Size size) {
    if (size == 0) return ZPR_SUCCESS;
    // Summed in 64 bits; a total past 32 bits is refused before any allocation.
    const ZPR_UInt64 needed = static_cast<ZPR_UInt64>(buffer->data_size) + size;
    if (needed > UINT32_MAX) return ZPR_ERROR_OUT_OF_MEMORY;
    // The source may lie inside this buffer's own block, which growth would free.
    const ZPR_UInt8* old_block = buffer->buffer;
    // For example, appending a 100-byte buffer to itself at capacity 100 grows the block to 200.
    // The source is re-pointed to offset 0 of the new block, and its bytes are copied to 100..199.
    const bool inside = old_block != nullptr && data >= old_block && data < old_block + buffer->buffer_size;
    const std::size_t source_offset = inside ? static_cast<std::size_t>(data - old_block) : 0;
    ZPR_CHECK(Grow(buffer, needed));
    if (inside) data = buffer->buffer + source_offset;
    std::memmove(buffer->buffer + buffer->data_size, data, size);
    buffer->data_size = static_cast<ZPR_Size>(needed);
    return ZPR_SUCCESS;
}

int ZPR_DataBuffer_Equals(const ZPR_DataBuffer* a, const ZPR_DataBuffer* b) {
    // Two nulls are equal and one null is not. Only the data bytes count, never capacity or
    // ownership.
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->data_size != b->data_size) return 0;
    // Skips memcmp, whose pointers may be null when nothing is attached.
    if (a->data_size == 0) return 1;
    return std::memcmp(a->buffer, b->buffer, a->data_size) == 0 ? 1 : 0;
}

ZPR_Result ZPR_DataBuffer_Clone(const ZPR_DataBuffer* source, ZPR_DataBuffer** out) {
    *out = nullptr;
    ZPR_DataBuffer* copy = nullptr;
    // The clone always owns its memory, even when the source wraps caller memory. Empty data
    // yields a buffer with no block, and data above Create's limit fails with out-of-memory.
    ZPR_CHECK(ZPR_DataBuffer_Create(source->data_size, &copy));
    if (source->data_size != 0) std::memcpy(copy->buffer, source->buffer, source->data_size);
    copy->data_size = source->data_size;
    *out = copy;
    return ZPR_SUCCESS;
}
