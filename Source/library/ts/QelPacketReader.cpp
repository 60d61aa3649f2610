#include "QelPacketReader.h"

#include <array>
#include <cstring>
#include <new>

namespace {

constexpr ZPR_Size kPacketSize = QEL_MPEG2_TS_PACKET_SIZE;
// Read-ahead block: one source Read serves about 700 packets (128 KiB), so a file is read in few
// system calls.
constexpr ZPR_Size kReadAheadSize = kPacketSize * 697;

}  // namespace

struct QEL_Mpeg2TsPacketReader {
    QEL_PidHandlerMap* map = nullptr;
    ZPR_InputStream* source = nullptr;
    QEL_Mpeg2TsPacket packet{};
    const ZPR_UInt8* packet_bytes = nullptr;  // of the packet being dispatched
    ZPR_UInt64 packet_count = 0;
    // Bytes taken from the source and not yet used: [begin, end) of buffer.
    ZPR_Size begin = 0;
    ZPR_Size end = 0;
    // The last fill ended with a source failure, so the bytes held are exactly the partial packet
    // the source left; otherwise they were read ahead and the source may take them back.
    bool source_failed = false;
    std::array<ZPR_UInt8, kReadAheadSize> buffer;
};

namespace {

ZPR_Size Held(const QEL_Mpeg2TsPacketReader* reader) { return reader->end - reader->begin; }

// Makes sure 188 bytes are held, reading as much as the buffer takes per call. A source failure
// is returned with the bytes already held kept.
ZPR_Result Fill(QEL_Mpeg2TsPacketReader* reader) {
    if (Held(reader) >= kPacketSize) return ZPR_SUCCESS;
    if (reader->source == nullptr) return ZPR_ERROR_INVALID_STATE;
    if (reader->begin > 0) {
        std::memmove(reader->buffer.data(), reader->buffer.data() + reader->begin, Held(reader));
        reader->end -= reader->begin;
        reader->begin = 0;
    }
    while (reader->end < kPacketSize) {
        const ZPR_Size room = kReadAheadSize - reader->end;
        ZPR_Size got = 0;
        ZPR_Result result = reader->source->Read(reader->buffer.data() + reader->end, room, &got);
        // A Read that succeeds without bytes would otherwise be asked again for ever.
        if (result == ZPR_SUCCESS && got == 0) result = ZPR_ERROR_END_OF_STREAM;
        if (result != ZPR_SUCCESS) {
            reader->source_failed = true;
            return result;
        }
        reader->end += got < room ? got : room;
    }
    reader->source_failed = false;
    return ZPR_SUCCESS;
}

// The packet does not start with 0x47: the first 0x47 among the next 187 bytes is taken as the
// packet start, else all 188 bytes are dropped.
ZPR_Result Resynchronise(QEL_Mpeg2TsPacketReader* reader) {
    const ZPR_UInt8* window = reader->buffer.data() + reader->begin;
    const void* sync = std::memchr(window + 1, QEL_MPEG2_TS_SYNC_BYTE, kPacketSize - 1);
    if (sync == nullptr) {
        reader->begin += kPacketSize;
        return QEL_ERROR_NO_SYNC_BYTE;
    }
    reader->begin += static_cast<ZPR_Size>(static_cast<const ZPR_UInt8*>(sync) - window);
    return Fill(reader);
}

// Hands bytes read ahead back to a source that is being let go, so that its position is where
// the last packet ended. A source that cannot seek keeps them; they are dropped either way.
void GiveBackReadAhead(QEL_Mpeg2TsPacketReader* reader) {
    if (reader->source == nullptr || reader->source_failed || Held(reader) == 0) return;
    ZPR_UInt64 position = 0;
    if (reader->source->Tell(&position) == ZPR_SUCCESS && position >= Held(reader)) {
        reader->source->Seek(position - Held(reader));
    }
    reader->begin = reader->end = 0;
}

}  // namespace

