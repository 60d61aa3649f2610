/*
 * Tests the string value type, which points at its text and is null when empty, so it prints and
 * compares as a C string. Each new value allocates exactly its length, while assigning, appending
 * and inserting reuse the allocation when the text fits and otherwise grow it to the larger of the
 * needed length and twice the old allocation. Source text may come from the string's own block.
 * Trimming, case changes and replacing work in place, comparison uses signed bytes and folds only
 * ASCII letters, and searches return -1 when nothing is found.
 */
#include <gtest/gtest.h>

#include <string>

#include "ZprString.h"

namespace {

// Owns one string value for a test.
struct Str {
    // Both null and "" give a null value.
    explicit Str(const char* text = nullptr) : s(ZPR_String_Create(text)) {}
    ~Str() { ZPR_String_Destruct(&s); }
    std::string text() const { return ZPR_String_GetText(&s); }
    ZPR_Size length() const { return ZPR_String_GetLength(&s); }
    ZPR_Size allocated() const { return ZPR_String_GetAllocated(&s); }
    ZPR_String s;
};

TEST(String, EmptyValuesAreNull) {
    Str a(nullptr), b("");
    EXPECT_EQ(a.s, nullptr);
    EXPECT_EQ(b.s, nullptr);
    ZPR_String clone = ZPR_String_Clone(&a.s);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(a.text(), "");
    // A null value finds nothing, not even "" (see Searching, where "abc" finds "" at 0).
    EXPECT_EQ(ZPR_String_Find(&a.s, "x"), -1);
    EXPECT_EQ(ZPR_String_Compare(&a.s, "", 0), 0);
    EXPECT_EQ(ZPR_String_StartsWith(&a.s, ""), 1);
    ZPR_String_MakeUppercase(&a.s);
    ZPR_String_TrimWhitespace(&a.s);
    ZPR_String_Replace(&a.s, 'a', 'b');
    EXPECT_EQ(ZPR_String_SetLength(&a.s, 0), ZPR_SUCCESS);
    // A null value has no allocation, so only length 0 can be set and the value stays null.
    EXPECT_EQ(ZPR_String_SetLength(&a.s, 1), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(a.s, nullptr);
}

TEST(String, NewValuesAllocateTheirLength) {
    Str a("Hello, World");
    EXPECT_EQ(a.length(), 12u);
    EXPECT_EQ(a.allocated(), 12u);
    struct Case {
        const char* text;
        ZPR_Size offset, count;
        const char* expected;
    };
    // Offset 4 with count 10 is cut to "ef", an offset equal to the length gives "", and a null
    // text gives "".
    const Case cases[] = {{"abcdef", 2, 3, "cde"}, {"abcdef", 4, 10, "ef"}, {"abcdef", 6, 1, ""},
                          {"abcdef", 0, 0, ""},    {nullptr, 0, 3, ""},     {"abc", 0, 3, "abc"}};
    for (const Case& c : cases) {
        ZPR_String sub = ZPR_String_CreateFromSubString(c.text, c.offset, c.count);
        EXPECT_STREQ(ZPR_String_GetText(&sub), c.expected);
        EXPECT_EQ(ZPR_String_GetAllocated(&sub), ZPR_String_GetLength(&sub));
        ZPR_String_Destruct(&sub);
    }
    ZPR_String lower = ZPR_String_ToLowercase(&a.s), upper = ZPR_String_ToUppercase(&a.s);
    // Add always returns a new value: adding "" still gives a copy at another address, and "!!"
    // gives an allocation of exactly 14.
    ZPR_String sub = ZPR_String_SubString(&a.s, 7, 5), added = ZPR_String_Add(&a.s, "!!"), same = ZPR_String_Add(&a.s, "");
    EXPECT_STREQ(lower, "hello, world");
    EXPECT_STREQ(upper, "HELLO, WORLD");
    EXPECT_STREQ(sub, "World");
    EXPECT_STREQ(added, "Hello, World!!");
    EXPECT_EQ(ZPR_String_GetAllocated(&added), 14u);
    EXPECT_STREQ(same, "Hello, World");
    EXPECT_NE(same, a.s);
    for (ZPR_String* s : {&lower, &upper, &sub, &added, &same}) ZPR_String_Destruct(s);
    EXPECT_EQ(a.text(), "Hello, World");
}

TEST(String, AssignReusesOrGrows) {
    Str s("abcdefgh");  // allocation 8
    ASSERT_EQ(ZPR_String_Assign(&s.s, "xyz"), ZPR_SUCCESS);
    EXPECT_EQ(s.text(), "xyz");
    EXPECT_EQ(s.allocated(), 8u);
    ASSERT_EQ(ZPR_String_AssignN(&s.s, "0123456789", 10), ZPR_SUCCESS);
    // The new length 10 exceeds 8, so the allocation becomes max(10, 16) = 16; the next assign of
    // 34 gives max(34, 32) = 34.
    EXPECT_EQ(s.allocated(), 16u);  // max(n, 2 x old allocation)
    EXPECT_EQ(s.text(), "0123456789");
    ASSERT_EQ(ZPR_String_AssignN(&s.s, "0123456789012345678901234567890123", 34), ZPR_SUCCESS);
    EXPECT_EQ(s.allocated(), 34u);
    // Assigning "" or null frees the value back to null.
    ASSERT_EQ(ZPR_String_Assign(&s.s, ""), ZPR_SUCCESS);
    EXPECT_EQ(s.s, nullptr);
    ASSERT_EQ(ZPR_String_Assign(&s.s, "q"), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_String_Assign(&s.s, nullptr), ZPR_SUCCESS);
    EXPECT_EQ(s.s, nullptr);

    Str source("copy me"), target("old");
    ASSERT_EQ(ZPR_String_Copy(&target.s, &source.s), ZPR_SUCCESS);
    EXPECT_EQ(target.text(), "copy me");
    // Copying a value onto itself leaves the text intact; copying from a null pointer clears the
    // target to null.
    ASSERT_EQ(ZPR_String_Copy(&target.s, &target.s), ZPR_SUCCESS);  // self-copy
    EXPECT_EQ(target.text(), "copy me");
    ASSERT_EQ(ZPR_String_Copy(&target.s, nullptr), ZPR_SUCCESS);
    EXPECT_EQ(target.s, nullptr);
}

TEST(String, AssignAndAppendFromTheStringsOwnBlock) {
    Str s("abcdef");
    // The source points inside the block being overwritten; the shorter result is written in
    // place.
    ASSERT_EQ(ZPR_String_Assign(&s.s, s.s + 2), ZPR_SUCCESS);  // in place
    EXPECT_EQ(s.text(), "cdef");
    ASSERT_EQ(ZPR_String_Append(&s.s, s.s), ZPR_SUCCESS);  // grows: the block is replaced
    EXPECT_EQ(s.text(), "cdefcdef");
    ASSERT_EQ(ZPR_String_AppendChars(&s.s, s.s + 1, 2), ZPR_SUCCESS);  // fits in place
    EXPECT_EQ(s.text(), "cdefcdefde");
    Str t("xy");
    ASSERT_EQ(ZPR_String_AssignN(&t.s, "long enough text", 16), ZPR_SUCCESS);
    // The 11 source characters start 5 bytes into the block being overwritten and are moved within
    // it.
    ASSERT_EQ(ZPR_String_AssignN(&t.s, t.s + 5, 11), ZPR_SUCCESS);
    EXPECT_EQ(t.text(), "enough text");
}

TEST(String, AppendGrowthAndReserve) {
    Str s("abcdefgh");
    ASSERT_EQ(ZPR_String_SetLength(&s.s, 6), ZPR_SUCCESS);  // allocation 8, 6 characters
    // Length 6 plus 5 is 11, over the allocation of 8, so it grows to max(11, 16) = 16.
    ASSERT_EQ(ZPR_String_AppendChars(&s.s, "12345", 5), ZPR_SUCCESS);
    EXPECT_EQ(s.allocated(), 16u);
    EXPECT_EQ(s.text(), "abcdef12345");
    Str e;
    ASSERT_EQ(ZPR_String_AppendChars(&e.s, "12345", 5), ZPR_SUCCESS);
    EXPECT_EQ(e.allocated(), 5u);
    // Six characters exceed the allocation of 5, so it becomes max(6, 10) = 10.
    ASSERT_EQ(ZPR_String_AppendChar(&e.s, '6'), ZPR_SUCCESS);
    EXPECT_EQ(e.allocated(), 10u);
    ASSERT_EQ(ZPR_String_Append(&e.s, nullptr), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_String_AppendChars(&e.s, "x", 0), ZPR_SUCCESS);
    EXPECT_EQ(e.text(), "123456");

    Str r;
    // Reserving on a null value gives a non-null value with length 0.
    ASSERT_EQ(ZPR_String_Reserve(&r.s, 20), ZPR_SUCCESS);
    ASSERT_NE(r.s, nullptr);
    EXPECT_EQ(r.length(), 0u);
    EXPECT_EQ(r.text(), "");
    ASSERT_EQ(ZPR_String_Assign(&r.s, "kept"), ZPR_SUCCESS);
    ASSERT_EQ(ZPR_String_Reserve(&r.s, 50), ZPR_SUCCESS);
    // Reserve sets the allocation to exactly 50 and keeps the text.
    EXPECT_EQ(r.allocated(), 50u);
    EXPECT_EQ(r.text(), "kept");

    // Setting length 0 on a value with an allocation keeps that allocation; a length of 51 exceeds
    // it and is rejected.
    ASSERT_EQ(ZPR_String_SetLength(&r.s, 0), ZPR_SUCCESS);
    EXPECT_EQ(r.allocated(), 50u);
    EXPECT_EQ(r.text(), "");
    EXPECT_EQ(ZPR_String_SetLength(&r.s, 51), ZPR_ERROR_INVALID_PARAMETERS);
}

TEST(String, Insert) {
    Str s("held");
    // "he" + "llo wor" + "ld" is 11 characters; twice the old allocation of 4 is only 8, so the
    // allocation becomes 11.
    ASSERT_EQ(ZPR_String_Insert(&s.s, "llo wor", 2), ZPR_SUCCESS);
    EXPECT_EQ(s.text(), "hello world");
    EXPECT_EQ(s.allocated(), 11u);
    ASSERT_EQ(ZPR_String_Insert(&s.s, "!", s.length()), ZPR_SUCCESS);  // at the length: appends
    ASSERT_EQ(ZPR_String_Insert(&s.s, ">", 0), ZPR_SUCCESS);
    EXPECT_EQ(s.text(), ">hello world!");
    // The length is now 13, so position 14 is out of range.
    EXPECT_EQ(ZPR_String_Insert(&s.s, "x", 14), ZPR_ERROR_INVALID_PARAMETERS);
    // Inserting null or "" succeeds without checking the position, even at 99.
    EXPECT_EQ(ZPR_String_Insert(&s.s, nullptr, 99), ZPR_SUCCESS);
    EXPECT_EQ(ZPR_String_Insert(&s.s, "", 3), ZPR_SUCCESS);
    Str e;
    ASSERT_EQ(ZPR_String_Insert(&e.s, "new", 0), ZPR_SUCCESS);
    EXPECT_EQ(e.text(), "new");
}

TEST(String, CaseReplaceAndTrim) {
    Str s("Mixed-Case_9 \xC3\xA9");
    ZPR_String_MakeUppercase(&s.s);
    EXPECT_EQ(s.text(), "MIXED-CASE_9 \xC3\xA9");  // bytes outside ASCII letters untouched
    ZPR_String_MakeLowercase(&s.s);
    EXPECT_EQ(s.text(), "mixed-case_9 \xC3\xA9");
    ZPR_String_Replace(&s.s, '-', ':');
    // A replacement character of 0 is ignored, so the 'x' stays.
    ZPR_String_Replace(&s.s, 'x', 0);  // NUL is never written
    EXPECT_EQ(s.text(), "mixed:case_9 \xC3\xA9");

    struct Case {
        const char* text;
        void (*op)(ZPR_String*);
        const char* expected;
    };
    const Case cases[] = {
        {"\r\n\t ", ZPR_String_TrimWhitespace, ""},
        {" \tab c\n", ZPR_String_TrimWhitespace, "ab c"},
        {" \tab c\n", ZPR_String_TrimWhitespaceLeft, "ab c\n"},
        {" \tab c\n", ZPR_String_TrimWhitespaceRight, " \tab c"},
        {"xxaxx", [](ZPR_String* p) { ZPR_String_TrimChar(p, 'x'); }, "a"},
        {"xxaxx", [](ZPR_String* p) { ZPR_String_TrimCharLeft(p, 'x'); }, "axx"},
        {"xxaxx", [](ZPR_String* p) { ZPR_String_TrimCharRight(p, 'x'); }, "xxa"},
        {"--ab--", [](ZPR_String* p) { ZPR_String_TrimCharsLeft(p, ""); }, "--ab--"},
        {"-+ab+-", [](ZPR_String* p) { ZPR_String_TrimChars(p, "+-"); }, "ab"},
    };
    for (const Case& c : cases) {
        Str t(c.text);
        const ZPR_Size allocated = t.allocated();
        c.op(&t.s);
        EXPECT_EQ(t.text(), c.expected) << c.text;
        EXPECT_EQ(t.length(), std::string(c.expected).size());
        // Each trim shortens the length but keeps the allocation.
        EXPECT_EQ(t.allocated(), allocated);  // trimming never reallocates
    }
}

TEST(String, CompareOnSignedCharsFoldingLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        int ignore_case;
        int expected;
    };
    // The result is the difference of the first differing bytes as signed chars; a shorter string
    // contributes its terminator, so "ab" against "abc" gives 0 minus 'c'.
    const Case cases[] = {
        {"abc", "ABD", 1, 'C' - 'D'},
        {"abc", "abd", 0, -1},
        {"ab", "abc", 0, -'c'},
        {"abc", "ab", 0, 'c'},
        {"cid:marlin#Pabc@0000002a", "CID:MARLIN#PABC@0000002A", 1, 0},
        {"cid:marlin#Pabc@0000002a", "CID:MARLIN#PABC@0000002A", 0, 'c' - 'C'},
        {"\x80", "a", 0, -128 - 'a'},  // bytes above 0x7F are negative
        {"[", "{", 1, '[' - '{'},      // only a..z fold
        {"", "", 0, 0},
    };
    for (const Case& c : cases) {
        Str s(c.a);
        EXPECT_EQ(ZPR_String_Compare(&s.s, c.b, c.ignore_case), c.expected) << c.a << " vs " << c.b;
        // Equals returns 1 exactly when Compare returns 0.
        EXPECT_EQ(ZPR_String_Equals(&s.s, c.b, c.ignore_case), c.expected == 0 ? 1 : 0);
    }
}

TEST(String, Searching) {
    Str abcb("abcb"), abc("abc"), abca("abca"), cid("a::b::c"), empty;
    // Searching "abcb" for "b" from offset 2 finds 3; from offset 4, the length, nothing is found.
    EXPECT_EQ(ZPR_String_FindWithOffset(&abcb.s, "b", 2), 3);
    EXPECT_EQ(ZPR_String_FindWithOffset(&abcb.s, "b", 4), -1);
    EXPECT_EQ(ZPR_String_FindWithOffset(&abcb.s, "", 2), 2);
    EXPECT_EQ(ZPR_String_FindWithOffset(&abcb.s, nullptr, 0), -1);
    EXPECT_EQ(ZPR_String_Find(&abc.s, ""), 0);
    EXPECT_EQ(ZPR_String_Find(&abc.s, "bc"), 1);
    EXPECT_EQ(ZPR_String_Find(&abc.s, "B"), -1);  // exact bytes
    // On a null value even "" is not found, unlike on "abc" where it is found at 0.
    EXPECT_EQ(ZPR_String_Find(&empty.s, ""), -1);
    EXPECT_EQ(ZPR_String_Find(&cid.s, "::"), 1);
    // The empty pattern is found at the length, 3.
    EXPECT_EQ(ZPR_String_ReverseFind(&abc.s, ""), 3);
    EXPECT_EQ(ZPR_String_ReverseFind(&cid.s, "::"), 4);
    EXPECT_EQ(ZPR_String_ReverseFind(&abc.s, "abcd"), -1);
    EXPECT_EQ(ZPR_String_ReverseFind(&abc.s, "a"), 0);

    EXPECT_EQ(ZPR_String_FindChar(&abcb.s, 'b'), 1);
    EXPECT_EQ(ZPR_String_FindCharFrom(&abcb.s, 'b', 2), 3);
    EXPECT_EQ(ZPR_String_FindCharFrom(&abcb.s, 'b', 4), -1);
    EXPECT_EQ(ZPR_String_FindChar(&abcb.s, 0), -1);
    EXPECT_EQ(ZPR_String_FindChar(&empty.s, 'a'), -1);
    EXPECT_EQ(ZPR_String_ReverseFindChar(&abca.s, 'a'), 3);
    // The offset counts characters skipped from the end: skipping 1 of "abca" leaves "abc", whose
    // last 'a' is at 0, and skipping 4 or more leaves nothing.
    EXPECT_EQ(ZPR_String_ReverseFindCharFrom(&abca.s, 'a', 1), 0);
    EXPECT_EQ(ZPR_String_ReverseFindCharFrom(&abca.s, 'a', 4), -1);
    EXPECT_EQ(ZPR_String_ReverseFindCharFrom(&abca.s, 'a', 100), -1);  // skip past the text
    EXPECT_EQ(ZPR_String_ReverseFindChar(&empty.s, 'a'), -1);

    EXPECT_EQ(ZPR_String_StartsWith(&abc.s, ""), 1);
    EXPECT_EQ(ZPR_String_StartsWith(&abc.s, "ab"), 1);
    EXPECT_EQ(ZPR_String_StartsWith(&abc.s, "abcd"), 0);
    // EndsWith rejects "" and null, while StartsWith accepts "".
    EXPECT_EQ(ZPR_String_EndsWith(&abc.s, ""), 0);
    EXPECT_EQ(ZPR_String_EndsWith(&abc.s, nullptr), 0);
    EXPECT_EQ(ZPR_String_EndsWith(&abc.s, "bc"), 1);
    EXPECT_EQ(ZPR_String_EndsWith(&abc.s, "abc"), 1);
    EXPECT_EQ(ZPR_String_EndsWith(&abc.s, "zabc"), 0);
}

TEST(String, NumberConversions) {
    Str n(" 42abc"), f("2.5"), bad("x");
    ZPR_Int32 i = 7;
    // With the third argument 1, " 42abc" converts to 42; with 0 the same text is rejected and the
    // output is set to 0.
    EXPECT_EQ(ZPR_String_ToInteger(&n.s, &i, 1), ZPR_SUCCESS);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(ZPR_String_ToInteger(&n.s, &i, 0), ZPR_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(i, 0);
    float v = 0;
    EXPECT_EQ(ZPR_String_ToFloat(&f.s, &v, 0), ZPR_SUCCESS);
    EXPECT_EQ(v, 2.5f);
    EXPECT_EQ(ZPR_String_ToFloat(&bad.s, &v, 1), ZPR_ERROR_INVALID_PARAMETERS);
}

}  // namespace
