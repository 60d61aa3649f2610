/*
 * Checks the byte-order conversions and the number, hex and string helpers declared alongside
 * them. The table-driven parse cases pin down the difference between strict and relaxed modes, and
 * the value left in the output after every failure. The formatting tests fix buffer-size rules and
 * truncation, and the hex tests cover digits, single bytes, whole strings and decoding into a data
 * buffer. The file ends with a printf-style formatter that passes its text through a callback,
 * checked up to its size limit.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>

#include "ZprByteOrder.h"

namespace {

// The same four bytes read as 0x12345678 big-endian and 0x78563412 little-endian. Writers and
// readers must invert each other, including values with the top bit set.
TEST(ByteOrder, BigAndLittleEndianRoundTrips) {
    const ZPR_UInt8 bytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(ZPR_BytesToInt32Be(bytes), 0x12345678u);
    EXPECT_EQ(ZPR_BytesToInt32Le(bytes), 0x78563412u);
    EXPECT_EQ(ZPR_BytesToInt16Be(bytes), 0x1234u);
    EXPECT_EQ(ZPR_BytesToInt16Le(bytes), 0x3412u);

    std::array<ZPR_UInt8, 8> out{};
    ZPR_BytesFromInt64Be(out.data(), 0x0102030405060708ull);
    EXPECT_EQ(out, (std::array<ZPR_UInt8, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ZPR_BytesToInt64Be(out.data()), 0x0102030405060708ull);
    ZPR_BytesFromInt64Be(out.data(), 0xFFEEDDCCBBAA9988ull);
    EXPECT_EQ(ZPR_BytesToInt64Be(out.data()), 0xFFEEDDCCBBAA9988ull);

    out.fill(0);
    ZPR_BytesFromInt32Be(out.data(), 0xA1B2C3D4u);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[3], 0xD4);
    ZPR_BytesFromInt32Le(out.data(), 0xA1B2C3D4u);
    EXPECT_EQ(out[0], 0xD4);
    EXPECT_EQ(out[3], 0xA1);
    ZPR_BytesFromInt16Be(out.data(), 0xBEEF);
    EXPECT_EQ(out[0], 0xBE);
    EXPECT_EQ(out[1], 0xEF);
    ZPR_BytesFromInt16Le(out.data(), 0xBEEF);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(ZPR_BytesToInt16Le(out.data()), 0xBEEFu);
    EXPECT_EQ(out[2], 0xB2);  // nothing beyond the width is written
}

// One signed parse: the text, the relaxed flag, and the result and value expected.
struct SignedCase {
    const char* text;
    int relaxed;
    ZPR_Result result;
    ZPR_Int64 value;
};

TEST(ByteOrder, ParseInteger64) {
    // Relaxed mode skips leading whitespace (all six kinds) and stops at trailing junk, while
    // strict mode rejects both. A lone sign, a double sign or only spaces fail in either mode.
    // Leading zeros and a plus sign are accepted. A 20-digit number overflows even in relaxed
    // mode.
    const SignedCase cases[] = {
        {"-9223372036854775808", 0, ZPR_SUCCESS, INT64_MIN},
        {"9223372036854775807", 0, ZPR_SUCCESS, INT64_MAX},
        {"9223372036854775808", 0, ZPR_ERROR_OVERFLOW, 0},
        {"-9223372036854775809", 0, ZPR_ERROR_OVERFLOW, 0},
        {"-92233720368547758080", 0, ZPR_ERROR_OVERFLOW, 0},
        {"99999999999999999999", 1, ZPR_ERROR_OVERFLOW, 0},
        {" 42", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {" \t\r\n\v\f42", 1, ZPR_SUCCESS, 42},
        {"42abc", 1, ZPR_SUCCESS, 42},
        {"42abc", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"42 ", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"+7", 0, ZPR_SUCCESS, 7},
        {"-0", 0, ZPR_SUCCESS, 0},
        {"-", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"-", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"+-1", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"abc", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"   ", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"007", 0, ZPR_SUCCESS, 7},
    };
    for (const SignedCase& c : cases) {
        // The output is preset to 12345, so the expected 0 on failure shows the parser clears it
        // on every error.
        ZPR_Int64 value = 12345;
        EXPECT_EQ(ZPR_ParseInteger64(c.text, &value, c.relaxed), c.result) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    ZPR_Int64 value = 5;
    // A null text also clears the output.
    EXPECT_EQ(ZPR_ParseInteger64(nullptr, &value, 1), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(value, 0);
}

TEST(ByteOrder, ParseUnsignedAnd32Bit) {
    ZPR_UInt64 u = 9;
    EXPECT_EQ(ZPR_ParseInteger64U("18446744073709551615", &u, 0), ZPR_SUCCESS);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(ZPR_ParseInteger64U("18446744073709551616", &u, 0), ZPR_ERROR_OVERFLOW);
    // Overflow clears the output to 0.
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(ZPR_ParseInteger64U("184467440737095516150", &u, 0), ZPR_ERROR_OVERFLOW);
    // Unsigned parsing rejects any sign, even '+', which the signed parser accepts.
    EXPECT_EQ(ZPR_ParseInteger64U("-1", &u, 0), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_ParseInteger64U("-1", &u, 1), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_ParseInteger64U("+1", &u, 0), ZPR_ERROR_INVALID_PARAMETERS);

    ZPR_Int32 i = 9;
    EXPECT_EQ(ZPR_ParseInteger32("2147483648", &i, 0), ZPR_ERROR_OVERFLOW);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(ZPR_ParseInteger32("-2147483648", &i, 0), ZPR_SUCCESS);
    EXPECT_EQ(i, INT32_MIN);
    // ZPR_ParseInteger and ZPR_ParseIntegerU take 32-bit outputs and overflow at the 32-bit
    // limits.
    EXPECT_EQ(ZPR_ParseInteger("-2147483649", &i, 0), ZPR_ERROR_OVERFLOW);
    EXPECT_EQ(ZPR_ParseInteger("2147483647", &i, 0), ZPR_SUCCESS);
    EXPECT_EQ(i, INT32_MAX);
    ZPR_UInt32 u32 = 9;
    EXPECT_EQ(ZPR_ParseInteger32U("4294967295", &u32, 0), ZPR_SUCCESS);
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_EQ(ZPR_ParseIntegerU("4294967296", &u32, 0), ZPR_ERROR_OVERFLOW);
    EXPECT_EQ(u32, 0u);
    // Relaxed mode skips the leading space and stops at the trailing x.
    EXPECT_EQ(ZPR_ParseIntegerU(" 12x", &u32, 1), ZPR_SUCCESS);
    EXPECT_EQ(u32, 12u);
}

TEST(ByteOrder, ParseDouble) {
    struct Case {
        const char* text;
        int relaxed;
        ZPR_Result result;
        double value;
    };
    // A leading dot is accepted, but a trailing dot needs a digit after it, even in relaxed mode.
    // An exponent marker must be followed by digits, optionally signed: "2ex" fails even in
    // relaxed mode, while "2e2x" parses to 200 because the junk comes after a complete exponent.
    const Case cases[] = {
        {"1.5e3", 0, ZPR_SUCCESS, 1500.0},
        {".25", 0, ZPR_SUCCESS, 0.25},
        {"-2.5E-1", 0, ZPR_SUCCESS, -0.25},
        {"+4", 0, ZPR_SUCCESS, 4.0},
        {"1.", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"1.", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"1.2.3", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"1.2.3", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"3.5 s", 1, ZPR_SUCCESS, 3.5},
        {"3.5 s", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"  7", 1, ZPR_SUCCESS, 7.0},
        {"  7", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"e5", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"2e", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"2ex", 1, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"2e+x", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"2e2x", 1, ZPR_SUCCESS, 200.0},
        {"-", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {".", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
        {"", 0, ZPR_ERROR_INVALID_PARAMETERS, 0},
    };
    for (const Case& c : cases) {
        // The 99 preset shows that a failed parse writes 0.0 to the output.
        double value = 99.0;
        EXPECT_EQ(ZPR_ParseDouble(c.text, &value, c.relaxed), c.result) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(value, c.value) << '"' << c.text << '"';
    }
    float f = 1.0f;
    EXPECT_EQ(ZPR_ParseFloat("0.125", &f, 0), ZPR_SUCCESS);
    EXPECT_EQ(f, 0.125f);
    // The float variant also clears its output on failure.
    EXPECT_EQ(ZPR_ParseFloat("x", &f, 0), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(f, 0.0f);
}

TEST(ByteOrder, IntegerToString) {
    char dst[32];
    // The size counts the terminator: "-120017" has 7 characters and needs 8. With 7, the call
    // fails and leaves an empty string.
    ASSERT_EQ(ZPR_IntegerToString(-120017, dst, 8), ZPR_SUCCESS);
    EXPECT_STREQ(dst, "-120017");
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(ZPR_IntegerToString(-120017, dst, 7), ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_STREQ(dst, "");
    ASSERT_EQ(ZPR_IntegerToString(INT64_MIN, dst, sizeof dst), ZPR_SUCCESS);
    EXPECT_STREQ(dst, "-9223372036854775808");
    ASSERT_EQ(ZPR_IntegerToString(0, dst, 2), ZPR_SUCCESS);
    EXPECT_STREQ(dst, "0");
    ASSERT_EQ(ZPR_IntegerToStringU(UINT64_MAX, dst, sizeof dst), ZPR_SUCCESS);
    EXPECT_STREQ(dst, "18446744073709551615");
    EXPECT_EQ(ZPR_IntegerToStringU(5, nullptr, 4), ZPR_ERROR_INVALID_PARAMETERS);
    // A null destination and a zero size are both rejected.
    EXPECT_EQ(ZPR_IntegerToStringU(5, dst, 0), ZPR_ERROR_INVALID_PARAMETERS);
}

TEST(ByteOrder, DoubleToStringTruncates) {
    struct Case {
        double value;
        const char* text;
    };
    // Digits are cut, not rounded: 0.9999999 gives "0.999999" and 1.0000004 gives "1.0". At least
    // one fraction digit is always written, negative zero prints as "0.0", and large values are
    // written in full digits, not in exponent form.
    const Case cases[] = {
        {0.0, "0.0"},           {-0.0, "0.0"},           {-2.25, "-2.25"},
        {1000000005.5, "1000000005.5"}, {2.5, "2.5"},    {0.1, "0.1"},
        {1.0000004, "1.0"},     {0.9999999, "0.999999"}, {123456789012345678.0, "123456789012345680.0"},
        {1e9, "1000000000.0"},  {0.015625, "0.015625"},
    };
    for (const Case& c : cases) {
        char dst[64];
        ASSERT_EQ(ZPR_DoubleToString(c.value, dst, sizeof dst), ZPR_SUCCESS) << c.text;
        EXPECT_STREQ(dst, c.text);
    }
    char small[8] = "keep";
    // Unlike the integer formatter, a failed double format leaves the destination untouched.
    EXPECT_EQ(ZPR_DoubleToString(1.5, small, 3), ZPR_ERROR_OUT_OF_RANGE);
    EXPECT_STREQ(small, "keep");
    EXPECT_EQ(ZPR_DoubleToString(12345.5, small, 7), ZPR_ERROR_OUT_OF_RANGE);  // needs 8
    EXPECT_STREQ(small, "keep");
    ASSERT_EQ(ZPR_FloatToString(0.75f, small, 8), ZPR_SUCCESS);
    EXPECT_STREQ(small, "0.75");
    char dst[64];
    // Infinity cannot be formatted. The call fails and leaves an empty string.
    EXPECT_EQ(ZPR_DoubleToString(std::numeric_limits<double>::infinity(), dst, sizeof dst), ZPR_ERROR_INTERNAL);
    EXPECT_STREQ(dst, "");
}

TEST(ByteOrder, HexDigitsAndBytes) {
    // The second argument picks upper case: 10 gives 'A' with 1, and 15 gives 'f' with 0.
    EXPECT_EQ(ZPR_NibbleToHex(9, 0), '9');
    EXPECT_EQ(ZPR_NibbleToHex(10, 1), 'A');
    EXPECT_EQ(ZPR_NibbleToHex(15, 0), 'f');
    char two[3] = "zz";
    // Only two characters are written, so the terminator already in two stays in place.
    ZPR_ByteToHex(0x3C, two, 0);
    EXPECT_STREQ(two, "3c");
    EXPECT_EQ(ZPR_HexToNibble('F'), 15);
    EXPECT_EQ(ZPR_HexToNibble('a'), 10);
    // A character outside the hex digits gives -1. Both letter cases are accepted.
    EXPECT_EQ(ZPR_HexToNibble('g'), -1);
    ZPR_UInt8 byte = 0x77;
    EXPECT_EQ(ZPR_HexToByte("fE", &byte), ZPR_SUCCESS);
    EXPECT_EQ(byte, 0xFE);
    // A bad digit leaves the byte unchanged.
    EXPECT_EQ(ZPR_HexToByte("1g", &byte), ZPR_ERROR_INVALID_SYNTAX);
    EXPECT_EQ(byte, 0xFE);

    const ZPR_UInt8 data[] = {0x00, 0xFF, 0x5a};
    // Only the first 2 bytes are encoded, and exactly the 4 characters needed are allocated.
    ZPR_String upper = ZPR_DataToHexString(data, 2, 1), lower = ZPR_DataToHexString(data, 3, 0);
    EXPECT_STREQ(upper, "00FF");
    EXPECT_EQ(ZPR_String_GetLength(&upper), 4u);
    EXPECT_EQ(ZPR_String_GetAllocated(&upper), 4u);
    EXPECT_STREQ(lower, "00ff5a");
    // A null pointer or zero bytes give a null string.
    EXPECT_EQ(ZPR_DataToHexString(nullptr, 3, 0), nullptr);
    EXPECT_EQ(ZPR_DataToHexString(data, 0, 0), nullptr);
    ZPR_String_Destruct(&upper);
    ZPR_String_Destruct(&lower);
}

TEST(ByteOrder, HexStringToBytes) {
    ZPR_DataBuffer* out = nullptr;
    ASSERT_EQ(ZPR_DataBuffer_Create(0, &out), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_HexStringToBytes("0A1b", out), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_DataBuffer_GetDataSize(out), 2u);
    EXPECT_EQ(ZPR_DataBuffer_GetData(out)[0], 0x0A);
    EXPECT_EQ(ZPR_DataBuffer_GetData(out)[1], 0x1B);
    // An odd number of digits or a null text is rejected as invalid parameters, while a bad digit
    // is a syntax error.
    EXPECT_EQ(ZPR_HexStringToBytes("ABC", out), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_HexStringToBytes(nullptr, out), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(ZPR_HexStringToBytes("12zz", out), ZPR_ERROR_INVALID_SYNTAX);
    // After "12zz" fails, the buffer holds two bytes starting with 0x12, so the pair decoded
    // before the bad one is kept.
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(out), 2u);
    EXPECT_EQ(ZPR_DataBuffer_GetData(out)[0], 0x12);
    // An empty text succeeds and empties the buffer.
    ASSERT_EQ(ZPR_HexStringToBytes("", out), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_DataBuffer_GetDataSize(out), 0u);

    // Caller memory too small for the decoded bytes.
    ZPR_UInt8 caller[2];
    ZPR_DataBuffer_SetBuffer(out, caller, 2);
    // Caller-provided memory is not grown: 3 decoded bytes do not fit in 2 and are refused, while
    // 2 bytes are decoded into the caller array.
    EXPECT_EQ(ZPR_HexStringToBytes("010203", out), ZPR_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(ZPR_HexStringToBytes("0102", out), ZPR_SUCCESS);
    EXPECT_EQ(caller[1], 2);
    ZPR_DataBuffer_Destroy(out);
}

TEST(ByteOrder, CopyAndClear) {
    char dst[8] = "xxxxxxx";
    ZPR_CopyString(dst, "abc");
    EXPECT_STREQ(dst, "abc");
    ZPR_UInt8 secret[4] = {1, 2, 3, 4};
    // Only the given count is cleared, so the fourth byte keeps its value.
    ZPR_ClearMemory(secret, 3);
    EXPECT_EQ(secret[2], 0);
    EXPECT_EQ(secret[3], 4);
    // A null pointer with a nonzero count is expected simply to return.
    ZPR_ClearMemory(nullptr, 5);
}

// Appends each piece of text that the formatter hands over to the string passed as user.
void Collect(void* user, const char* text) { *static_cast<std::string*>(user) += text; }

// The attribute lets the compiler check the arguments against the format string.
void Format(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Format(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The va_list is handed on as is, so it is started and ended here around the single use.
    ZPR_FormatOutput(Collect, out, format, args);
    va_end(args);
}

TEST(ByteOrder, FormatOutputGrowsItsBufferUpTo64K) {
    // Lengths one apart at 1022/1023 and 10238/10239, and up to 65534, must all come through
    // whole.
    for (std::size_t length : {5u, 1022u, 1023u, 10238u, 10239u, 65534u}) {
        const std::string text(length, 'q');
        std::string got;
        Format(&got, "%s", text.c_str());
        EXPECT_EQ(got, text) << length;
    }
    const std::string huge(70000, 'w');
    std::string got;
    Format(&got, "%s", huge.c_str());
    // Longer output is cut to 65534 characters, not dropped.
    EXPECT_EQ(got.size(), 65534u);
    got.clear();
    Format(&got, "%d-%s", -7, "x");
    EXPECT_EQ(got, "-7-x");
}

}  // namespace
