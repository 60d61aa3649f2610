#pragma once
// File object: named files and, under the names "@STDIN", "@STDOUT" and "@STDERR", the standard
// streams. Created closed; ended through its ZPR_Disposable face (Destroy also closes).

#include "ZprDataBuffer.h"
#include "ZprObject.h"

inline constexpr ZPR_UInt32 ZPR_FILE_OPEN_MODE_READ = 0x01;
inline constexpr ZPR_UInt32 ZPR_FILE_OPEN_MODE_WRITE = 0x02;
inline constexpr ZPR_UInt32 ZPR_FILE_OPEN_MODE_CREATE = 0x04;
inline constexpr ZPR_UInt32 ZPR_FILE_OPEN_MODE_TRUNCATE = 0x08;
inline constexpr ZPR_UInt32 ZPR_FILE_OPEN_MODE_APPEND = 0x10;

class ZPR_File : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = ZPR_INTERFACE_ID_FILE;
    virtual ZPR_Result Open(ZPR_UInt32 mode) = 0;
    virtual ZPR_Result Close() = 0;
    virtual ZPR_Result GetSize(ZPR_UInt64* size) = 0;
    virtual ZPR_Result GetInputStream(ZPR_InputStream** stream) = 0;
    virtual ZPR_Result GetOutputStream(ZPR_OutputStream** stream) = 0;

protected:
    ~ZPR_File() = default;
};

ZPR_Result ZPR_File_Create(const char* name, ZPR_File** out);
// True for the names that stand for the standard streams rather than for files.
bool ZPR_File_IsStandardName(const char* name);
ZPR_Result ZPR_File_Open(ZPR_File* file, ZPR_UInt32 mode);
ZPR_Result ZPR_File_Close(ZPR_File* file);
ZPR_Result ZPR_File_GetSize(ZPR_File* file, ZPR_UInt64* size);
ZPR_Result ZPR_File_GetInputStream(ZPR_File* file, ZPR_InputStream** stream);
ZPR_Result ZPR_File_GetOutputStream(ZPR_File* file, ZPR_OutputStream** stream);

// Reads an open file whole into *buffer (created when null; the caller destroys it, also on failure).
ZPR_Result ZPR_File_Load(ZPR_File* file, ZPR_DataBuffer** buffer);
// Writes the buffer's data to an open file.
ZPR_Result ZPR_File_Save(ZPR_File* file, const ZPR_DataBuffer* buffer);
// Create, open (READ, or WRITE + CREATE + TRUNCATE), load or save, close, destroy.
ZPR_Result ZPR_LoadFile(const char* name, ZPR_DataBuffer** buffer);
ZPR_Result ZPR_SaveFile(const char* name, const ZPR_DataBuffer* buffer);
