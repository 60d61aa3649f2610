#pragma once
// Byte order of multi-byte numbers, number <-> text conversions and hexadecimal helpers.

#include <cstdarg>

#include "ZprDataBuffer.h"
#include "ZprResults.h"
#include "ZprString.h"

void ZPR_BytesFromInt64Be(ZPR_UInt8* buffer, ZPR_UInt64 value);
void ZPR_BytesFromInt32Be(ZPR_UInt8* buffer, ZPR_UInt32 value);
void ZPR_BytesFromInt16Be(ZPR_UInt8* buffer, ZPR_UInt16 value);
ZPR_UInt64 ZPR_BytesToInt64Be(const ZPR_UInt8* buffer);
ZPR_UInt32 ZPR_BytesToInt32Be(const ZPR_UInt8* buffer);
ZPR_UInt16 ZPR_BytesToInt16Be(const ZPR_UInt8* buffer);
void ZPR_BytesFromInt32Le(ZPR_UInt8* buffer, ZPR_UInt32 value);
void ZPR_BytesFromInt16Le(ZPR_UInt8* buffer, ZPR_UInt16 value);
ZPR_UInt32 ZPR_BytesToInt32Le(const ZPR_UInt8* buffer);
ZPR_UInt16 ZPR_BytesToInt16Le(const ZPR_UInt8* buffer);

// Text to number. The out value is always written (0 on failure). Relaxed (non-zero) skips leading
// white space and stops at the first character that cannot continue the number; strict refuses it.
// -10003 bad text, -10013 value out of range.
ZPR_Result ZPR_ParseInteger64(const char* text, ZPR_Int64* out, int relaxed);
ZPR_Result ZPR_ParseInteger64U(const char* text, ZPR_UInt64* out, int relaxed);
ZPR_Result ZPR_ParseInteger32(const char* text, ZPR_Int32* out, int relaxed);
ZPR_Result ZPR_ParseInteger32U(const char* text, ZPR_UInt32* out, int relaxed);
ZPR_Result ZPR_ParseInteger(const char* text, ZPR_Int32* out, int relaxed);
ZPR_Result ZPR_ParseIntegerU(const char* text, ZPR_UInt32* out, int relaxed);
ZPR_Result ZPR_ParseDouble(const char* text, double* out, int relaxed);
ZPR_Result ZPR_ParseFloat(const char* text, float* out, int relaxed);

// Number to text; size is dst's capacity including the NUL. -10006 when the text does not fit.
ZPR_Result ZPR_IntegerToString(ZPR_Int64 value, char* dst, ZPR_Size size);
ZPR_Result ZPR_IntegerToStringU(ZPR_UInt64 value, char* dst, ZPR_Size size);
// Fixed-point with at most six fraction digits, truncated (not rounded).
ZPR_Result ZPR_DoubleToString(double value, char* dst, ZPR_Size size);
ZPR_Result ZPR_FloatToString(float value, char* dst, ZPR_Size size);

char ZPR_NibbleToHex(unsigned int value, int upper);
// Writes two digits, high nibble first, without a NUL.
void ZPR_ByteToHex(ZPR_UInt8 value, char* out, int upper);
// New string of 2n digits; empty for null data, n 0 or no memory.
ZPR_String ZPR_DataToHexString(const ZPR_UInt8* data, ZPR_Size n, int upper);
// 0..15, or -1 for a non-hexadecimal character.
int ZPR_HexToNibble(char c);
// -10008 when either of the two characters is not hexadecimal (out unchanged).
ZPR_Result ZPR_HexToByte(const char* digits, ZPR_UInt8* out);
// Decodes the whole text (even length) into out; -10003 odd length or null, -10008 bad digit.
ZPR_Result ZPR_HexStringToBytes(const char* hex, ZPR_DataBuffer* out);

void ZPR_CopyString(char* dst, const char* src);
void ZPR_ClearMemory(ZPR_UInt8* buffer, ZPR_Size n);

using ZPR_FormatOutputCallback = void (*)(void* user_data, const char* text);
// Formats printf-style text (at most 65534 characters) and hands it to the callback.
void ZPR_FormatOutput(ZPR_FormatOutputCallback callback, void* user_data, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
