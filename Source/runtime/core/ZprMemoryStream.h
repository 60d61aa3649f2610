#pragma once
// Reference-counted input and output stream over a data buffer, with separate read and write
// positions. Created with one reference; every face handed out carries its own.

#include "ZprDataBuffer.h"
#include "ZprObject.h"

class ZPR_MemoryStream final
    : public ZPR_RefCountedObject<ZPR_InputFace, ZPR_OutputFace, ZPR_RefCounted> {
public:
    explicit ZPR_MemoryStream(ZPR_DataBuffer* buffer) : buffer_(buffer) {}
    ~ZPR_MemoryStream() override;
    ZPR_MemoryStream(const ZPR_MemoryStream&) = delete;
    ZPR_MemoryStream& operator=(const ZPR_MemoryStream&) = delete;

    ZPR_DataBuffer* Buffer() const { return buffer_; }

    // Input face.
    ZPR_Result Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) override;
    ZPR_Result GetSize(ZPR_UInt64* size) override;
    ZPR_Result GetAvailable(ZPR_UInt64* available) override;
    // Output face.
    ZPR_Result Write(const void* buffer, ZPR_Size bytes_to_write, ZPR_Size* bytes_written) override;
    ZPR_Result Flush() override;

private:
    ZPR_Result InputSeek(ZPR_UInt64 position) override;
    ZPR_Result InputTell(ZPR_UInt64* position) override;
    ZPR_Result OutputSeek(ZPR_UInt64 position) override;
    ZPR_Result OutputTell(ZPR_UInt64* position) override;

    ZPR_DataBuffer* buffer_;
    ZPR_UInt64 read_position_ = 0;
    ZPR_UInt64 write_position_ = 0;
};

ZPR_Result ZPR_MemoryStream_Create(ZPR_Size reserved, ZPR_MemoryStream** out);
// Data not null: the stream reads (and may overwrite, within size) the caller's bytes in place.
// Data null: as Create with reserved = size.
ZPR_Result ZPR_MemoryStream_CreateFromBuffer(const ZPR_UInt8* data, ZPR_Size size, ZPR_MemoryStream** out);
// Gives up the creator's reference.
ZPR_Result ZPR_MemoryStream_Destroy(ZPR_MemoryStream* stream);
// The stream keeps owning the buffer; valid while the stream lives.
ZPR_Result ZPR_MemoryStream_GetBuffer(ZPR_MemoryStream* stream, ZPR_DataBuffer** out);
ZPR_Result ZPR_MemoryStream_GetInputStream(ZPR_MemoryStream* stream, ZPR_InputStream** out);
ZPR_Result ZPR_MemoryStream_GetOutputStream(ZPR_MemoryStream* stream, ZPR_OutputStream** out);
