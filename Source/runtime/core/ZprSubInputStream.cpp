/*
 * Presents a window of another input stream as a stream of its own, with positions counted from
 * the window's start. Creation clamps the window to a known source size, seeks the source to the
 * start and takes one reference on it, which the destructor releases. Read cuts each request to
 * what is left of the window, forwards it to the source, reports the delivered bytes to the
 * observer and advances position_. Seek maps window positions to source positions by adding
 * start_.
 */
#include "ZprSubInputStream.h"

#include <new>

ZPR_Result ZPR_StreamObserver_OnData(ZPR_StreamObserver* observer, const void* data, ZPR_Size size) {
    return observer->OnData(data, size);
}

ZPR_SubInputStream::~ZPR_SubInputStream() { ZPR_Release(source_); }

ZPR_Result ZPR_SubInputStream::Read(void* buffer, ZPR_Size bytes_to_read, ZPR_Size* bytes_read) {
    if (bytes_read != nullptr) *bytes_read = 0;
    // With size_ 0 there is no limit and the request goes to the source unchanged. Example: size_
    // 100, position_ 90, a request for 50 is cut to 10.
    if (size_ != 0) {
        if (position_ >= size_) return ZPR_ERROR_END_OF_STREAM;
        const ZPR_UInt64 remainder = size_ - position_;
        if (bytes_to_read > remainder) bytes_to_read = static_cast<ZPR_Size>(remainder);
    }
    ZPR_Size count = 0;
    ZPR_CHECK(source_->Read(buffer, bytes_to_read, &count));
    if (observer_ != nullptr) observer_->OnData(buffer, count);
    position_ += count;
    if (bytes_read != nullptr) *bytes_read = count;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SubInputStream::Seek(ZPR_UInt64 position) {
    // Seeking to the current position makes no source call, so a source that cannot seek still
    // accepts it.
    if (position == position_) return ZPR_SUCCESS;
    // The position is not checked against size_; after a Seek past the window, Read returns end of
    // stream.
    ZPR_CHECK(source_->Seek(start_ + position));
    position_ = position;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SubInputStream::Tell(ZPR_UInt64* position) {
    if (position != nullptr) *position = position_;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SubInputStream::GetSize(ZPR_UInt64* size) {
    if (size != nullptr) *size = size_;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SubInputStream::GetAvailable(ZPR_UInt64* available) {
    ZPR_UInt64 source_available = 0;
    if (source_->GetAvailable(&source_available) != ZPR_SUCCESS) source_available = 0;
    if (size_ != 0) {
        // After a Seek past the window nothing is left (never a wrapped remainder).
        const ZPR_UInt64 remainder = position_ < size_ ? size_ - position_ : 0;
        if (remainder < source_available) source_available = remainder;
    }
    if (available != nullptr) *available = source_available;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SubInputStream_Create(ZPR_InputStream* source, ZPR_UInt64 start, ZPR_UInt64 size,
                                     ZPR_StreamObserver* observer, ZPR_SubInputStream** out) {
    *out = nullptr;
    ZPR_UInt64 source_size = 0;
    // When the size is unknown (GetSize fails or gives 0), start and size are taken as given.
    if (source->GetSize(&source_size) == ZPR_SUCCESS && source_size != 0) {
        if (start >= source_size) return ZPR_ERROR_INVALID_PARAMETERS;
        // Example: source size 1000, start 200, size 0 or 900 gives a window of 800 bytes.
        if (size == 0 || size > source_size - start) size = source_size - start;
    }
    auto* stream = new (std::nothrow) ZPR_SubInputStream(start, size, observer);
    if (stream == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    // A source that cannot seek: the window begins wherever it stands.
    if (source->Seek(start) != ZPR_SUCCESS) stream->start_ = 0;
    // The reference is taken only after every failing return, so a failed creation holds none.
    ZPR_AddRef(source);
    stream->source_ = source;
    *out = stream;
    return ZPR_SUCCESS;
}

ZPR_Result ZPR_SubInputStream_Destroy(ZPR_SubInputStream* stream) {
    delete stream;
    return ZPR_SUCCESS;
}
