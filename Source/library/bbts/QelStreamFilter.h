#pragma once
// What the protection streams (encrypting, decrypting, adaptive-aware) share: the two optional
// interfaces they expose beside ZPR_InputStream and ZPR_RefCounted, the pending-output queue their
// packet handlers fill, the read loop with its end-of-stream latch, the section and packet writers
// the handlers use, and a base class that ties these together so that each stream only adds its
// handlers and its ReadSome.

#include "ZprDataBuffer.h"
#include "ZprObject.h"
#include "QelPacketReader.h"
#include "QelPat.h"
#include "QelPidHandlerMap.h"
#include "QelPmt.h"
#include "QelPsiSection.h"
#include "QelTsPacket.h"

inline constexpr ZPR_InterfaceId QEL_INTERFACE_ID_STREAM_FILTER{32, 1};
inline constexpr ZPR_InterfaceId QEL_INTERFACE_ID_DRM_RESETTER{34, 1};

// Access-criteria size that asks a DRM reset to remove the criteria (with NULL bytes).
inline constexpr ZPR_Size QEL_ACCESS_CRITERIA_REMOVE = 0xFFFFFFFFu;

// What a stream filter met in its input so far: damage it went past, and what became of the
// programme it works on. Counters a stream has no use for stay 0.
struct QEL_StreamReport {
    ZPR_UInt64 packets = 0;              // source packets read
    QEL_PacketReaderDamage damage{};     // byte runs skipped, and a partial packet held
    ZPR_UInt64 damaged_sections = 0;     // PSI sections dropped as damaged
    ZPR_UInt64 programmes = 0;           // PMTs of the programme acted upon
    ZPR_UInt64 protected_pmts = 0;       // PMTs to protect that already carried a Marlin CA descriptor
    ZPR_UInt64 damaged_ksms = 0;         // key stream messages dropped as damaged
    ZPR_UInt64 damaged_packets = 0;      // packets that parsed but came damaged (transport error, reserved
                                         // scrambling control, a lone packet of the other parity)
    ZPR_UInt64 decrypted_packets = 0;
    ZPR_UInt64 dropped_scrambled = 0;    // scrambled packets dropped for want of a usable key
    ZPR_UInt64 passed_scrambled = 0;     // scrambled packets passed on before a PMT named their PID
};

// Gives a running stream a new source; all other state carries over.
class QEL_StreamFilter : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = QEL_INTERFACE_ID_STREAM_FILTER;
    virtual ZPR_Result SetInputStream(ZPR_InputStream* source) = 0;
    virtual void GetReport(QEL_StreamReport* report) = 0;
    // The sources given from now on are another input (see QEL_Mpeg2TsPacketReader_StartInput).
    virtual ZPR_Result StartInput(const char* name) = 0;

protected:
    ~QEL_StreamFilter() = default;
};

// Gives a running encrypting stream a new content id, DRM key and access criteria.
// Access criteria: NULL with size 0 keeps them, NULL with QEL_ACCESS_CRITERIA_REMOVE removes them,
// bytes with a non-zero size replace them.
class QEL_DrmResetter : public ZPR_Interface {
public:
    static constexpr ZPR_InterfaceId kInterfaceId = QEL_INTERFACE_ID_DRM_RESETTER;
    virtual ZPR_Result ResetDrm(const char* content_id, const ZPR_UInt8* drm_key,
                                const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size) = 0;

protected:
    ~QEL_DrmResetter() = default;
};

// Calls through the optional faces of any object; -10009 when the object lacks the face.
ZPR_Result QEL_StreamFilter_SetInputStream(ZPR_Interface* object, ZPR_InputStream* source);
ZPR_Result QEL_StreamFilter_GetReport(ZPR_Interface* object, QEL_StreamReport* report);
ZPR_Result QEL_StreamFilter_StartInput(ZPR_Interface* object, const char* name);
ZPR_Result QEL_DrmResetter_ResetDrm(ZPR_Interface* object, const char* content_id, const ZPR_UInt8* drm_key);
ZPR_Result QEL_DrmResetter_ResetDrmEx(ZPR_Interface* object, const char* content_id, const ZPR_UInt8* drm_key,
                                      const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size);

