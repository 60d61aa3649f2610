#pragma once
// Growable array of 32-bit rotation points (packet indices at which segments begin), with the
// text files they are read from and written to: one decimal number per line.

#include "ZprObject.h"
#include "ZprResults.h"

struct QEL_RotationPointArray {
    ZPR_UInt32 capacity;  // items the storage can hold
    ZPR_Int32* items;     // owned storage
    ZPR_UInt32 count;     // items in use
};

// -10000 when memory runs out; a capacity of 0 attaches no storage.
ZPR_Result QEL_RotationPointArray_Create(ZPR_UInt32 capacity, QEL_RotationPointArray** array);
void QEL_RotationPointArray_Destroy(QEL_RotationPointArray* array);
// Grows to 16 items from empty, else to twice the capacity; -10000 leaves the array as it was.
ZPR_Result QEL_RotationPointArray_Append(QEL_RotationPointArray* array, ZPR_Int32 value);
// -10006 when index >= count (the out value is left untouched).
ZPR_Result QEL_RotationPointArray_GetItem(const QEL_RotationPointArray* array, ZPR_UInt32 index, ZPR_Int32* value);
ZPR_Result QEL_RotationPointArray_SetItem(QEL_RotationPointArray* array, ZPR_UInt32 index, ZPR_Int32 value);
ZPR_UInt32 QEL_RotationPointArray_GetCount(const QEL_RotationPointArray* array);

// Reads a rotation-point file: carriage returns are dropped, empty lines skipped, every other line
// must be an unsigned 32-bit decimal number (-10003 / -10013), of fewer than 1024 characters
// (-10011). On failure nothing is handed out.
ZPR_Result QEL_RotationPointArray_CreateFromFile(const char* path, QEL_RotationPointArray** array);
// Writes each item as a signed decimal followed by a line feed (the file is created or truncated).
ZPR_Result QEL_RotationPointArray_SaveToFile(const QEL_RotationPointArray* array, const char* path);
// Writes the items as SaveToFile does, to a stream.
ZPR_Result QEL_RotationPointArray_Write(const QEL_RotationPointArray* array, ZPR_OutputStream* stream);