ZPR_Result QEL_Mpeg2TsPacketReader_CreatePidHandlerMap(QEL_PidHandlerMap** out) {
    return QEL_PidHandlerMap_Create(QEL_PidHandlerMap_FreeValue, out);
}

ZPR_Result QEL_Mpeg2TsPacketReader_Create(ZPR_InputStream* source, QEL_PidHandlerMap* map,
                                          QEL_Mpeg2TsPacketReader** out) {
    if (out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *out = nullptr;
    auto* reader = new (std::nothrow) QEL_Mpeg2TsPacketReader;
    if (reader == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (map == nullptr) {
        const ZPR_Result result = QEL_Mpeg2TsPacketReader_CreatePidHandlerMap(&map);
        if (result != ZPR_SUCCESS) {
            delete reader;
            return result;
        }
    }
    reader->map = map;
    if (source != nullptr) {
        ZPR_AddRef(source);
        reader->source = source;
    }
    *out = reader;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_Mpeg2TsPacketReader_SetInputStream(QEL_Mpeg2TsPacketReader* reader, ZPR_InputStream* source) {
    if (reader == nullptr || source == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_AddRef(source);
    if (reader->source != nullptr) {
        GiveBackReadAhead(reader);
        ZPR_Release(reader->source);
    }
    reader->source = source;
    return ZPR_SUCCESS;
}

QEL_PidHandlerMap* QEL_Mpeg2TsPacketReader_GetPidHandlerMap(QEL_Mpeg2TsPacketReader* reader) {
    return reader == nullptr ? nullptr : reader->map;
}

ZPR_Result QEL_Mpeg2TsPacketReader_ReadPacket(QEL_Mpeg2TsPacketReader* reader) {
    if (reader == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_CHECK(Fill(reader));
    if (reader->buffer[reader->begin] != QEL_MPEG2_TS_SYNC_BYTE) ZPR_CHECK(Resynchronise(reader));
    const ZPR_UInt8* bytes = reader->buffer.data() + reader->begin;
    reader->begin += kPacketSize;  // consumed whatever follows
    ZPR_CHECK(QEL_Mpeg2TsPacket_Parse(bytes, &reader->packet));
    ++reader->packet_count;
    reader->packet_bytes = bytes;
    const ZPR_Result result = QEL_PidHandlerMap_Dispatch(reader->map, &reader->packet);
    reader->packet_bytes = nullptr;
    QEL_Mpeg2TsPacket_FreeAdaptationField(&reader->packet);
    return result;
}

const ZPR_UInt8* QEL_Mpeg2TsPacketReader_PeekPacket(const QEL_Mpeg2TsPacketReader* reader) {
    if (Held(reader) < kPacketSize) return nullptr;
    const ZPR_UInt8* bytes = reader->buffer.data() + reader->begin;
    return bytes[0] == QEL_MPEG2_TS_SYNC_BYTE ? bytes : nullptr;
}

void QEL_Mpeg2TsPacketReader_SkipPeekedPacket(QEL_Mpeg2TsPacketReader* reader) {
    reader->begin += kPacketSize;
    ++reader->packet_count;
}

const ZPR_UInt8* QEL_Mpeg2TsPacketReader_GetPacketBytes(const QEL_Mpeg2TsPacketReader* reader) {
    return reader == nullptr ? nullptr : reader->packet_bytes;
}

ZPR_UInt64 QEL_Mpeg2TsPacketReader_GetPacketCount(const QEL_Mpeg2TsPacketReader* reader) {
    return reader == nullptr ? 0 : reader->packet_count;
}

void QEL_Mpeg2TsPacketReader_Destroy(QEL_Mpeg2TsPacketReader* reader) {
    if (reader == nullptr) return;
    if (reader->source != nullptr) {
        GiveBackReadAhead(reader);
        ZPR_Release(reader->source);
    }
    QEL_PidHandlerMap_Destroy(reader->map);
    delete reader;
}