// Pending output of a stream filter: whole 188-byte packets in one data buffer that is reused for
// the stream's whole life. Handlers only run when ready is 0, so they replace, never append.
// While direct_target is set, PutPacket writes its packet there instead (the caller's buffer, room
// for one packet), leaves ready alone and sets direct_written.
struct QEL_PacketQueue {
    ZPR_DataBuffer* data = nullptr;
    ZPR_UInt32 read_offset = 0;
    ZPR_Int32 ready = 0;
    ZPR_UInt8* direct_target = nullptr;
    ZPR_Int32 direct_written = 0;
    ZPR_UInt8* last_packet = nullptr;  // where PutPacket wrote its last packet
    QEL_StreamReport* report = nullptr;  // of the stream, where the handlers' helpers count; may be null
};

ZPR_Result QEL_PacketQueue_Create(QEL_PacketQueue* queue);
void QEL_PacketQueue_Destroy(QEL_PacketQueue* queue);
ZPR_Result QEL_PacketQueue_Read(ZPR_Size size, QEL_PacketQueue* queue, void* buffer, ZPR_Size* count);
// Serializes one packet as the queue's only content; ready := 1, read offset := 0.
ZPR_Result QEL_PacketQueue_PutPacket(QEL_PacketQueue* queue, const QEL_Mpeg2TsPacket* packet);
// Where the next packet goes: the direct target when one is set, else the queue's own buffer.
// Null when the queue's buffer cannot take a packet. Nothing changes until CommitPacket.
ZPR_UInt8* QEL_PacketQueue_GetPacketSpace(QEL_PacketQueue* queue);
// The packet written to GetPacketSpace is put, as PutPacket puts one.
void QEL_PacketQueue_CommitPacket(QEL_PacketQueue* queue);
// Writes a serialized section as packets of `pid` with the section's own continuity counter as the
// queue's only content; ready := 1, read offset := 0. `packets_written` may be NULL.
ZPR_Result QEL_PacketQueue_PutSection(QEL_PacketQueue* queue, QEL_PsiSection* section, ZPR_UInt16 pid,
                                      ZPR_Int32* continuity_counter, ZPR_UInt32* packets_written);

// One step of a stream filter: delivers at least one byte on success.
using QEL_PacketStreamReadSome = ZPR_Result (*)(void* stream, void* buffer, ZPR_Size size, ZPR_Size* count);

// What a stream filter does around its packets when they are read in runs.
struct QEL_PacketStreamSteps {
    void* stream;
    // What the stream owes before its next source packet (sections due, key changes); it may queue
    // output. Null when there is nothing.
    ZPR_Result (*before_packet)(void* stream);
    // Finishes the packets written so far (deferred payload work) before anyone sees them and
    // before the reader reads on, which may move the bytes they were read from. Null when there
    // is nothing.
    ZPR_Result (*complete_packets)(void* stream);
    // Handles the reader's next packet when it is of the common kind whose whole effect the stream
    // can produce from its bytes (QEL_Mpeg2TsPacketReader_PeekPacket): writes the output packet to
    // `out`, moves the reader past it and sets *handled. Otherwise leaves everything to the
    // packet's handler. A failure is the packet's failure, as its handler would have reported it.
    // Null when the stream has none.
    ZPR_Result (*handle_directly)(void* stream, ZPR_UInt8* out, bool* handled);
};

// A ReadSome step that gives what one packet per step gives, faster: while the request has room
// for a whole packet and nothing is queued, each next packet's handler writes straight into the
// caller's buffer. A failure after such packets is kept in *pending and returned by the next step,
// so the caller sees it after the same bytes as it would have. The queue is read as before when
// it holds output.
ZPR_Result QEL_PacketStream_ReadPackets(const QEL_PacketStreamSteps& steps, QEL_Mpeg2TsPacketReader* reader,
                                        QEL_PacketQueue* queue, ZPR_Result* pending, void* buffer, ZPR_Size size,
                                        ZPR_Size* count);

// Fills the request from read_some until the source ends; the end is latched and reported by the
// Read after the one that delivered the last bytes.
ZPR_Result QEL_PacketStream_ReadLoop(ZPR_Size size, void* buffer, ZPR_Size* count, QEL_PacketStreamReadSome read_some,
                                     void* stream, ZPR_Int32* end_of_stream);
