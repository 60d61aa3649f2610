#pragma once
// Shared, reference-counted holder of an open platform file, and the unbuffered file streams over
// it. All streams of one open file share the holder's position.

#include "ZprObject.h"
#include "ZprPlatformFile.h"

struct ZPR_FileHandle {
    ZPR_Int32 reference_count;
    ZPR_PlatformFile handle;
    ZPR_UInt64 size;  // cached; refreshed by GetSize, GetAvailable and seeks past it, not by writes
    ZPR_UInt64 position;
    ZPR_Int32 append;
};

// Count 1, size read from the platform (0 when that fails), position 0; -10000 out of memory.
ZPR_Result ZPR_FileHandle_Create(ZPR_FileHandle** out, ZPR_PlatformFile handle, ZPR_Int32 append);
void ZPR_FileHandle_AddRef(ZPR_FileHandle* holder);
// Null is ignored; the last release destroys the holder.
void ZPR_FileHandle_Release(ZPR_FileHandle* holder);
// Closes the platform file (never a standard one) and frees the holder.
void ZPR_FileHandle_Destroy(ZPR_FileHandle* holder);
// The cached size keeps its value when the platform cannot tell.
void ZPR_FileHandle_UpdateSize(ZPR_FileHandle* holder);

// A new file stream (count 1) holding one reference to the holder, handed out as either face.
ZPR_Result ZPR_FileStream_CreateInputStream(ZPR_FileHandle* holder, ZPR_InputStream** out);
ZPR_Result ZPR_FileStream_CreateOutputStream(ZPR_FileHandle* holder, ZPR_OutputStream** out);
