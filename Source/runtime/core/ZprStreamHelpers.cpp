/*
 * Builds exact-length, line, integer and whole-stream operations on the raw calls of the two
 * stream interfaces. The fully helpers loop until every byte has moved, and the integer readers
 * fill a small stack array through ReadFully and decode it most significant byte first. The line
 * readers pull one byte per Read call. Load sizes its buffer from GetSize and GetAvailable when
 * those succeed and falls back to fixed chunks otherwise.
 */
#include "ZprStreamHelpers.h"

#include "ZprByteOrder.h"

ZPR_Result ZPR_InputStream_ReadFully(ZPR_InputStream* stream, void* buffer, ZPR_Size n) {
    auto* bytes = static_cast<ZPR_UInt8*>(buffer);
    while (n > 0) {
        ZPR_Size count = 0;
        ZPR_CHECK(stream->Read(bytes, n, &count));
        // A success that moves nothing would loop forever, so it becomes an internal error.
        if (count == 0) return ZPR_ERROR_INTERNAL;
        if (count > n) count = n;  // a stream never reports more than asked; stay inside the buffer
        bytes += count;
        n -= count;
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_OutputStream_WriteFully(ZPR_OutputStream* stream, const void* data, ZPR_Size n) {
    const auto* bytes = static_cast<const ZPR_UInt8*>(data);
    while (n > 0) {
        ZPR_Size count = 0;
        ZPR_CHECK(stream->Write(bytes, n, &count));
        if (count == 0) return ZPR_ERROR_INTERNAL;
        if (count > n) count = n;
        bytes += count;
        n -= count;
    }
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_InputStream_ReadUI16(ZPR_InputStream* stream, ZPR_UInt16* value) {
    *value = 0;
    ZPR_UInt8 bytes[2];
    // On failure *value keeps the 0 set above.
    ZPR_CHECK(ZPR_InputStream_ReadFully(stream, bytes, sizeof bytes));
    *value = ZPR_BytesToInt16Be(bytes);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_InputStream_ReadUI32(ZPR_InputStream* stream, ZPR_UInt32* value) {
    *value = 0;
    ZPR_UInt8 bytes[4];
    ZPR_CHECK(ZPR_InputStream_ReadFully(stream, bytes, sizeof bytes));
    *value = ZPR_BytesToInt32Be(bytes);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_InputStream_ReadUI64(ZPR_InputStream* stream, ZPR_UInt64* value) {
    *value = 0;
    ZPR_UInt8 bytes[8];
    ZPR_CHECK(ZPR_InputStream_ReadFully(stream, bytes, sizeof bytes));
    *value = ZPR_BytesToInt64Be(bytes);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_InputStream_Skip(ZPR_InputStream* stream, ZPR_Size n) {
    ZPR_UInt64 position = 0;
    ZPR_CHECK(stream->Tell(&position));
    // The position is 64 bits, so the sum cannot wrap. A target past the end is handled by the
    // stream's Seek; the memory stream refuses it.
    return stream->Seek(position + n);
}

ZPR_Result ZPR_InputStream_ReadLine(ZPR_InputStream* stream, char* buffer, ZPR_Size size, ZPR_Size* length) {
    if (buffer == nullptr || size == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_Size stored = 0;
    ZPR_Result result = ZPR_SUCCESS;
    // With size 1 there is room only for the NUL: nothing is read.
    while (stored < size - 1) {
        char c = 0;
        ZPR_Size count = 0;
        result = stream->Read(&c, 1, &count);
        if (result != ZPR_SUCCESS) {
            // End of stream after some bytes ends a last line that has no LF, so it succeeds. With
            // nothing stored, end of stream is returned.
            if (result == ZPR_ERROR_END_OF_STREAM && stored != 0) result = ZPR_SUCCESS;
            break;
        }
        if (count == 0 || c == '\n') break;
        // CR is skipped without using buffer space, so "ab\r\n" yields "ab" with length 2.
        if (c == '\r') continue;
        buffer[stored++] = c;
    }
    if (length != nullptr) *length = stored;
    // The terminator is written on success and on end of stream, so an empty line at the end still
    // reads as "".
    if (result == ZPR_SUCCESS || result == ZPR_ERROR_END_OF_STREAM) buffer[stored] = 0;
    return result;
}

ZPR_Result ZPR_InputStream_ReadLineString(ZPR_InputStream* stream, ZPR_String* line, ZPR_Size max_length) {
    ZPR_String_SetLength(line, 0);
    while (true) {
        // Checked before each read: with max_length 3, "abc\n" fails after "abc" without consuming
        // the LF, and max_length 0 always fails.
        if (ZPR_String_GetLength(line) >= max_length) return ZPR_ERROR_NOT_ENOUGH_SPACE;
        char c = 0;
        ZPR_Size count = 0;
        const ZPR_Result result = stream->Read(&c, 1, &count);
        // End of stream with no bytes returns end of stream; a partial final line is a success.
        if (result == ZPR_ERROR_END_OF_STREAM) return ZPR_String_GetLength(line) == 0 ? result : ZPR_SUCCESS;
        if (result != ZPR_SUCCESS) return result;
        if (count == 0 || c == '\n') return ZPR_SUCCESS;
        if (c == '\r') continue;
        ZPR_CHECK(ZPR_String_AppendChar(line, c));
    }
}

ZPR_Result ZPR_InputStream_Load(ZPR_InputStream* stream, ZPR_Size max, ZPR_DataBuffer** buffer) {
    if (*buffer == nullptr) ZPR_CHECK(ZPR_DataBuffer_Create(0, buffer));
    ZPR_DataBuffer* data = *buffer;
    // Existing contents are discarded, but the buffer's capacity is reused.
    data->data_size = 0;

    // All sizes in 64 bits: a stream may report a size or an available count beyond 32 bits.
    ZPR_UInt64 limit = max;
    ZPR_UInt64 stream_size = 0;
    // With max 100 and size 40, the limit is 40; with max 0 it is the size. If GetSize fails the
    // limit stays max, and a limit of 0 means read until the end.
    if (stream->GetSize(&stream_size) == ZPR_SUCCESS) limit = (max != 0 && max < stream_size) ? max : stream_size;
    // A data buffer holds at most 2^32 - 1 bytes.
    if (limit > UINT32_MAX) limit = UINT32_MAX;
    if (limit != 0) ZPR_CHECK(ZPR_DataBuffer_Reserve(data, static_cast<ZPR_Size>(limit)));

    constexpr ZPR_UInt64 kDefaultChunk = 4096;
    constexpr ZPR_UInt64 kMaxChunk = 0x100000;  // bounds one reservation whatever the stream claims
    while (true) {
        const ZPR_UInt64 loaded = data->data_size;
        // Stops without asking the stream again once the limit is filled.
        if (limit != 0 && loaded >= limit) return ZPR_SUCCESS;
        ZPR_UInt64 chunk = 0;
        // A failed or zero availability falls back to 4096-byte chunks.
        if (stream->GetAvailable(&chunk) != ZPR_SUCCESS || chunk == 0) chunk = kDefaultChunk;
        if (chunk > kMaxChunk) chunk = kMaxChunk;
        // Never asks for more than the limit leaves.
        if (limit != 0 && chunk > limit - loaded) chunk = limit - loaded;
        if (loaded + chunk > UINT32_MAX) {
            // The buffer is full at 2^32 - 1 bytes and no further byte fits.
            if (loaded == UINT32_MAX) return ZPR_ERROR_OUT_OF_MEMORY;
            chunk = UINT32_MAX - loaded;
        }
        ZPR_CHECK(ZPR_DataBuffer_Reserve(data, static_cast<ZPR_Size>(loaded + chunk)));
        ZPR_Size count = 0;
        const ZPR_Result result = stream->Read(data->buffer + loaded, static_cast<ZPR_Size>(chunk), &count);
        // End of stream ends the load successfully with what was read so far.
        if (result == ZPR_ERROR_END_OF_STREAM) return ZPR_SUCCESS;
        if (result != ZPR_SUCCESS) return result;
        if (count == 0) return ZPR_ERROR_INTERNAL;  // would loop forever
        if (count > chunk) count = static_cast<ZPR_Size>(chunk);
        data->data_size += count;
    }
}

ZPR_Result ZPR_OutputStream_WriteString(ZPR_OutputStream* stream, const char* text) {
    // Null and empty text write nothing and succeed.
    if (text == nullptr || text[0] == 0) return ZPR_SUCCESS;
    ZPR_Size n = 0;
    while (text[n] != 0) ++n;
    return ZPR_OutputStream_WriteFully(stream, text, n);
}

ZPR_Result ZPR_OutputStream_WriteLine(ZPR_OutputStream* stream, const char* text) {
    ZPR_CHECK(ZPR_OutputStream_WriteString(stream, text));
    // Lines end with CR LF, which ReadLine strips again on input.
    return ZPR_OutputStream_WriteFully(stream, "\r\n", 2);
}