// A stream filter has no position, size or known availability.
ZPR_Result QEL_PacketStream_Seek(ZPR_UInt64 position);
ZPR_Result QEL_PacketStream_Tell(ZPR_UInt64* position);
ZPR_Result QEL_PacketStream_GetSize(ZPR_UInt64* size);
ZPR_Result QEL_PacketStream_GetAvailable(ZPR_UInt64* available);

// Feeds one packet of a PSI table to its section object. A section that came damaged is dropped
// with what the table gathered so far, as if it had never come: one whose CRC_32 is wrong, whose
// pointer_field points past its packet, or whose body does not parse when it has no CRC_32 or a
// wrong one. The object is cleared, `init` readies it for the next repetition, the section is
// counted in *damaged (when given) and named in a notice (the first few), and the result is 0
// with the table incomplete. A section with a good CRC_32 that does not parse stays a failure.
ZPR_Result QEL_PacketStream_AddTablePacket(QEL_PsiSection* section, const QEL_Mpeg2TsPacket* packet,
                                           ZPR_Result (*init)(QEL_PsiSection* section), const char* table,
                                           ZPR_UInt64* damaged);
// The `init` of QEL_PacketStream_AddTablePacket for a table record whose first member is its section.
template <class Table, ZPR_Result (*Init)(Table*)>
ZPR_Result QEL_PacketStream_InitTable(QEL_PsiSection* section) {
    return Init(reinterpret_cast<Table*>(section));
}
// QEL_PacketStream_AddTablePacket for the PMT of a programme to protect, counting in the queue's
// report; a complete PMT that already carries a Marlin CA descriptor is counted there too.
ZPR_Result QEL_PacketStream_AddPmtToProtect(QEL_Pmt* pmt, const QEL_Mpeg2TsPacket* packet, QEL_PacketQueue* queue);

// The PAT rule every stream filter follows: gathers the PAT; when it is complete, registers
// `pmt_handler` on the first programme's PMT PID (-120006 when there is none), re-emits the
// section as received on the packet's PID into the queue and readies the PAT object for the next
// PAT. A damaged PAT is dropped (see QEL_PacketStream_AddTablePacket). `packets_written` may be
// NULL. `inspect`, when given, sees each complete PAT first; its failure is returned.
using QEL_PatInspector = ZPR_Result (*)(void* context, QEL_PidHandlerMap* map, const QEL_Pat* pat);
ZPR_Result QEL_PacketStream_HandlePat(QEL_Pat* pat, ZPR_Int32* pat_continuity_counter, QEL_PacketQueue* queue,
                                      QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet, void* pmt_context,
                                      QEL_PidHandler pmt_handler, ZPR_UInt32* packets_written,
                                      QEL_PatInspector inspect = nullptr, void* inspect_context = nullptr);

// Counts one damaged section or key stream message in *count (when given) and names the first
// few in a notice.
void QEL_PacketStream_NoteDamagedSection(ZPR_UInt64* count, const char* table, ZPR_UInt16 pid);

