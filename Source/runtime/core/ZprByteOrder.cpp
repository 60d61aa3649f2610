/*
 * Converts integers to and from big- and little-endian bytes, parses and formats decimal integers
 * and doubles, converts between bytes and hex text, clears memory and formats printf-style text
 * for a callback. The integer parsers share ParseMagnitude, which builds the value in 64 bits and
 * checks for overflow at each digit; the 32-bit parsers narrow its result, and ZPR_ParseDouble
 * reuses ZPR_ParseInteger for exponents. In relaxed mode the parsers skip leading whitespace and
 * stop at the first character that cannot continue the number; in strict mode any such character
 * is an error.
 */
#include "ZprByteOrder.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// Writes the lowest byte into buffer[7] first and shifts right by 8 for each earlier byte.
void ZPR_BytesFromInt64Be(ZPR_UInt8* buffer, ZPR_UInt64 value) {
    for (int i = 7; i >= 0; --i, value >>= 8) buffer[i] = static_cast<ZPR_UInt8>(value);
}
void ZPR_BytesFromInt32Be(ZPR_UInt8* buffer, ZPR_UInt32 value) {
    buffer[0] = static_cast<ZPR_UInt8>(value >> 24);
    buffer[1] = static_cast<ZPR_UInt8>(value >> 16);
    buffer[2] = static_cast<ZPR_UInt8>(value >> 8);
    buffer[3] = static_cast<ZPR_UInt8>(value);
}
void ZPR_BytesFromInt16Be(ZPR_UInt8* buffer, ZPR_UInt16 value) {
    buffer[0] = static_cast<ZPR_UInt8>(value >> 8);
    buffer[1] = static_cast<ZPR_UInt8>(value);
}
ZPR_UInt64 ZPR_BytesToInt64Be(const ZPR_UInt8* buffer) {
    ZPR_UInt64 value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | buffer[i];
    return value;
}
ZPR_UInt32 ZPR_BytesToInt32Be(const ZPR_UInt8* buffer) {
    return (static_cast<ZPR_UInt32>(buffer[0]) << 24) | (static_cast<ZPR_UInt32>(buffer[1]) << 16) |
           (static_cast<ZPR_UInt32>(buffer[2]) << 8) | buffer[3];
}
ZPR_UInt16 ZPR_BytesToInt16Be(const ZPR_UInt8* buffer) {
    return static_cast<ZPR_UInt16>((buffer[0] << 8) | buffer[1]);
}
void ZPR_BytesFromInt32Le(ZPR_UInt8* buffer, ZPR_UInt32 value) {
    buffer[0] = static_cast<ZPR_UInt8>(value);
    buffer[1] = static_cast<ZPR_UInt8>(value >> 8);
    buffer[2] = static_cast<ZPR_UInt8>(value >> 16);
    buffer[3] = static_cast<ZPR_UInt8>(value >> 24);
}
void ZPR_BytesFromInt16Le(ZPR_UInt8* buffer, ZPR_UInt16 value) {
    buffer[0] = static_cast<ZPR_UInt8>(value);
    buffer[1] = static_cast<ZPR_UInt8>(value >> 8);
}
ZPR_UInt32 ZPR_BytesToInt32Le(const ZPR_UInt8* buffer) {
    return (static_cast<ZPR_UInt32>(buffer[3]) << 24) | (static_cast<ZPR_UInt32>(buffer[2]) << 16) |
           (static_cast<ZPR_UInt32>(buffer[1]) << 8) | buffer[0];
}
ZPR_UInt16 ZPR_BytesToInt16Le(const ZPR_UInt8* buffer) {
    return static_cast<ZPR_UInt16>((buffer[1] << 8) | buffer[0]);
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Shared by the integer parsers: the magnitude in 64 bits and whether a '-' preceded it.
ZPR_Result ParseMagnitude(const char* text, int relaxed, bool is_signed, ZPR_UInt64* magnitude, bool* negative) {
    *magnitude = 0;
    *negative = false;
    if (text == nullptr || *text == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    const char* p = text;
    // Only leading whitespace is skipped, so "  " fails at the next check, just like "".
    if (relaxed)
        while (IsSpace(*p)) ++p;
    if (*p == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    // A sign is taken only for signed parsing; for unsigned parsing a '+' or '-' is a non-digit
    // before any digit and fails even in relaxed mode.
    if (is_signed && (*p == '+' || *p == '-')) {
        *negative = *p == '-';
        ++p;
        if (*p == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    }
    // kSignedLimit is kSignedMax / 10. Above it, multiplying by 10 would pass the signed range,
    // and at it the sum still fits in 64 bits for the check at 277, which lets only a negative
    // reach kSignedMax + 1: "-9223372036854775808" parses, "9223372036854775808" overflows.
    constexpr ZPR_UInt64 kSignedLimit = 922337203685477580ull;
    constexpr ZPR_UInt64 kSignedMax = 9223372036854775807ull;
    // kUnsignedLimit is UINT64_MAX / 10; at that value, a digit of 6 or more wraps the sum
    // (18446744073709551610 + 6 becomes 0), and the check at 281 catches that wrap.
    constexpr ZPR_UInt64 kUnsignedLimit = 1844674407370955161ull;
    ZPR_UInt64 value = 0;
    bool any_digit = false;
    for (; *p != 0; ++p) {
        if (!IsDigit(*p)) {
            // In relaxed mode "12abc" gives 12, while "abc" fails because no digit came first.
            if (!relaxed || !any_digit) return ZPR_ERROR_INVALID_PARAMETERS;
            break;
        }
        const ZPR_UInt64 digit = static_cast<ZPR_UInt64>(*p - '0');
        if (is_signed) {
            if (value > kSignedLimit) return ZPR_ERROR_OVERFLOW;
            value = value * 10 + digit;
            if (value > kSignedMax && !(*negative && value == kSignedMax + 1)) return ZPR_ERROR_OVERFLOW;
        } else {
            if (value > kUnsignedLimit) return ZPR_ERROR_OVERFLOW;
            const ZPR_UInt64 next = value * 10 + digit;
            if (next < value * 10) return ZPR_ERROR_OVERFLOW;
            value = next;
        }
        any_digit = true;
    }
    *magnitude = value;
    return ZPR_SUCCESS;
}

}  // namespace

ZPR_Result ZPR_ParseInteger64(const char* text, ZPR_Int64* out, int relaxed) {
    *out = 0;
    ZPR_UInt64 magnitude = 0;
    bool negative = false;
    ZPR_CHECK(ParseMagnitude(text, relaxed, true, &magnitude, &negative));
    *out = negative ? static_cast<ZPR_Int64>(0 - magnitude) : static_cast<ZPR_Int64>(magnitude);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_ParseInteger64U(const char* text, ZPR_UInt64* out, int relaxed) {
    *out = 0;
    bool negative = false;
    return ParseMagnitude(text, relaxed, false, out, &negative);
}

ZPR_Result ZPR_ParseInteger32(const char* text, ZPR_Int32* out, int relaxed) {
    *out = 0;
    ZPR_Int64 value = 0;
    ZPR_CHECK(ZPR_ParseInteger64(text, &value, relaxed));
    // The value is parsed in 64 bits and then narrowed, so "3000000000" is an overflow here, not a
    // wrapped value.
    if (value < INT32_MIN || value > INT32_MAX) return ZPR_ERROR_OVERFLOW;
    *out = static_cast<ZPR_Int32>(value);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_ParseInteger32U(const char* text, ZPR_UInt32* out, int relaxed) {
    *out = 0;
    ZPR_UInt64 value = 0;
    ZPR_CHECK(ZPR_ParseInteger64U(text, &value, relaxed));
    if (value > UINT32_MAX) return ZPR_ERROR_OVERFLOW;
    *out = static_cast<ZPR_UInt32>(value);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_ParseInteger(const char* text, ZPR_Int32* out, int relaxed) {
    return ZPR_ParseInteger32(text, out, relaxed);
}

ZPR_Result ZPR_ParseIntegerU(const char* text, ZPR_UInt32* out, int relaxed) {
    return ZPR_ParseInteger32U(text, out, relaxed);
}

// Example: "2.5e3" accumulates 2, then the '.' sets divisor 10 and adds 5/10 to give 2.5, then 'e'
// parses 3 and scales the value to 2500. ".5" is accepted, but "5." fails because a digit must
// follow the '.'.
ZPR_Result ZPR_ParseDouble(const char* text, double* out, int relaxed) {
    *out = 0.0;
    if (text == nullptr || *text == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    const char* p = text;
    if (relaxed)
        while (IsSpace(*p)) ++p;
    if (*p == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        if (*p == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    }
    double value = 0.0;
    double divisor = 0.0;  // 0 before the '.', then 10, 100, ...
    bool any_digit = false;
    for (; *p != 0; ++p) {
        if (IsDigit(*p)) {
            const int digit = *p - '0';
            if (divisor == 0.0) {
                value = value * 10.0 + digit;
            } else {
                value += digit / divisor;
                divisor *= 10.0;
            }
            any_digit = true;
        } else if (*p == '.') {
            // A second '.' fails, and so does a '.' with no digit after it.
            if (divisor != 0.0 || !IsDigit(p[1])) return ZPR_ERROR_INVALID_PARAMETERS;
            divisor = 10.0;
        } else if (*p == 'e' || *p == 'E') {
            if (!any_digit) return ZPR_ERROR_INVALID_PARAMETERS;
            const char next = p[1];
            if (next != '+' && next != '-' && !IsDigit(next)) return ZPR_ERROR_INVALID_PARAMETERS;
            ZPR_Int32 exponent = 0;
            // The exponent uses the same `relaxed` flag, so in strict mode "1e5x" fails, while in
            // relaxed mode the exponent stops at 'x'.
            if (ZPR_ParseInteger(p + 1, &exponent, relaxed) != ZPR_SUCCESS) return ZPR_ERROR_INVALID_PARAMETERS;
            value *= std::pow(10.0, exponent);
            break;
        } else {
            if (!relaxed) return ZPR_ERROR_INVALID_PARAMETERS;
            break;
        }
    }
    if (!any_digit) return ZPR_ERROR_INVALID_PARAMETERS;
    *out = negative ? -value : value;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_ParseFloat(const char* text, float* out, int relaxed) {
    *out = 0.0f;
    double value = 0.0;
    ZPR_CHECK(ZPR_ParseDouble(text, &value, relaxed));
    *out = static_cast<float>(value);
    return ZPR_SUCCESS;
}

namespace {

// Writes the decimal digits of value backwards ending at `end`; returns the first digit.
char* DigitsBackwards(ZPR_UInt64 value, char* end) {
    // The do-while writes one digit even for 0, so zero formats as "0".
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

ZPR_Result CopyIfFits(const char* text, std::size_t length, char* dst, ZPR_Size size) {
    // The terminator needs one more byte, so a buffer of size 3 holds "12" but not "123".
    if (length + 1 > size) return ZPR_ERROR_OUT_OF_RANGE;
    std::memcpy(dst, text, length);
    dst[length] = 0;
    return ZPR_SUCCESS;
}

ZPR_Result FormatInteger(ZPR_UInt64 magnitude, bool negative, char* dst, ZPR_Size size) {
    if (dst == nullptr || size == 0) return ZPR_ERROR_INVALID_PARAMETERS;
    dst[0] = 0;
    // Twenty digits of UINT64_MAX plus a sign need 21 of these 24 chars.
    std::array<char, 24> text{};
    char* end = text.data() + text.size();
    char* start = DigitsBackwards(magnitude, end);
    if (negative) *--start = '-';
    return CopyIfFits(start, static_cast<std::size_t>(end - start), dst, size);
}

}  // namespace

ZPR_Result ZPR_IntegerToString(ZPR_Int64 value, char* dst, ZPR_Size size) {
    // Unsigned negation gives the right magnitude for INT64_MIN, whose positive value is outside
    // the signed range.
    const ZPR_UInt64 magnitude = value < 0 ? 0 - static_cast<ZPR_UInt64>(value) : static_cast<ZPR_UInt64>(value);
    return FormatInteger(magnitude, value < 0, dst, size);
}

ZPR_Result ZPR_IntegerToStringU(ZPR_UInt64 value, char* dst, ZPR_Size size) {
    return FormatInteger(value, false, dst, size);
}

ZPR_Result ZPR_DoubleToString(double value, char* dst, ZPR_Size size) {
    if (size < 4) return ZPR_ERROR_OUT_OF_RANGE;
    if (!std::isfinite(value)) {
        dst[0] = 0;
        return ZPR_ERROR_INTERNAL;
    }
    // Largest finite double: 309 integer digits, sign, '.', six fraction digits.
    std::array<char, 340> text{};
    std::size_t length = 0;
    double magnitude = value;
    if (value < 0) {
        text[length++] = '-';
        magnitude = -value;
    }
    double integer_part = std::floor(magnitude);
    double fraction = magnitude - integer_part;

    // Nine-digit groups from the least significant; fmod keeps each group exact.
    std::array<ZPR_UInt32, 40> groups{};
    std::size_t group_count = 0;
    // Example: 1234567890123 gives groups 567890123 and 1234. Forty groups of nine digits cover
    // the 309 digits of the largest double, so the check at 452 only fails if that bound is
    // passed.
    while (integer_part >= 1.0 && group_count < groups.size()) {
        const double group = std::fmod(integer_part, 1e9);
        groups[group_count++] = static_cast<ZPR_UInt32>(group);
        integer_part = std::floor((integer_part - group) / 1e9);
    }
    if (integer_part >= 1.0) {
        dst[0] = 0;
        return ZPR_ERROR_INTERNAL;
    }
    if (group_count == 0) {
        text[length++] = '0';
    } else {
        std::array<char, 12> digits{};
        char* end = digits.data() + digits.size();
        for (std::size_t g = group_count; g-- > 0;) {
            char* start = DigitsBackwards(groups[g], end);
            // Every group but the most significant is padded to nine digits: 1000000005 prints as
            // "1" then "000000005".
            if (g != group_count - 1)
                while (end - start < 9) *--start = '0';
            for (char* c = start; c != end; ++c) text[length++] = *c;
        }
    }
    text[length++] = '.';
    // The fraction is truncated to six digits, not rounded, and trailing zeros are cut: 0.25 gives
    // "25", 0.9999999 gives "999999", and anything at or below a millionth prints as "0".
    if (fraction <= 0.000001) {
        text[length++] = '0';
    } else {
        ZPR_UInt32 micro = static_cast<ZPR_UInt32>(fraction * 1000000.0);
        if (micro > 999999) micro = 999999;
        char six[6];
        for (int i = 5; i >= 0; --i, micro /= 10) six[i] = static_cast<char>('0' + micro % 10);
        int count = 6;
        while (count > 1 && six[count - 1] == '0') --count;
        for (int i = 0; i < count; ++i) text[length++] = six[i];
    }
    if (length + 1 > size) return ZPR_ERROR_OUT_OF_RANGE;
    std::memcpy(dst, text.data(), length);
    dst[length] = 0;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_FloatToString(float value, char* dst, ZPR_Size size) {
    return ZPR_DoubleToString(static_cast<double>(value), dst, size);
}

// Only the low four bits are used, so any value maps to a single hex digit.
char ZPR_NibbleToHex(unsigned int value, int upper) {
    value &= 0x0F;
    if (value < 10) return static_cast<char>('0' + value);
    return static_cast<char>((upper ? 'A' : 'a') + (value - 10));
}

void ZPR_ByteToHex(ZPR_UInt8 value, char* out, int upper) {
    out[0] = ZPR_NibbleToHex(value >> 4, upper);
    out[1] = ZPR_NibbleToHex(value & 0x0F, upper);
}

ZPR_String ZPR_DataToHexString(const ZPR_UInt8* data, ZPR_Size n, int upper) {
    // Null, empty or oversized input gives a null string, not an empty one.
    if (data == nullptr || n == 0 || n > 0x7FFFFFF0u) return nullptr;
    ZPR_String text = nullptr;
    if (ZPR_String_Reserve(&text, 2 * n) != ZPR_SUCCESS) return nullptr;
    for (ZPR_Size i = 0; i < n; ++i) ZPR_ByteToHex(data[i], text + 2 * i, upper);
    // The length is set only after all 2n characters are written.
    ZPR_String_SetLength(&text, 2 * n);
    return text;
}

int ZPR_HexToNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

ZPR_Result ZPR_HexToByte(const char* digits, ZPR_UInt8* out) {
    const int high = ZPR_HexToNibble(digits[0]);
    if (high < 0) return ZPR_ERROR_INVALID_SYNTAX;
    const int low = ZPR_HexToNibble(digits[1]);
    if (low < 0) return ZPR_ERROR_INVALID_SYNTAX;
    *out = static_cast<ZPR_UInt8>(high * 16 + low);
    return ZPR_SUCCESS;
}

// An odd-length string fails before out is touched. Out is resized before decoding, so a bad digit
// returns with the bytes decoded up to that point; an empty string gives an empty buffer.
ZPR_Result ZPR_HexStringToBytes(const char* hex, ZPR_DataBuffer* out) {
    if (hex == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const std::size_t length = std::strlen(hex);
    if (length % 2 != 0 || length / 2 > UINT32_MAX) return ZPR_ERROR_INVALID_PARAMETERS;
    const ZPR_Size n = static_cast<ZPR_Size>(length / 2);
    ZPR_CHECK(ZPR_DataBuffer_SetDataSize(out, n));
    ZPR_UInt8* bytes = ZPR_DataBuffer_GetWritableData(out);
    for (ZPR_Size i = 0; i < n; ++i) ZPR_CHECK(ZPR_HexToByte(hex + 2 * i, bytes + i));
    return ZPR_SUCCESS;
}

void ZPR_CopyString(char* dst, const char* src) { std::strcpy(dst, src); }

void ZPR_ClearMemory(ZPR_UInt8* buffer, ZPR_Size n) {
    if (buffer == nullptr) return;
    // volatile: clearing secrets must not be optimised away.
    volatile ZPR_UInt8* p = buffer;
    for (ZPR_Size i = 0; i < n; ++i) p[i] = 0;
}

// Each vsnprintf call is given one byte less than its buffer, so a result of at most size - 2
// characters is known to be whole. The heap sizes go 10240, 28672 and then 65536; at the last size
// the text is passed on even if vsnprintf cut it short. A negative result or a failed allocation
// passes nothing to the callback.
void ZPR_FormatOutput(ZPR_FormatOutputCallback callback, void* user_data, const char* format, va_list args) {
    // Each buffer allows two characters less than its size; a longer text moves to the next size.
    constexpr std::size_t kLocalSize = 1024;
    constexpr std::size_t kLargestSize = 65536;
    char local[kLocalSize];
    va_list copy;
    // Each vsnprintf call consumes a va_list, so every attempt works on a fresh copy of args.
    va_copy(copy, args);
    int needed = std::vsnprintf(local, kLocalSize - 1, format, copy);
    va_end(copy);
    if (needed < 0) return;
    if (static_cast<std::size_t>(needed) <= kLocalSize - 2) {
        callback(user_data, local);
        return;
    }
    std::size_t size = kLocalSize;
    while (true) {
        size = 2 * size + 8192;
        std::unique_ptr<char[]> heap(new (std::nothrow) char[size]);
        if (!heap) return;
        va_copy(copy, args);
        needed = std::vsnprintf(heap.get(), size - 1, format, copy);
        va_end(copy);
        if (needed < 0) return;
        if (static_cast<std::size_t>(needed) <= size - 2 || size >= kLargestSize) {
            callback(user_data, heap.get());
            return;
        }
    }
}
