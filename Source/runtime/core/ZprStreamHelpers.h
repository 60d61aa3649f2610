#pragma once
// Exact transfers, lines, big-endian integers and whole-stream loading over any stream interface.

#include "ZprDataBuffer.h"
#include "ZprObject.h"
#include "ZprString.h"

// Exactly n bytes by repeated calls; a stream error is returned as it is (-10500 when the input
// ends first, the bytes read so far kept), a call that succeeds with 0 bytes gives -10002.
ZPR_Result ZPR_InputStream_ReadFully(ZPR_InputStream* stream, void* buffer, ZPR_Size n);
ZPR_Result ZPR_OutputStream_WriteFully(ZPR_OutputStream* stream, const void* data, ZPR_Size n);

// Most significant byte first; the out value is 0 on failure.
ZPR_Result ZPR_InputStream_ReadUI16(ZPR_InputStream* stream, ZPR_UInt16* value);
ZPR_Result ZPR_InputStream_ReadUI32(ZPR_InputStream* stream, ZPR_UInt32* value);
ZPR_Result ZPR_InputStream_ReadUI64(ZPR_InputStream* stream, ZPR_UInt64* value);

ZPR_Result ZPR_InputStream_Skip(ZPR_InputStream* stream, ZPR_Size n);

// One line without its LF; CR bytes are dropped. At most size - 1 bytes are stored, then a NUL.
ZPR_Result ZPR_InputStream_ReadLine(ZPR_InputStream* stream, char* buffer, ZPR_Size size, ZPR_Size* length);
// One line into a string; -10011 once the line holds max_length bytes.
ZPR_Result ZPR_InputStream_ReadLineString(ZPR_InputStream* stream, ZPR_String* line, ZPR_Size max_length);

// Reads the stream (at most max bytes, 0 = no maximum) into *buffer, creating it when null.
ZPR_Result ZPR_InputStream_Load(ZPR_InputStream* stream, ZPR_Size max, ZPR_DataBuffer** buffer);

ZPR_Result ZPR_OutputStream_WriteString(ZPR_OutputStream* stream, const char* text);
// The text, then "\r\n".
ZPR_Result ZPR_OutputStream_WriteLine(ZPR_OutputStream* stream, const char* text);
