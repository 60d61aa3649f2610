#pragma once
// Scope holders for the records the logging code builds and ends on every path.

#include <memory>

#include "ZprDataBuffer.h"
#include "ZprString.h"

// A ZPR_String ended with its scope.
class ZPR_ScopedString {
public:
    ZPR_ScopedString() = default;
    ~ZPR_ScopedString() { ZPR_String_Destruct(&value_); }
    ZPR_ScopedString(const ZPR_ScopedString&) = delete;
    ZPR_ScopedString& operator=(const ZPR_ScopedString&) = delete;

    ZPR_String* get() { return &value_; }
    const char* text() const { return ZPR_String_GetText(&value_); }
    ZPR_Size length() const { return ZPR_String_GetLength(&value_); }

private:
    ZPR_String value_ = nullptr;
};

struct ZPR_DataBufferDeleter {
    void operator()(ZPR_DataBuffer* buffer) const { ZPR_DataBuffer_Destroy(buffer); }
};
using ZPR_ScopedDataBuffer = std::unique_ptr<ZPR_DataBuffer, ZPR_DataBufferDeleter>;
