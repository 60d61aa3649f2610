#include "QelBufferCrypter.h"

#include <cstring>
#include <new>

#include "QelAes.h"
#include "QelDecryptingInputStream.h"
#include "QelEncryptingInputStream.h"
#include "QelStreamFilter.h"
#include "ZprMemoryStream.h"

namespace {

constexpr ZPR_Size kOutputSlack = 4096;
constexpr ZPR_Size kMinimumFreeRoom = 2048;
constexpr ZPR_Size kMaxBlockSize = 0x80000000u;

void FreeBlock(QEL_BbtsOutputBlock& block) {
    delete[] block.bytes;
    block.bytes = nullptr;
    block.size = 0;
}

// Grows the block to `size` bytes, keeping its first `used` bytes.
ZPR_Result GrowBlock(QEL_BbtsOutputBlock& block, ZPR_Size size, ZPR_Size used) {
    ZPR_UInt8* bytes = new (std::nothrow) ZPR_UInt8[size];
    if (bytes == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    if (used != 0) std::memcpy(bytes, block.bytes, used);
    delete[] block.bytes;
    block.bytes = bytes;
    block.size = size;
    return ZPR_SUCCESS;
}

// Reads the stream until it reports the end of this buffer's data, into the block: *used bytes.
ZPR_Result CollectInBlock(ZPR_InputStream* stream, ZPR_Size input_size, QEL_BbtsOutputBlock& block, ZPR_Size* used_out) {
    *used_out = 0;
    if (input_size > kMaxBlockSize - kOutputSlack) return ZPR_ERROR_OUT_OF_MEMORY;
    const ZPR_Size wanted = input_size + kOutputSlack;
    if (block.size < wanted) ZPR_CHECK(GrowBlock(block, wanted, 0));
    ZPR_Size used = 0;
    for (;;) {
        if (block.size - used < kMinimumFreeRoom) {
            if (block.size > kMaxBlockSize / 2) return ZPR_ERROR_OUT_OF_MEMORY;
            ZPR_CHECK(GrowBlock(block, block.size * 2, used));
        }
        ZPR_Size got = 0;
        const ZPR_Result result = stream->Read(block.bytes + used, block.size - used, &got);
        used += got;
        *used_out = used;
        if (result == ZPR_ERROR_END_OF_STREAM) return ZPR_SUCCESS;
        if (result != ZPR_SUCCESS) return result;
    }
}

// Collects as CollectInBlock and hands what came out to `out`. Any failure is returned and leaves
// `out` as it was.
ZPR_Result CollectOutput(ZPR_InputStream* stream, ZPR_Size input_size, QEL_BbtsOutputBlock& block,
                         ZPR_DataBuffer* out) {
    ZPR_Size used = 0;
    ZPR_CHECK(CollectInBlock(stream, input_size, block, &used));
    return ZPR_DataBuffer_SetData(out, block.bytes, used);
}

// The output of one call of a decrypter whose calls give out at most `limit` bytes each: what the
// stream gave beyond that waits in the backlog, ahead of what the next calls give. *given: the
// bytes set in `out`. Output collected before a failure waits in the backlog too.
ZPR_Result CollectLimitedOutput(QEL_BbtsBufferDecrypter* d, ZPR_Size input_size, ZPR_DataBuffer* out, ZPR_Size* given) {
    *given = 0;
    ZPR_Size used = 0;
    const ZPR_Result collected = CollectInBlock(d->stream, input_size, d->output, &used);
    // The end of the input (no bytes) gives out all that waits.
    const ZPR_Size limit = collected != ZPR_SUCCESS ? 0 : input_size == 0 ? kMaxBlockSize : d->output_limit;
    if (d->backlog == nullptr && used <= limit) {
        ZPR_CHECK(ZPR_DataBuffer_SetData(out, d->output.bytes, used));
        *given = used;
        return ZPR_SUCCESS;
    }
    if (d->backlog == nullptr) ZPR_CHECK(ZPR_DataBuffer_Create(0, &d->backlog));
    ZPR_CHECK(ZPR_DataBuffer_AppendData(d->backlog, d->output.bytes, used));
    ZPR_CHECK(collected);
    const ZPR_UInt8* waiting = ZPR_DataBuffer_GetData(d->backlog);
    const ZPR_Size size = ZPR_DataBuffer_GetDataSize(d->backlog);
    const ZPR_Size n = size <= limit ? size : limit;
    ZPR_CHECK(ZPR_DataBuffer_SetData(out, waiting, n));
    *given = n;
    if (n == size) {
        ZPR_DataBuffer_Destroy(d->backlog);
        d->backlog = nullptr;
        return ZPR_SUCCESS;
    }
    return ZPR_DataBuffer_SetData(d->backlog, waiting + n, size - n);
}

// The output of one call of a decrypter without a limit; *given: the bytes set in `out`, or
// discarded by a failure.
ZPR_Result CollectDecryptedOutput(QEL_BbtsBufferDecrypter* d, ZPR_Size input_size, ZPR_DataBuffer* out,
                                  ZPR_Size* given) {
    ZPR_CHECK(CollectInBlock(d->stream, input_size, d->output, given));
    return ZPR_DataBuffer_SetData(out, d->output.bytes, *given);
}

ZPR_Result AddPart(QEL_BbtsBufferDecrypter* d, ZPR_UInt64 piece, ZPR_UInt64 size, bool complete) {
    if (d->part_count == d->part_room) {
        const ZPR_Size room = d->part_room == 0 ? 16 : 2 * d->part_room;
        auto* parts = new (std::nothrow) QEL_BbtsOutputPart[room];
        if (parts == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
        if (d->part_count != 0) std::memcpy(parts, d->parts, d->part_count * sizeof(QEL_BbtsOutputPart));
        delete[] d->parts;
        d->parts = parts;
        d->part_room = room;
    }
    d->parts[d->part_count++] = {piece, static_cast<ZPR_Size>(size), complete};
    return ZPR_SUCCESS;
}

// Splits the `given` bytes of this call's output by the pieces whose marks they reach, and adds
// the pieces they complete; at the end of the input every piece is complete.
ZPR_Result SplitOutput(QEL_BbtsBufferDecrypter* d, ZPR_Size given, bool input_ends) {
    QEL_OutputMarks* marks = QEL_BbtsDecryptingInputStream_GetOutputMarks(d->stream);
    ZPR_UInt64 from = d->given;
    const ZPR_UInt64 to = from + given;
    d->given = to;
    if (marks == nullptr) return ZPR_SUCCESS;
    for (const QEL_OutputMarks::Mark* mark = marks->First(); mark != nullptr && (mark->position <= to || input_ends);
         mark = marks->First()) {
        const ZPR_UInt64 end = mark->position < to ? mark->position : to;
        ZPR_CHECK(AddPart(d, mark->piece, end > from ? end - from : 0, true));
        if (end > from) from = end;
        marks->TakeFirst();
    }
    if (from == to) return ZPR_SUCCESS;
    const QEL_OutputMarks::Mark* next = marks->First();
    return AddPart(d, next != nullptr ? next->piece : marks->CurrentPiece(), to - from, input_ends);
}

// Wraps the caller's bytes in a memory stream (in place), gives it to the filter stream and
// collects the output. The filter stream is made on first use without a source: it reads nothing
// until its first buffer, and its reader is fed in pieces, so that the end of a buffer is not the
// end of the input and a first buffer without a packet (leading junk, the start of one) is kept
// like any other.
template <class Collect>
ZPR_Result FeedBuffer(ZPR_InputStream* stream, const ZPR_UInt8* data, ZPR_Size size, Collect collect) {
    ZPR_MemoryStream* memory = nullptr;
    ZPR_CHECK(ZPR_MemoryStream_CreateFromBuffer(data, size, &memory));
    ZPR_InputStream* input = nullptr;
    ZPR_Result result = ZPR_MemoryStream_GetInputStream(memory, &input);
    if (result == ZPR_SUCCESS) result = QEL_StreamFilter_SetInputStream(stream, input);
    if (result == ZPR_SUCCESS) result = collect();
    // The filter stream keeps its own reference to this source until the next buffer replaces it;
    // its end-of-stream latch keeps it from reading the spent bytes again.
    ZPR_Release(input);
    ZPR_MemoryStream_Destroy(memory);
    return result;
}

QEL_StreamReport ReportOf(ZPR_InputStream* stream) {
    QEL_StreamReport report{};
    if (stream != nullptr) QEL_StreamFilter_GetReport(stream, &report);
    return report;
}

}  // namespace

ZPR_Result QEL_BbtsBufferEncrypter_Create(const char* content_id, const ZPR_UInt8* drm_key, const ZPR_UInt8* iv,
                                          ZPR_Int32 protection, ZPR_UInt32 crypto_period,
                                          const char* rights_issuer_url, const char* silent_rights_url,
                                          const char* preview_rights_url, ZPR_Int32 skip_pusi,
                                          ZPR_Int32 single_key_layer, const ZPR_UInt8* access_criteria,
                                          ZPR_Size access_criteria_size, QEL_BbtsBufferEncrypter** encrypter) {
    if (encrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *encrypter = nullptr;
    if (content_id == nullptr || drm_key == nullptr || crypto_period < QEL_BBTS_MIN_CRYPTO_PERIOD ||
        crypto_period > QEL_BBTS_MAX_CRYPTO_PERIOD)
        return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_BbtsBufferEncrypter* e = new (std::nothrow) QEL_BbtsBufferEncrypter{};
    if (e == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    e->protection = protection;
    e->crypto_period = crypto_period;
    e->skip_pusi = skip_pusi;
    e->single_key_layer = single_key_layer;
    std::memcpy(e->drm_key, drm_key, sizeof(e->drm_key));
    ZPR_Result result = ZPR_String_Assign(&e->content_id, content_id);
    if (result == ZPR_SUCCESS) result = ZPR_String_Assign(&e->rights_issuer_url, rights_issuer_url);
    if (result == ZPR_SUCCESS) result = ZPR_String_Assign(&e->silent_rights_url, silent_rights_url);
    if (result == ZPR_SUCCESS) result = ZPR_String_Assign(&e->preview_rights_url, preview_rights_url);
    if (result == ZPR_SUCCESS && iv != nullptr) {
        e->iv = new (std::nothrow) ZPR_UInt8[QEL_AES_BLOCK_SIZE];
        if (e->iv == nullptr) {
            result = ZPR_ERROR_OUT_OF_MEMORY;
        } else {
            std::memcpy(e->iv, iv, QEL_AES_BLOCK_SIZE);
        }
    }
    if (result == ZPR_SUCCESS && access_criteria != nullptr) {
        result = ZPR_DataBuffer_Create(access_criteria_size, &e->access_criteria);
        if (result == ZPR_SUCCESS) result = ZPR_DataBuffer_SetData(e->access_criteria, access_criteria,
                                                                   access_criteria_size);
    }
    if (result != ZPR_SUCCESS) {
        QEL_BbtsBufferEncrypter_Destroy(e);
        return result;
    }
    *encrypter = e;
    return ZPR_SUCCESS;
}

namespace {

// The encrypter's stream, made on first use; the name of an input started before names its bytes.
ZPR_Result MakeEncryptingStream(QEL_BbtsBufferEncrypter* e) {
    if (e->stream != nullptr) return ZPR_SUCCESS;
    const ZPR_UInt8* criteria = e->access_criteria != nullptr ? ZPR_DataBuffer_GetData(e->access_criteria) : nullptr;
    const ZPR_Size criteria_size = e->access_criteria != nullptr ? ZPR_DataBuffer_GetDataSize(e->access_criteria) : 0;
    ZPR_CHECK(QEL_BbtsEncryptingInputStream_Create(
        nullptr, ZPR_String_GetText(&e->content_id), e->drm_key, e->iv, e->protection, e->crypto_period,
        ZPR_String_GetText(&e->rights_issuer_url), ZPR_String_GetText(&e->silent_rights_url),
        ZPR_String_GetText(&e->preview_rights_url), e->skip_pusi, e->single_key_layer, criteria, criteria_size,
        &e->stream));
    if (e->hold_across_buffers != 0) ZPR_CHECK(QEL_BbtsEncryptingInputStream_HoldAcrossInputs(e->stream));
    if (e->first_input_name == nullptr) return ZPR_SUCCESS;
    const ZPR_Result result = QEL_StreamFilter_StartInput(e->stream, ZPR_String_GetText(&e->first_input_name));
    ZPR_String_Destruct(&e->first_input_name);
    return result;
}

}  // namespace

ZPR_Result QEL_BbtsBufferEncrypter_EncryptBuffer(QEL_BbtsBufferEncrypter* e, const ZPR_UInt8* data, ZPR_Size size,
                                                 ZPR_DataBuffer* out) {
    if (e == nullptr || out == nullptr || (data == nullptr && size != 0)) return ZPR_ERROR_INVALID_PARAMETERS;
    ZPR_CHECK(MakeEncryptingStream(e));
    return FeedBuffer(e->stream, data, size, [&] { return CollectOutput(e->stream, size, e->output, out); });
}

ZPR_Result QEL_BbtsBufferEncrypter_StartInput(QEL_BbtsBufferEncrypter* e, const char* name) {
    if (e == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (e->stream != nullptr) return QEL_StreamFilter_StartInput(e->stream, name);
    return name == nullptr ? ZPR_SUCCESS : ZPR_String_Assign(&e->first_input_name, name);
}

ZPR_Result QEL_BbtsBufferEncrypter_HoldAcrossBuffers(QEL_BbtsBufferEncrypter* e) {
    if (e == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (e->stream != nullptr) return ZPR_ERROR_INVALID_STATE;
    e->hold_across_buffers = 1;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsBufferEncrypter_EndInput(QEL_BbtsBufferEncrypter* e, ZPR_DataBuffer* out) {
    if (e == nullptr || out == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (e->stream == nullptr) return ZPR_DataBuffer_SetDataSize(out, 0);
    // A source without a packet ends what the stream holds.
    return QEL_BbtsBufferEncrypter_EncryptBuffer(e, nullptr, 0, out);
}

ZPR_Result QEL_BbtsBufferEncrypter_ResetDrm(QEL_BbtsBufferEncrypter* e, const char* content_id,
                                            const ZPR_UInt8* drm_key) {
    if (e == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (e->single_key_layer != 0 || e->stream == nullptr) return ZPR_ERROR_INVALID_STATE;
    return QEL_DrmResetter_ResetDrm(e->stream, content_id, drm_key);
}

ZPR_Result QEL_BbtsBufferEncrypter_ResetDrmEx(QEL_BbtsBufferEncrypter* e, const char* content_id,
                                              const ZPR_UInt8* drm_key, const ZPR_UInt8* access_criteria,
                                              ZPR_Size access_criteria_size) {
    if (e == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    if (e->single_key_layer != 0 || e->stream == nullptr) return ZPR_ERROR_INVALID_STATE;
    if (access_criteria == nullptr && access_criteria_size == 0) access_criteria_size = QEL_ACCESS_CRITERIA_REMOVE;
    return QEL_DrmResetter_ResetDrmEx(e->stream, content_id, drm_key, access_criteria, access_criteria_size);
}

QEL_StreamReport QEL_BbtsBufferEncrypter_GetReport(const QEL_BbtsBufferEncrypter* e) {
    return ReportOf(e == nullptr ? nullptr : e->stream);
}

ZPR_Result QEL_BbtsBufferEncrypter_Destroy(QEL_BbtsBufferEncrypter* e) {
    if (e == nullptr) return ZPR_SUCCESS;
    ZPR_Release(e->stream);
    if (e->iv != nullptr) QEL_WipeKeyMaterial(e->iv, 16);
    delete[] e->iv;
    QEL_WipeKeyMaterial(e->drm_key, sizeof(e->drm_key));
    ZPR_String_Destruct(&e->content_id);
    ZPR_String_Destruct(&e->rights_issuer_url);
    ZPR_String_Destruct(&e->silent_rights_url);
    ZPR_String_Destruct(&e->preview_rights_url);
    ZPR_String_Destruct(&e->first_input_name);
    if (e->access_criteria != nullptr) ZPR_DataBuffer_Destroy(e->access_criteria);
    FreeBlock(e->output);
    delete e;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsBufferDecrypter_Create(QEL_CryptoInterface* crypto, QEL_BbtsBufferDecrypter** decrypter) {
    if (decrypter == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *decrypter = nullptr;
    if (crypto == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    QEL_BbtsBufferDecrypter* d = new (std::nothrow) QEL_BbtsBufferDecrypter{};
    if (d == nullptr) return ZPR_ERROR_OUT_OF_MEMORY;
    d->crypto = crypto;
    *decrypter = d;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_BbtsBufferDecrypter_DecryptBuffer(QEL_BbtsBufferDecrypter* d, const ZPR_UInt8* data, ZPR_Size size,
                                                 ZPR_DataBuffer* out) {
    if (d == nullptr || out == nullptr || (data == nullptr && size != 0)) return ZPR_ERROR_INVALID_PARAMETERS;
    d->part_count = 0;
    if (d->stream == nullptr) ZPR_CHECK(QEL_BbtsDecryptingInputStream_Create(nullptr, *d->crypto, nullptr, &d->stream));
    ZPR_Size given = 0;
    const ZPR_Result result = FeedBuffer(d->stream, data, size, [&] {
        return d->output_limit != 0 ? CollectLimitedOutput(d, size, out, &given)
                                    : CollectDecryptedOutput(d, size, out, &given);
    });
    const ZPR_Result split = SplitOutput(d, given, size == 0);
    return result != ZPR_SUCCESS ? result : split;
}

ZPR_Result QEL_BbtsBufferDecrypter_GetOutputParts(const QEL_BbtsBufferDecrypter* d, const QEL_BbtsOutputPart** parts,
                                                  ZPR_Size* count) {
    if (d == nullptr || parts == nullptr || count == nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    *parts = d->parts;
    *count = d->part_count;
    return ZPR_SUCCESS;
}

bool QEL_BbtsBufferDecrypter_HoldsOutput(const QEL_BbtsBufferDecrypter* d) {
    return d != nullptr && (d->backlog != nullptr || QEL_BbtsDecryptingInputStream_HoldsOutput(d->stream));
}

ZPR_Result QEL_BbtsBufferDecrypter_LimitOutput(QEL_BbtsBufferDecrypter* d, ZPR_Size limit) {
    if (d == nullptr || (limit != 0 && limit < QEL_MPEG2_TS_PACKET_SIZE)) return ZPR_ERROR_INVALID_PARAMETERS;
    d->output_limit = limit - limit % QEL_MPEG2_TS_PACKET_SIZE;
    return ZPR_SUCCESS;
}

QEL_StreamReport QEL_BbtsBufferDecrypter_GetReport(const QEL_BbtsBufferDecrypter* d) {
    return ReportOf(d == nullptr ? nullptr : d->stream);
}

ZPR_Result QEL_BbtsBufferDecrypter_Destroy(QEL_BbtsBufferDecrypter* d) {
    if (d == nullptr) return ZPR_SUCCESS;
    ZPR_Release(d->stream);
    FreeBlock(d->output);
    if (d->backlog != nullptr) ZPR_DataBuffer_Destroy(d->backlog);
    delete[] d->parts;
    delete d;
    return ZPR_SUCCESS;
}
