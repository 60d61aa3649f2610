#pragma once
// Owned text value: a pointer to the characters of a heap block whose header (length, allocated)
// sits just before them. A null value is the empty text.

#include "ZprResults.h"

using ZPR_String = char*;

// Values returned by these are the caller's, ended with ZPR_String_Destruct. They give the empty
// value when memory runs out.
ZPR_String ZPR_String_Create(const char* text);
ZPR_String ZPR_String_CreateFromSubString(const char* text, ZPR_Size offset, ZPR_Size count);
ZPR_String ZPR_String_Clone(const ZPR_String* s);
ZPR_String ZPR_String_SubString(const ZPR_String* s, ZPR_Size offset, ZPR_Size count);
ZPR_String ZPR_String_ToLowercase(const ZPR_String* s);
ZPR_String ZPR_String_ToUppercase(const ZPR_String* s);
ZPR_String ZPR_String_Add(const ZPR_String* s, const char* text);

// Accessors: the text ("" for the empty value), its length and the room allocated for characters.
const char* ZPR_String_GetText(const ZPR_String* s);
ZPR_Size ZPR_String_GetLength(const ZPR_String* s);
ZPR_Size ZPR_String_GetAllocated(const ZPR_String* s);

// In place. Failed allocations give -10000 and leave the string as it was.
void ZPR_String_Destruct(ZPR_String* s);
ZPR_Result ZPR_String_AssignN(ZPR_String* s, const char* data, ZPR_Size n);
ZPR_Result ZPR_String_Assign(ZPR_String* s, const char* text);
ZPR_Result ZPR_String_Copy(ZPR_String* s, const ZPR_String* source);
ZPR_Result ZPR_String_Reserve(ZPR_String* s, ZPR_Size n);
ZPR_Result ZPR_String_SetLength(ZPR_String* s, ZPR_Size n);
ZPR_Result ZPR_String_AppendChars(ZPR_String* s, const char* data, ZPR_Size n);
ZPR_Result ZPR_String_Append(ZPR_String* s, const char* text);
ZPR_Result ZPR_String_AppendChar(ZPR_String* s, char c);
ZPR_Result ZPR_String_Insert(ZPR_String* s, const char* text, ZPR_Size position);
void ZPR_String_Replace(ZPR_String* s, char from, char to);
void ZPR_String_MakeLowercase(ZPR_String* s);
void ZPR_String_MakeUppercase(ZPR_String* s);
void ZPR_String_TrimCharsLeft(ZPR_String* s, const char* set);
void ZPR_String_TrimCharsRight(ZPR_String* s, const char* set);
void ZPR_String_TrimChars(ZPR_String* s, const char* set);
void ZPR_String_TrimCharLeft(ZPR_String* s, char c);
void ZPR_String_TrimCharRight(ZPR_String* s, char c);
void ZPR_String_TrimChar(ZPR_String* s, char c);
void ZPR_String_TrimWhitespaceLeft(ZPR_String* s);
void ZPR_String_TrimWhitespaceRight(ZPR_String* s);
void ZPR_String_TrimWhitespace(ZPR_String* s);

// Queries; the empty value reads as "".
int ZPR_String_Compare(const ZPR_String* s, const char* text, int ignore_case);
int ZPR_String_Equals(const ZPR_String* s, const char* text, int ignore_case);
int ZPR_String_StartsWith(const ZPR_String* s, const char* prefix);
int ZPR_String_EndsWith(const ZPR_String* s, const char* suffix);
ZPR_Int32 ZPR_String_FindWithOffset(const ZPR_String* s, const char* sub, ZPR_Size start);
ZPR_Int32 ZPR_String_Find(const ZPR_String* s, const char* sub);
ZPR_Int32 ZPR_String_FindCharFrom(const ZPR_String* s, char c, ZPR_Size start);
ZPR_Int32 ZPR_String_FindChar(const ZPR_String* s, char c);
ZPR_Int32 ZPR_String_ReverseFindCharFrom(const ZPR_String* s, char c, ZPR_Size skip);
ZPR_Int32 ZPR_String_ReverseFindChar(const ZPR_String* s, char c);
ZPR_Int32 ZPR_String_ReverseFind(const ZPR_String* s, const char* sub);
ZPR_Result ZPR_String_ToInteger(const ZPR_String* s, ZPR_Int32* out, int relaxed);
ZPR_Result ZPR_String_ToFloat(const ZPR_String* s, float* out, int relaxed);

// A ZPR_String that frees itself when it goes out of scope.
struct ZPR_OwnedString {
    ZPR_String value = nullptr;
    ZPR_OwnedString() = default;
    ZPR_OwnedString(const ZPR_OwnedString&) = delete;
    ZPR_OwnedString& operator=(const ZPR_OwnedString&) = delete;
    ~ZPR_OwnedString() { ZPR_String_Destruct(&value); }
};
