/*
 * Keeps rotation points in a growable array and moves them to and from text files. Create attaches
 * storage, Append doubles it when full, and GetItem and SetItem check the index against the count
 * of items in use. CreateFromFile parses each non-empty line into a new array, and SaveToFile
 * opens the file and hands the stream to Write. OpenFile ties the file and its stream to scope, so
 * every early return closes them.
 */
#include "QelRotationPointArray.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ZprByteOrder.h"
#include "ZprFile.h"
#include "ZprStreamHelpers.h"
#include "ZprString.h"

namespace {

// Both the first growth step of Append and the starting capacity that CreateFromFile asks for.
constexpr ZPR_UInt32 kFirstCapacity = 16;
// Longest line handed to the line reader.
constexpr ZPR_Size kMaxLineLength = 1024;

// A file object with one of its streams, closed and destroyed on scope exit.
template <class Stream>
struct OpenFile {
    ZPR_File* file = nullptr;
    ZPR_Ref<Stream> stream;
    // The stream was taken from the file, so it is released before that file is closed and
    // destroyed.
    ~OpenFile() {
        stream.Reset();
        if (file != nullptr) {
            ZPR_File_Close(file);
            if (ZPR_Disposable* disposable = ZPR_GetInterface<ZPR_Disposable>(file)) ZPR_Disposable_Destroy(disposable);
        }
    }
};

}  // namespace

ZPR_Result QEL_RotationPointArray_Create(ZPR_UInt32 capacity, QEL_RotationPointArray** array) {
    if (array == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *array = nullptr;
    // Starts with no storage; capacity is set only once storage exists, so a failed allocation
    // never leaves a capacity that claims items.
    auto* created = new (std::nothrow) QEL_RotationPointArray{0, nullptr, 0};
    if (created == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (capacity != 0) {
        created->items = new (std::nothrow) ZPR_Int32[capacity];
        if (created->items == nullptr) {
            delete created;
            return ZPR_ERROR_OUT_OF_MEMORY;
        }
        created->capacity = capacity;
    }
    *array = created;
    return ZPR_SUCCESS;
}

void QEL_RotationPointArray_Destroy(QEL_RotationPointArray* array) {
    if (array == nullptr) return;
    delete[] array->items;
    delete array;
}

ZPR_Result QEL_RotationPointArray_Append(QEL_RotationPointArray* array, ZPR_Int32 value) {
    if (array->count == array->capacity) {
        // Doubling a capacity above 0x7FFFFFFF would overflow 32 bits; 0x7FFFFFFF itself doubles
        // to 0xFFFFFFFE, which still fits.
        if (array->capacity > 0x7FFFFFFFu) return ZPR_ERROR_OUT_OF_MEMORY;
        // From empty the capacity goes 0 → 16 → 32 → 64.
        const ZPR_UInt32 grown = array->capacity == 0 ? kFirstCapacity : array->capacity * 2;
        auto* items = new (std::nothrow) ZPR_Int32[grown];
        if (items == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
        // The old items are copied before their storage is freed; when allocation fails the array
        // is left untouched.
        if (array->count != 0) std::memcpy(items, array->items, sizeof(ZPR_Int32) * array->count);
        delete[] array->items;
        array->items = items;
        array->capacity = grown;
    }
    array->items[array->count++] = value;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_RotationPointArray_GetItem(const QEL_RotationPointArray* array, ZPR_UInt32 index, ZPR_Int32* value) {
    // The index is checked against count, not capacity, so slots that were allocated but never
    // appended cannot be reached.
    if (index >= array->count) return ZPR_ERROR_OUT_OF_RANGE;
    *value = array->items[index];
    return ZPR_SUCCESS;
}

ZPR_Result QEL_RotationPointArray_SetItem(QEL_RotationPointArray* array, ZPR_UInt32 index, ZPR_Int32 value) {
    if (index >= array->count) return ZPR_ERROR_OUT_OF_RANGE;
    array->items[index] = value;
    return ZPR_SUCCESS;
}

ZPR_UInt32 QEL_RotationPointArray_GetCount(const QEL_RotationPointArray* array) { return array->count; }

ZPR_Result QEL_RotationPointArray_CreateFromFile(const char* path, QEL_RotationPointArray** array) {
    if (array == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *array = nullptr;
    // Closes the file on every return, including the early returns of ZPR_CHECK.
    OpenFile<ZPR_InputStream> input;
    ZPR_CHECK(ZPR_File_Create(path, &input.file));
    ZPR_CHECK(ZPR_File_Open(input.file, ZPR_FILE_OPEN_MODE_READ));
    ZPR_CHECK(ZPR_File_GetInputStream(input.file, input.stream.out()));

    QEL_RotationPointArray* points = nullptr;
    ZPR_CHECK(QEL_RotationPointArray_Create(kFirstCapacity, &points));
    // One string is reused for every line and destructed once after the loop.
    ZPR_String line = nullptr;
    ZPR_Result result = ZPR_SUCCESS;
    for (;;) {
        result = ZPR_InputStream_ReadLineString(input.stream.get(), &line, kMaxLineLength);
        // Reaching the end of the file is the normal way out and counts as success.
        if (result == ZPR_ERROR_END_OF_STREAM) {
            result = ZPR_SUCCESS;
            break;
        }
        if (result != ZPR_SUCCESS) break;
        const ZPR_Size length = ZPR_String_GetLength(&line);
        if (length == 0) continue;
        // A NUL inside the line would hide the characters after it from the number parser.
        if (std::strlen(ZPR_String_GetText(&line)) != length) {
            result = ZPR_ERROR_INVALID_PARAMETERS;
            break;
        }
        ZPR_UInt32 value = 0;
        result = ZPR_ParseIntegerU(ZPR_String_GetText(&line), &value, 0);
        if (result != ZPR_SUCCESS) break;
        // The unsigned value is stored as signed, so 4294967295 is stored as -1.
        result = QEL_RotationPointArray_Append(points, static_cast<ZPR_Int32>(value));
        if (result != ZPR_SUCCESS) break;
    }
    ZPR_String_Destruct(&line);
    // On failure the partly filled array is freed.
    if (result != ZPR_SUCCESS) {
        QEL_RotationPointArray_Destroy(points);
        return result;
    }
    *array = points;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_RotationPointArray_SaveToFile(const QEL_RotationPointArray* array, const char* path) {
    OpenFile<ZPR_OutputStream> output;
    ZPR_CHECK(ZPR_File_Create(path, &output.file));
    // Truncating replaces any earlier content of the file.
    ZPR_CHECK(ZPR_File_Open(output.file,
                            ZPR_FILE_OPEN_MODE_WRITE | ZPR_FILE_OPEN_MODE_CREATE | ZPR_FILE_OPEN_MODE_TRUNCATE));
    ZPR_CHECK(ZPR_File_GetOutputStream(output.file, output.stream.out()));
    return QEL_RotationPointArray_Write(array, output.stream.get());
}

ZPR_Result QEL_RotationPointArray_Write(const QEL_RotationPointArray* array, ZPR_OutputStream* stream) {
    for (ZPR_UInt32 i = 0; i < array->count; ++i) {
        // Far longer than the largest "%d\n" text, which is at most 11 characters plus a line
        // feed.
        char text[128];
        std::snprintf(text, sizeof text, "%d\n", static_cast<int>(array->items[i]));
        // The first failed write stops the run; lines written before it stay in the stream.
        ZPR_CHECK(ZPR_OutputStream_WriteString(stream, text));
    }
    return ZPR_SUCCESS;
}