// Base of the stream filters: the input, reference-counted and filter faces (plus any extra faces
// listed), the packet reader over the source, the queue and the end-of-stream latch. A stream adds
// its handlers and ReadSome.
template <class... ExtraFaces>
class QEL_PacketStream
    : public ZPR_RefCountedObject<ZPR_InputStream, ZPR_RefCounted, QEL_StreamFilter, ExtraFaces...> {
public:
    ZPR_Result Read(void* buffer, ZPR_Size size, ZPR_Size* count) final {
        return QEL_PacketStream_ReadLoop(size, buffer, count, &ReadSomeThunk, this, &end_of_stream_);
    }
    ZPR_Result Seek(ZPR_UInt64 position) final { return QEL_PacketStream_Seek(position); }
    ZPR_Result Tell(ZPR_UInt64* position) final { return QEL_PacketStream_Tell(position); }
    ZPR_Result GetSize(ZPR_UInt64* size) final { return QEL_PacketStream_GetSize(size); }
    ZPR_Result GetAvailable(ZPR_UInt64* available) final { return QEL_PacketStream_GetAvailable(available); }

    ZPR_Result SetInputStream(ZPR_InputStream* source) final {
        ZPR_CHECK(QEL_Mpeg2TsPacketReader_SetInputStream(reader_, source));
        end_of_stream_ = 0;
        InputStreamSet();
        return ZPR_SUCCESS;
    }
    void GetReport(QEL_StreamReport* report) final {
        *report = report_;
        report->packets = QEL_Mpeg2TsPacketReader_GetPacketCount(reader_);
        report->damage = QEL_Mpeg2TsPacketReader_GetDamage(reader_);
    }
    ZPR_Result StartInput(const char* name) final { return QEL_Mpeg2TsPacketReader_StartInput(reader_, name); }

    ZPR_InputStream* InputFace() { return static_cast<ZPR_InputStream*>(this); }

protected:
    QEL_PacketStream() = default;
    ~QEL_PacketStream() override {
        if (reader_ != nullptr) QEL_Mpeg2TsPacketReader_Destroy(reader_);
        QEL_PacketQueue_Destroy(&queue_);
    }

    virtual ZPR_Result ReadSome(void* buffer, ZPR_Size size, ZPR_Size* count) = 0;
    // A new source was set: the input goes on with its next piece.
    virtual void InputStreamSet() {}

    // The packet reader over `source` with its own PID map, skipping damaged input, and the
    // queue's empty data buffer.
    ZPR_Result OpenReader(ZPR_InputStream* source) {
        ZPR_CHECK(QEL_Mpeg2TsPacketReader_Create(source, nullptr, &reader_));
        QEL_Mpeg2TsPacketReader_SkipDamagedInput(reader_);
        map_ = QEL_Mpeg2TsPacketReader_GetPidHandlerMap(reader_);
        queue_.report = &report_;
        return QEL_PacketQueue_Create(&queue_);
    }
    QEL_PidHandlerMap* Map() { return map_; }
    // Whether a packet, as its 188 bytes, is of the common kind a stream may handle straight from
    // them: no transport error, payload only, and its PID handled by `handler` with `context`.
    bool IsDirectPacket(const ZPR_UInt8* in, const void* context, QEL_PidHandler handler) const {
        if ((in[1] & 0x80) != 0 || (in[3] & 0x30) != 0x10) return false;
        const auto pid = static_cast<ZPR_UInt16>(((in[1] & 0x1F) << 8) | in[2]);
        const auto* entry = static_cast<const QEL_PidHandlerPair*>(map_->values[pid]);
        return entry != nullptr && entry->handler == handler && entry->context == context;
    }

    // Reads and dispatches source packets until a handler has queued output. A source that ends
    // without a single packet, though it had bytes (skipped or part of a packet), gives -120001.
    ZPR_Result FillQueue() {
        while (queue_.ready == 0) {
            const ZPR_Result result = QEL_Mpeg2TsPacketReader_ReadPacket(reader_);
            if (result == ZPR_ERROR_END_OF_STREAM && QEL_Mpeg2TsPacketReader_GetPacketCount(reader_) == 0 &&
                QEL_PacketReaderDamage_HadBytes(QEL_Mpeg2TsPacketReader_GetDamage(reader_))) {
                return QEL_ERROR_NO_SYNC_BYTE;
            }
            ZPR_CHECK(result);
        }
        return ZPR_SUCCESS;
    }

    // Adapts a member function to a PID handler whose context is the stream.
    template <class Stream, ZPR_Result (Stream::*Handler)(QEL_PidHandlerMap*, QEL_Mpeg2TsPacket*)>
    static ZPR_Result HandlerThunk(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
        // The reader hands its own packet record to the handler, which may rewrite it in place
        // (payload encryption, scrambling control) before serializing it into the queue.
        return (static_cast<Stream*>(context)->*Handler)(map, const_cast<QEL_Mpeg2TsPacket*>(packet));
    }

    QEL_Mpeg2TsPacketReader* reader_ = nullptr;
    QEL_PidHandlerMap* map_ = nullptr;  // the reader's
    QEL_PacketQueue queue_{};
    ZPR_Int32 end_of_stream_ = 0;
    ZPR_Result pending_result_ = ZPR_SUCCESS;  // of QEL_PacketStream_ReadPackets
    QEL_StreamReport report_{};  // the reader's counts are added when asked

private:
    static ZPR_Result ReadSomeThunk(void* stream, void* buffer, ZPR_Size size, ZPR_Size* count) {
        return static_cast<QEL_PacketStream*>(stream)->ReadSome(buffer, size, count);
    }
};
