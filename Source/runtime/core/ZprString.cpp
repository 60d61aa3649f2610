/*
 * Represents ZPR_String as a char pointer into a heap block whose 8-byte header, just before the
 * characters, holds the length and the allocation. The value can therefore be passed directly as C
 * text while length and capacity come from the header. A null ZPR_String is the empty string:
 * helpers read its length and allocation as 0 and its text as a static empty array. Mutators
 * either work in place when the allocation suffices, or build a new block, copy into it and free
 * the old one, so any other copy of the pointer can dangle after a mutating call.
 */
#include "ZprString.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "ZprByteOrder.h"

namespace {

// The block: this header, then allocated + 1 bytes of characters.
struct Header {
    // Characters in use, not counting the NUL.
    ZPR_Size length;
    // Characters that fit, not counting the extra byte kept for the NUL.
    ZPR_Size allocated;
};
// The characters sit exactly this many bytes after the block start, which HeaderOf relies on.
static_assert(sizeof(Header) == 8);

constexpr char kEmpty[1] = {0};
constexpr char kWhitespace[] = "\r\n\t ";

// Valid only for pointers returned by AllocateBlock.
Header* HeaderOf(char* s) { return reinterpret_cast<Header*>(s - sizeof(Header)); }
const Header* HeaderOf(const char* s) { return reinterpret_cast<const Header*>(s - sizeof(Header)); }

ZPR_Size LengthOf(const char* s) { return s == nullptr ? 0 : HeaderOf(s)->length; }
ZPR_Size AllocatedOf(const char* s) { return s == nullptr ? 0 : HeaderOf(s)->allocated; }
// Null maps to a static empty array, so callers can always hand out C text.
const char* TextOf(const char* s) { return s == nullptr ? kEmpty : s; }

// A new block with room for `allocated` characters, holding the empty text.
char* AllocateBlock(ZPR_Size allocated) {
    // Example: allocated 10 gives 8 + 10 + 1 = 19 bytes.
    const std::size_t bytes = sizeof(Header) + static_cast<std::size_t>(allocated) + 1;
    auto* raw = static_cast<char*>(::operator new(bytes, std::nothrow));
    if (raw == nullptr) return nullptr;
    auto* header = reinterpret_cast<Header*>(raw);
    header->length = 0;
    header->allocated = allocated;
    char* chars = raw + sizeof(Header);
    chars[0] = 0;
    return chars;
}

void FreeBlock(char* s) {
    if (s != nullptr) ::operator delete(reinterpret_cast<char*>(HeaderOf(s)));
}

void SetLengthOf(char* s, ZPR_Size n) {
    HeaderOf(s)->length = n;
    s[n] = 0;
}

// Growth that keeps the text: max(needed, 2 x allocation), just `needed` for the empty value.
ZPR_Size GrownAllocation(const char* s, ZPR_UInt64 needed) {
    // Doubling is done in 64 bits so an allocation above 2^31 does not wrap.
    const ZPR_UInt64 doubled = 2 * static_cast<ZPR_UInt64>(AllocatedOf(s));
    ZPR_UInt64 size = s == nullptr ? needed : std::max(needed, doubled);
    // The cap keeps header, characters and NUL within 32 bits. Callers compare the result with
    // needed to detect the cap; for example, allocated 10 with needed 12 gives 20, and needed 25
    // gives 25.
    return static_cast<ZPR_Size>(std::min<ZPR_UInt64>(size, UINT32_MAX - sizeof(Header) - 1));
}

// 0 is excluded because strchr would find the set's own terminator.
bool InSet(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

ZPR_String NewFromBytes(const char* data, ZPR_Size n) {
    ZPR_String result = nullptr;
    ZPR_String_AssignN(&result, data, n);
    return result;
}

// Folds lowercase ASCII to uppercase, so ignore-case comparison orders by uppercase letters; other
// bytes are unchanged.
int FoldCase(signed char c) { return (c >= 'a' && c <= 'z') ? (c & ~0x20) : c; }

}  // namespace

ZPR_String ZPR_String_Create(const char* text) {
    if (text == nullptr) return nullptr;
    return NewFromBytes(text, static_cast<ZPR_Size>(std::strlen(text)));
}

ZPR_String ZPR_String_CreateFromSubString(const char* text, ZPR_Size offset, ZPR_Size count) {
    // Null text or a zero count yields null, the empty value.
    if (text == nullptr || count == 0) return nullptr;
    const std::size_t length = std::strlen(text);
    if (offset >= length) return nullptr;
    // Example: "hello", offset 3, count 10 gives "lo".
    const std::size_t n = std::min<std::size_t>(count, length - offset);
    return NewFromBytes(text + offset, static_cast<ZPR_Size>(n));
}

// Cloning null or empty yields null, because AssignN treats 0 bytes as empty.
ZPR_String ZPR_String_Clone(const ZPR_String* s) { return NewFromBytes(*s, LengthOf(*s)); }

ZPR_String ZPR_String_SubString(const ZPR_String* s, ZPR_Size offset, ZPR_Size count) {
    return ZPR_String_CreateFromSubString(TextOf(*s), offset, count);
}

ZPR_String ZPR_String_ToLowercase(const ZPR_String* s) {
    ZPR_String result = ZPR_String_Clone(s);
    ZPR_String_MakeLowercase(&result);
    return result;
}

ZPR_String ZPR_String_ToUppercase(const ZPR_String* s) {
    ZPR_String result = ZPR_String_Clone(s);
    ZPR_String_MakeUppercase(&result);
    return result;
}

ZPR_String ZPR_String_Add(const ZPR_String* s, const char* text) {
    if (text == nullptr || text[0] == 0) return ZPR_String_Clone(s);
    const ZPR_Size first = LengthOf(*s);
    const std::size_t second = std::strlen(text);
    const ZPR_UInt64 total = first + static_cast<ZPR_UInt64>(second);
    // A total that cannot fit returns null, the same as an empty result.
    if (total > UINT32_MAX - sizeof(Header) - 1) return nullptr;
    char* block = AllocateBlock(static_cast<ZPR_Size>(total));
    if (block == nullptr) return nullptr;
    if (first != 0) std::memcpy(block, *s, first);
    std::memcpy(block + first, text, second);
    SetLengthOf(block, static_cast<ZPR_Size>(total));
    return block;
}

const char* ZPR_String_GetText(const ZPR_String* s) { return TextOf(*s); }
ZPR_Size ZPR_String_GetLength(const ZPR_String* s) { return LengthOf(*s); }
ZPR_Size ZPR_String_GetAllocated(const ZPR_String* s) { return AllocatedOf(*s); }

void ZPR_String_Destruct(ZPR_String* s) {
    FreeBlock(*s);
    *s = nullptr;
}

ZPR_Result ZPR_String_AssignN(ZPR_String* s, const char* data, ZPR_Size n) {
    // Assigning empty frees the block instead of keeping its capacity.
    if (data == nullptr || n == 0) {
        ZPR_String_Destruct(s);
        return ZPR_SUCCESS;
    }
    // The existing block is reused whenever it is large enough, even if it is much larger.
    if (*s != nullptr && AllocatedOf(*s) >= n) {
        std::memmove(*s, data, n);  // data may lie inside the block
        SetLengthOf(*s, n);
        return ZPR_SUCCESS;
    }
    // A null value gets exactly n; an existing one grows by doubling.
    const ZPR_Size allocated = *s == nullptr ? n : GrownAllocation(*s, n);
    // The growth cap was hit, so n cannot fit.
    if (allocated < n) return ZPR_ERROR_OUT_OF_MEMORY;
    char* block = AllocateBlock(allocated);
    if (block == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    std::memcpy(block, data, n);  // before the old block (which may hold data) is freed
    SetLengthOf(block, n);
    FreeBlock(*s);
    *s = block;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_String_Assign(ZPR_String* s, const char* text) {
    if (text == nullptr) {
        ZPR_String_Destruct(s);
        return ZPR_SUCCESS;
    }
    return ZPR_String_AssignN(s, text, static_cast<ZPR_Size>(std::strlen(text)));
}

ZPR_Result ZPR_String_Copy(ZPR_String* s, const ZPR_String* source) {
    if (source == nullptr || *source == nullptr) {
        ZPR_String_Destruct(s);
        return ZPR_SUCCESS;
    }
    return ZPR_String_AssignN(s, *source, LengthOf(*source));
}

ZPR_Result ZPR_String_Reserve(ZPR_String* s, ZPR_Size n) {
    // Growth follows GrownAllocation, so reserving 12 on an allocation of 10 yields 20. The text
    // is kept.
    if (*s != nullptr && AllocatedOf(*s) >= n) return ZPR_SUCCESS;
    const ZPR_Size allocated = GrownAllocation(*s, n);
    if (allocated < n) return ZPR_ERROR_OUT_OF_MEMORY;
    char* block = AllocateBlock(allocated);
    if (block == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    const ZPR_Size length = LengthOf(*s);
    if (length != 0) std::memcpy(block, *s, length);
    SetLengthOf(block, length);
    FreeBlock(*s);
    *s = block;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_String_SetLength(ZPR_String* s, ZPR_Size n) {
    if (*s == nullptr) return n == 0 ? ZPR_SUCCESS : ZPR_ERROR_INVALID_PARAMETERS;
    // The length can move only within the allocation; SetLengthOf writes the NUL at the new end.
    if (n > AllocatedOf(*s)) return ZPR_ERROR_INVALID_PARAMETERS;
    SetLengthOf(*s, n);
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_String_AppendChars(ZPR_String* s, const char* data, ZPR_Size n) {
    if (data == nullptr || n == 0) return ZPR_SUCCESS;
    const ZPR_Size length = LengthOf(*s);
    const ZPR_UInt64 needed = static_cast<ZPR_UInt64>(length) + n;
    // In place when the sum fits; memmove because data may lie inside this block.
    if (*s != nullptr && needed <= AllocatedOf(*s)) {
        std::memmove(*s + length, data, n);
        SetLengthOf(*s, static_cast<ZPR_Size>(needed));
        return ZPR_SUCCESS;
    }
    // Example: length 10, allocated 10, appending 3 needs 13 and gets 20.
    const ZPR_Size allocated = GrownAllocation(*s, needed);
    if (allocated < needed) return ZPR_ERROR_OUT_OF_MEMORY;
    char* block = AllocateBlock(allocated);
    if (block == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (length != 0) std::memcpy(block, *s, length);
    std::memcpy(block + length, data, n);  // data may lie in the old block: copy before freeing it
    SetLengthOf(block, static_cast<ZPR_Size>(needed));
    FreeBlock(*s);
    *s = block;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_String_Append(ZPR_String* s, const char* text) {
    if (text == nullptr) return ZPR_SUCCESS;
    return ZPR_String_AppendChars(s, text, static_cast<ZPR_Size>(std::strlen(text)));
}

ZPR_Result ZPR_String_AppendChar(ZPR_String* s, char c) { return ZPR_String_AppendChars(s, &c, 1); }

// Always builds an exactly sized new block, even when the old one has room.
ZPR_Result ZPR_String_Insert(ZPR_String* s, const char* text, ZPR_Size position) {
    if (text == nullptr) return ZPR_SUCCESS;
    const ZPR_Size length = LengthOf(*s);
    // A position equal to the length appends; inserting "cd" at 2 in "abef" gives "abcdef".
    if (position > length) return ZPR_ERROR_INVALID_PARAMETERS;
    const std::size_t inserted = std::strlen(text);
    if (inserted == 0) return ZPR_SUCCESS;
    const ZPR_UInt64 total = length + static_cast<ZPR_UInt64>(inserted);
    if (total > UINT32_MAX - sizeof(Header) - 1) return ZPR_ERROR_OUT_OF_MEMORY;
    char* block = AllocateBlock(static_cast<ZPR_Size>(total));
    if (block == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (position != 0) std::memcpy(block, *s, position);
    std::memcpy(block + position, text, inserted);
    if (length > position) std::memcpy(block + position + inserted, *s + position, length - position);
    SetLengthOf(block, static_cast<ZPR_Size>(total));
    FreeBlock(*s);
    *s = block;
    return ZPR_SUCCESS;
}

void ZPR_String_Replace(ZPR_String* s, char from, char to) {
    // 0 on either side is refused, so the terminator is never produced or replaced.
    if (*s == nullptr || from == 0 || to == 0) return;
    std::replace(*s, *s + LengthOf(*s), from, to);
}

void ZPR_String_MakeLowercase(ZPR_String* s) {
    // ASCII letters only; other bytes are kept.
    for (ZPR_Size i = 0; i < LengthOf(*s); ++i)
        if ((*s)[i] >= 'A' && (*s)[i] <= 'Z') (*s)[i] = static_cast<char>((*s)[i] + ('a' - 'A'));
}

void ZPR_String_MakeUppercase(ZPR_String* s) {
    for (ZPR_Size i = 0; i < LengthOf(*s); ++i)
        if ((*s)[i] >= 'a' && (*s)[i] <= 'z') (*s)[i] = static_cast<char>((*s)[i] - ('a' - 'A'));
}

void ZPR_String_TrimCharsLeft(ZPR_String* s, const char* set) {
    // A null value or an empty set changes nothing.
    if (*s == nullptr || set[0] == 0) return;
    const ZPR_Size length = LengthOf(*s);
    ZPR_Size skip = 0;
    while (skip < length && InSet((*s)[skip], set)) ++skip;
    if (skip == 0) return;
    // The +1 moves the NUL too; for "  ab" skip is 2 and 3 bytes move.
    std::memmove(*s, *s + skip, length - skip + 1);
    HeaderOf(*s)->length = length - skip;
}

void ZPR_String_TrimCharsRight(ZPR_String* s, const char* set) {
    if (*s == nullptr || set[0] == 0) return;
    ZPR_Size length = LengthOf(*s);
    while (length > 0 && InSet((*s)[length - 1], set)) (*s)[--length] = 0;
    HeaderOf(*s)->length = length;
}

void ZPR_String_TrimChars(ZPR_String* s, const char* set) {
    // Left first, then right; the right pass finds an all-trimmed string already empty.
    ZPR_String_TrimCharsLeft(s, set);
    ZPR_String_TrimCharsRight(s, set);
}

void ZPR_String_TrimCharLeft(ZPR_String* s, char c) {
    const char set[2] = {c, 0};
    ZPR_String_TrimCharsLeft(s, set);
}

void ZPR_String_TrimCharRight(ZPR_String* s, char c) {
    const char set[2] = {c, 0};
    ZPR_String_TrimCharsRight(s, set);
}

void ZPR_String_TrimChar(ZPR_String* s, char c) {
    const char set[2] = {c, 0};
    ZPR_String_TrimChars(s, set);
}

void ZPR_String_TrimWhitespaceLeft(ZPR_String* s) { ZPR_String_TrimCharsLeft(s, kWhitespace); }
void ZPR_String_TrimWhitespaceRight(ZPR_String* s) { ZPR_String_TrimCharsRight(s, kWhitespace); }
void ZPR_String_TrimWhitespace(ZPR_String* s) { ZPR_String_TrimChars(s, kWhitespace); }

int ZPR_String_Compare(const ZPR_String* s, const char* text, int ignore_case) {
    const char* a = TextOf(*s);
    for (std::size_t i = 0;; ++i) {
        // Bytes are compared as signed char, so bytes from 0x80 upward sort below ASCII, and the
        // result is the difference at the first mismatch.
        int x = static_cast<signed char>(a[i]);
        int y = static_cast<signed char>(text[i]);
        if (ignore_case) {
            x = FoldCase(static_cast<signed char>(x));
            y = FoldCase(static_cast<signed char>(y));
        }
        if (x != y) return x - y;
        // Both texts ended together with every byte equal.
        if (x == 0) return 0;
    }
}

int ZPR_String_Equals(const ZPR_String* s, const char* text, int ignore_case) {
    return ZPR_String_Compare(s, text, ignore_case) == 0 ? 1 : 0;
}

int ZPR_String_StartsWith(const ZPR_String* s, const char* prefix) {
    // An empty prefix matches any string, since strncmp compares zero bytes.
    return std::strncmp(TextOf(*s), prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

int ZPR_String_EndsWith(const ZPR_String* s, const char* suffix) {
    // Unlike StartsWith, an empty suffix gives 0.
    if (suffix == nullptr || suffix[0] == 0) return 0;
    const std::size_t n = std::strlen(suffix);
    const ZPR_Size length = LengthOf(*s);
    if (n > length) return 0;
    return std::memcmp(*s + length - n, suffix, n) == 0 ? 1 : 0;
}

ZPR_Int32 ZPR_String_FindWithOffset(const ZPR_String* s, const char* sub, ZPR_Size start) {
    const ZPR_Size length = LengthOf(*s);
    // An empty string or a start at or past the end gives -1, even for an empty sub.
    if (sub == nullptr || length == 0 || start >= length) return -1;
    // The view is bounded by the stored length rather than by the NUL.
    const std::string_view text(*s, length);
    const std::size_t found = text.find(sub, start);
    return found == std::string_view::npos ? -1 : static_cast<ZPR_Int32>(found);
}

ZPR_Int32 ZPR_String_Find(const ZPR_String* s, const char* sub) { return ZPR_String_FindWithOffset(s, sub, 0); }

ZPR_Int32 ZPR_String_FindCharFrom(const ZPR_String* s, char c, ZPR_Size start) {
    const ZPR_Size length = LengthOf(*s);
    if (c == 0 || length == 0 || start >= length) return -1;
    const void* found = std::memchr(*s + start, c, length - start);
    return found == nullptr ? -1 : static_cast<ZPR_Int32>(static_cast<const char*>(found) - *s);
}

ZPR_Int32 ZPR_String_FindChar(const ZPR_String* s, char c) { return ZPR_String_FindCharFrom(s, c, 0); }

ZPR_Int32 ZPR_String_ReverseFindCharFrom(const ZPR_String* s, char c, ZPR_Size skip) {
    const ZPR_Size length = LengthOf(*s);
    // skip counts characters ignored at the end, so a skip of at least the length finds nothing.
    if (c == 0 || skip >= length) return -1;  // also guards a skip beyond the text
    // Example: "a/b/c" with skip 2 starts at index 2 and returns 1.
    for (ZPR_Size i = length - skip; i > 0; --i)
        if ((*s)[i - 1] == c) return static_cast<ZPR_Int32>(i - 1);
    return -1;
}

ZPR_Int32 ZPR_String_ReverseFindChar(const ZPR_String* s, char c) { return ZPR_String_ReverseFindCharFrom(s, c, 0); }

ZPR_Int32 ZPR_String_ReverseFind(const ZPR_String* s, const char* sub) {
    const ZPR_Size length = LengthOf(*s);
    const std::size_t n = std::strlen(sub);
    if (n > length) return -1;
    // An empty sub matches at the end, so the length is returned.
    if (n == 0) return static_cast<ZPR_Int32>(length);
    const std::size_t found = std::string_view(*s, length).rfind(std::string_view(sub, n));
    return found == std::string_view::npos ? -1 : static_cast<ZPR_Int32>(found);
}

ZPR_Result ZPR_String_ToInteger(const ZPR_String* s, ZPR_Int32* out, int relaxed) {
    // A null value is parsed as empty text.
    return ZPR_ParseInteger(TextOf(*s), out, relaxed);
}

ZPR_Result ZPR_String_ToFloat(const ZPR_String* s, float* out, int relaxed) {
    return ZPR_ParseFloat(TextOf(*s), out, relaxed);
}
