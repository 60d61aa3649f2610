/*
 * Implements the memory stream: one reference-counted object that acts as both input and output
 * stream over a single data buffer it owns, with independent read and write positions. Reads copy
 * from the read position and stop at the buffer's data_size. Writes reserve capacity, copy at the
 * write position and raise data_size when they pass its end. The creation functions build the
 * buffer before the object, which starts with one reference, and each face getter adds its own
 * reference.
 */
#include "ZprMemoryStream.h"

#include <cstring>
#include <new>

// Runs when the last reference is released; the buffer goes with the stream because the stream
// owns it.
ZPR_MemoryStream::~ZPR_MemoryStream() { ZPR_DataBuffer_Destroy(buffer_); }

// The out count is cleared first, so callers see 0 on every early return.
ZPR_Result ZPR_MemoryStream::Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) {
    if (bytes_read != nullptr) *bytes_read = 0;
    if (bytes_to_read == 0) return ZPR_SUCCESS;
    // The owner may have shrunk the buffer below the position: never read past the data.
    const ZPR_UInt64 size = buffer_->data_size;
    const ZPR_UInt64 left = read_position_ < size ? size - read_position_ : 0;
    // Example: data_size 10, read position 7, request 8 gives left 3 and count 3, so a short read
    // still succeeds.
    const ZPR_Size count = static_cast<ZPR_Size>(left < bytes_to_read ? left : bytes_to_read);
    // At or past the end the result is end of stream with *bytes_read 0, which is what the line
    // readers and Load stop on.
    if (count == 0) return ZPR_ERROR_END_OF_STREAM;
    std::memcpy(buffer, buffer_->buffer + read_position_, count);
    read_position_ += count;
    if (bytes_read != nullptr) *bytes_read = count;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream::InputSeek(ZPR_UInt64 position) {
    // Seeking exactly to data_size is allowed and leaves the next Read at end of stream.
    if (position > buffer_->data_size) return ZPR_ERROR_INVALID_PARAMETERS;
    read_position_ = position;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream::InputTell(ZPR_UInt64* position) {
    if (position != nullptr) *position = read_position_;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream::GetSize(ZPR_UInt64* size) {
    if (size != nullptr) *size = buffer_->data_size;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream::GetAvailable(ZPR_UInt64* available) {
    if (available != nullptr)
        *available = read_position_ < buffer_->data_size ? buffer_->data_size - read_position_ : 0;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream::Write(const void* buffer, ZPR_Size bytes_to_write, ZPR_Size* bytes_written) {
    if (bytes_written != nullptr) *bytes_written = 0;
    // The sum is taken in 64 bits so it cannot wrap; write position 4294967290 plus 10 bytes is
    // refused as out of range.
    const ZPR_UInt64 end = write_position_ + bytes_to_write;
    if (end > UINT32_MAX) return ZPR_ERROR_OUT_OF_RANGE;
    ZPR_CHECK(ZPR_DataBuffer_Reserve(buffer_, static_cast<ZPR_Size>(end)));
    // The owner may have shrunk the data below the write position: the gap keeps what the block held.
    if (bytes_to_write != 0) std::memmove(buffer_->buffer + write_position_, buffer, bytes_to_write);
    write_position_ = end;
    // Overwriting inside the data keeps data_size; only a write that passes the end raises it.
    if (end > buffer_->data_size) buffer_->data_size = static_cast<ZPR_Size>(end);
    if (bytes_written != nullptr) *bytes_written = bytes_to_write;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream::OutputSeek(ZPR_UInt64 position) {
    if (position > buffer_->data_size) return ZPR_ERROR_INVALID_PARAMETERS;
    write_position_ = position;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream::OutputTell(ZPR_UInt64* position) {
    if (position != nullptr) *position = write_position_;
    return ZPR_SUCCESS;
}

// Writes go straight into the buffer, so there is nothing to flush.
ZPR_Result ZPR_MemoryStream::Flush() { return ZPR_SUCCESS; }

ZPR_Result ZPR_MemoryStream_Create(ZPR_Size reserved, ZPR_MemoryStream** out) {
    *out = nullptr;
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_CHECK(ZPR_DataBuffer_Create(reserved, &buffer));
    // On allocation failure the buffer just created is destroyed, so nothing is left behind.
    auto* stream = new (std::nothrow) ZPR_MemoryStream(buffer);
    if (stream == nullptr) {
        ZPR_DataBuffer_Destroy(buffer);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    *out = stream;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream_CreateFromBuffer(const ZPR_UInt8* data, ZPR_Size size, ZPR_MemoryStream** out) {
    // Null data falls back to an owned buffer with size used as the reservation.
    if (data == nullptr) return ZPR_MemoryStream_Create(size, out);
    *out = nullptr;
    ZPR_DataBuffer* buffer = nullptr;
    ZPR_CHECK(ZPR_DataBuffer_Create(0, &buffer));
    // Caller memory in place: the stream reads it and may overwrite it within its size.
    ZPR_DataBuffer_SetBuffer(buffer, const_cast<ZPR_UInt8*>(data), size);
    // The whole caller block is readable at once, while the write position stays 0, so writes
    // overwrite it from the start.
    buffer->data_size = size;
    auto* stream = new (std::nothrow) ZPR_MemoryStream(buffer);
    if (stream == nullptr) {
        ZPR_DataBuffer_Destroy(buffer);
        return ZPR_ERROR_OUT_OF_MEMORY;
    }
    *out = stream;
    return ZPR_SUCCESS;
}

// Drops only the creator's reference; faces still held keep the object alive.
ZPR_Result ZPR_MemoryStream_Destroy(ZPR_MemoryStream* stream) { return stream->Release(); }

ZPR_Result ZPR_MemoryStream_GetBuffer(ZPR_MemoryStream* stream, ZPR_DataBuffer** out) {
    *out = stream->Buffer();
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream_GetInputStream(ZPR_MemoryStream* stream, ZPR_InputStream** out) {
    // The caller owns this new reference and gives it up with ZPR_Release on the face.
    stream->AddRef();
    *out = stream;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_MemoryStream_GetOutputStream(ZPR_MemoryStream* stream, ZPR_OutputStream** out) {
    stream->AddRef();
    *out = stream;
    return ZPR_SUCCESS;
}
