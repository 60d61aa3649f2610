#pragma once
// Input stream over a window of another input stream; positions count from the window's start.

#include "ZprObject.h"

// Told about every block that a successful Read delivers; the result is not used.
class ZPR_StreamObserver : public ZPR_Interface {
public:
    ZPR_Interface* GetInterface(const ZPR_InterfaceId* id) override {
        return id != nullptr && *id == ZPR_INTERFACE_ID_BASE ? this : nullptr;
    }
    virtual ZPR_Result OnData(const void* data, ZPR_Size size) = 0;

protected:
    ~ZPR_StreamObserver() = default;
};

ZPR_Result ZPR_StreamObserver_OnData(ZPR_StreamObserver* observer, const void* data, ZPR_Size size);

class ZPR_SubInputStream final : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted> {
public:
    ZPR_SubInputStream(ZPR_UInt64 start, ZPR_UInt64 size, ZPR_StreamObserver* observer)
        : observer_(observer), size_(size), start_(start) {}
    ~ZPR_SubInputStream() override;
    ZPR_SubInputStream(const ZPR_SubInputStream&) = delete;
    ZPR_SubInputStream& operator=(const ZPR_SubInputStream&) = delete;

    ZPR_Result Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) override;
    ZPR_Result Seek(ZPR_UInt64 position) override;
    ZPR_Result Tell(ZPR_UInt64* position) override;
    ZPR_Result GetSize(ZPR_UInt64* size) override;
    ZPR_Result GetAvailable(ZPR_UInt64* available) override;

private:
    friend ZPR_Result ZPR_SubInputStream_Create(ZPR_InputStream*, ZPR_UInt64, ZPR_UInt64, ZPR_StreamObserver*,
                                                ZPR_SubInputStream**);
    ZPR_InputStream* source_ = nullptr;  // one reference, taken once creation succeeds
    ZPR_StreamObserver* observer_;
    ZPR_UInt64 size_;  // 0: no limit
    ZPR_UInt64 start_;
    ZPR_UInt64 position_ = 0;
};

// Size 0, or one beyond the source's end, runs to the source's end; a start at or beyond a known
// source size gives -10003. A source that cannot seek makes the window begin where it stands.
ZPR_Result ZPR_SubInputStream_Create(ZPR_InputStream* source, ZPR_UInt64 start, ZPR_UInt64 size,
                                     ZPR_StreamObserver* observer, ZPR_SubInputStream** out);
// Ends the stream whatever its count (releases the source reference and frees it).
ZPR_Result ZPR_SubInputStream_Destroy(ZPR_SubInputStream* stream);
