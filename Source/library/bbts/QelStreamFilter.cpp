/*
 * Holds what the stream filters share: gathering PSI sections, with damaged ones dropped; the
 * pending-output queue; the read loop with its end latch; the batched packet read; and the PAT
 * rule. A Read goes through ReadLoop to a stream's ReadSome. ReadPackets first drains the queue,
 * then runs the packet reader, whose handlers write each packet either straight into the caller's
 * buffer through direct_target or into the queue. The queue's ready, read_offset, direct_target
 * and direct_written fields carry the state between these calls, and handlers run only while ready
 * is 0.
 */
#include "QelStreamFilter.h"

#include <cstring>

#include "QelBitStream.h"
#include "QelMarlinCaDescriptor.h"
#include "QelNotice.h"
#include "ZprByteOrder.h"

namespace {

// Damaged sections named one by one per stream and kind; the rest are only counted.
constexpr ZPR_UInt64 kListedDamagedSections = 10;

// Whether a section whose gathering failed came damaged rather than malformed by its sender: no
// CRC_32 to vouch for it, or a wrong one.
bool CameDamaged(const QEL_PsiSection* section, ZPR_Result result) {
    // A pointer_field past the end of its packet.
    if (result == ZPR_ERROR_OUT_OF_RANGE && section->raw == nullptr) return true;
    // Running out of memory is never damage, and with no raw bytes there is nothing to check.
    if (result == ZPR_ERROR_OUT_OF_MEMORY || section->raw == nullptr) return false;
    // section_length counts the bytes after the 3-byte header; a section_length of 13 gives 16
    // bytes.
    const ZPR_Size total = static_cast<ZPR_Size>(section->header.section_length) + 3;
    // A section not yet fully received has no CRC_32 to judge it by.
    if (section->received < static_cast<ZPR_Int32>(total)) return false;
    if (!section->header.section_syntax_indicator) return true;
    constexpr ZPR_Size kCrcSize = 4;
    // A long-form section needs 8 bytes before its 4-byte CRC_32; a shorter one cannot carry a
    // valid one.
    if (total < 8 + kCrcSize) return true;
    // The CRC is computed over every byte but the last four and compared with the big-endian value
    // stored there.
    return QEL_ComputeCrc32(section->raw, total - kCrcSize) != ZPR_BytesToInt32Be(section->raw + total - kCrcSize);
}

__attribute__((noinline)) ZPR_Result DropDamagedSection(QEL_PsiSection* section, ZPR_Result result,
                                                        ZPR_Result (*init)(QEL_PsiSection* section),
                                                        const char* table, ZPR_UInt16 pid, ZPR_UInt64* damaged) {
    // A success reaching this point carries a wrong CRC_32, so it is dropped without consulting
    // CameDamaged; a failure that is not damage goes back to the caller unchanged.
    if (result != ZPR_SUCCESS && !CameDamaged(section, result)) return result;
    // Clearing first throws away whatever the table gathered before init readies it again.
    QEL_PsiSection_Clear(section);
    ZPR_CHECK(init(section));
    // The section is counted only after init has succeeded.
    QEL_PacketStream_NoteDamagedSection(damaged, table, pid);
    return ZPR_SUCCESS;
}

}  // namespace

ZPR_Result QEL_PacketStream_AddTablePacket(QEL_PsiSection* section, const QEL_Mpeg2TsPacket* packet,
                                           ZPR_Result (*init)(QEL_PsiSection* section), const char* table,
                                           ZPR_UInt64* damaged) {
    const ZPR_Result result = QEL_PsiSection_AddPacket(section, packet);
    // Only a success whose CRC_32 is not wrong is kept as gathered.
    if (result == ZPR_SUCCESS && section->crc_status != QEL_PSI_CRC_WRONG) return ZPR_SUCCESS;
    return DropDamagedSection(section, result, init, table, packet->pid, damaged);
}

ZPR_Result QEL_PacketStream_AddPmtToProtect(QEL_Pmt* pmt, const QEL_Mpeg2TsPacket* packet, QEL_PacketQueue* queue) {
    QEL_StreamReport* report = queue->report;
    ZPR_CHECK(QEL_PacketStream_AddTablePacket(
        &pmt->base, packet, QEL_PacketStream_InitTable<QEL_Pmt, QEL_Pmt_Init>,
        "PMT", report != nullptr ? &report->damaged_sections : nullptr));
    // The report may be null; only complete PMTs are checked for the descriptor.
    if (report != nullptr && pmt->base.complete != 0 && QEL_Pmt_FindMarlinCaDescriptor(pmt) != nullptr) {
        ++report->protected_pmts;
    }
    return ZPR_SUCCESS;
}

void QEL_PacketStream_NoteDamagedSection(ZPR_UInt64* count, const char* table, ZPR_UInt16 pid) {
    // With no counter, a local one starts at 0, so every call counts as the first and posts its
    // notice.
    ZPR_UInt64 none = 0;
    if (count == nullptr) count = &none;
    ++*count;
    // The eleventh damaged section on a counter is counted without a notice.
    if (*count <= kListedDamagedSections) {
        QEL_Notice_Post("damaged %s skipped on PID %u\n", table, static_cast<unsigned>(pid));
    }
}

ZPR_Result QEL_StreamFilter_SetInputStream(ZPR_Interface* object, ZPR_InputStream* source) {
    QEL_StreamFilter* filter = ZPR_GetInterface<QEL_StreamFilter>(object);
    if (filter == nullptr) return ZPR_ERROR_NOT_SUPPORTED;
    return filter->SetInputStream(source);
}

ZPR_Result QEL_StreamFilter_GetReport(ZPR_Interface* object, QEL_StreamReport* report) {
    QEL_StreamFilter* filter = ZPR_GetInterface<QEL_StreamFilter>(object);
    // A null report is refused with the same result as a missing face.
    if (filter == nullptr || report == nullptr) return ZPR_ERROR_NOT_SUPPORTED;
    filter->GetReport(report);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_StreamFilter_StartInput(ZPR_Interface* object, const char* name) {
    QEL_StreamFilter* filter = ZPR_GetInterface<QEL_StreamFilter>(object);
    return filter == nullptr ? ZPR_ERROR_NOT_SUPPORTED : filter->StartInput(name);
}

ZPR_Result QEL_DrmResetter_ResetDrm(ZPR_Interface* object, const char* content_id, const ZPR_UInt8* drm_key) {
    // Null criteria with size 0 keep the current access criteria.
    return QEL_DrmResetter_ResetDrmEx(object, content_id, drm_key, nullptr, 0);
}

ZPR_Result QEL_DrmResetter_ResetDrmEx(ZPR_Interface* object, const char* content_id, const ZPR_UInt8* drm_key,
                                      const ZPR_UInt8* access_criteria, ZPR_Size access_criteria_size) {
    QEL_DrmResetter* resetter = ZPR_GetInterface<QEL_DrmResetter>(object);
    if (resetter == nullptr) return ZPR_ERROR_NOT_SUPPORTED;
    return resetter->ResetDrm(content_id, drm_key, access_criteria, access_criteria_size);
}

ZPR_Result QEL_PacketQueue_Create(QEL_PacketQueue* queue) {
    queue->read_offset = 0;
    queue->ready = 0;
    // An existing buffer is kept, so calling Create again only resets the read state.
    if (queue->data != nullptr) return ZPR_SUCCESS;
    return ZPR_DataBuffer_Create(0, &queue->data);
}

void QEL_PacketQueue_Destroy(QEL_PacketQueue* queue) {
    if (queue->data != nullptr) ZPR_DataBuffer_Destroy(queue->data);
    queue->data = nullptr;
    queue->read_offset = 0;
    queue->ready = 0;
}

ZPR_Result QEL_PacketQueue_Read(ZPR_Size size, QEL_PacketQueue* queue, void* buffer, ZPR_Size* count) {
    *count = 0;
    if (queue->data == nullptr) return ZPR_ERROR_INVALID_STATE;
    const ZPR_Size data_size = ZPR_DataBuffer_GetDataSize(queue->data);
    // A read offset at or past the data size gives 0 remaining bytes.
    const ZPR_Size remaining = data_size > queue->read_offset ? data_size - queue->read_offset : 0;
    const ZPR_UInt8* from = ZPR_DataBuffer_GetData(queue->data) + queue->read_offset;
    // Only a request smaller than what remains leaves the queue ready; with 188 bytes queued, a
    // read of 100 returns 100, and a second read of 100 returns the last 88 and empties the queue.
    if (size < remaining) {
        std::memcpy(buffer, from, size);
        queue->read_offset += size;
        *count = size;
        return ZPR_SUCCESS;
    }
    if (remaining != 0) std::memcpy(buffer, from, remaining);
    *count = remaining;
    // Once the queue is drained, ready is cleared so handlers may run again; the next put replaces
    // the data.
    queue->read_offset = 0;
    queue->ready = 0;
    return ZPR_SUCCESS;
}

ZPR_UInt8* QEL_PacketQueue_GetPacketSpace(QEL_PacketQueue* queue) {
    // A direct target takes priority, and the queue's own buffer is left alone.
    if (queue->direct_target != nullptr) return queue->direct_target;
    if (queue->data == nullptr) return nullptr;
    // Sizes the buffer to exactly one packet, which replaces any earlier content.
    if (ZPR_DataBuffer_SetDataSize(queue->data, QEL_MPEG2_TS_PACKET_SIZE) != ZPR_SUCCESS) return nullptr;
    return ZPR_DataBuffer_GetWritableData(queue->data);
}

void QEL_PacketQueue_CommitPacket(QEL_PacketQueue* queue) {
    // A direct write leaves ready alone and only sets direct_written; last_packet then points into
    // the caller's buffer.
    if (queue->direct_target != nullptr) {
        queue->last_packet = queue->direct_target;
        queue->direct_target = nullptr;
        queue->direct_written = 1;
        return;
    }
    queue->last_packet = ZPR_DataBuffer_GetWritableData(queue->data);
    queue->read_offset = 0;
    queue->ready = 1;
}

ZPR_Result QEL_PacketQueue_PutPacket(QEL_PacketQueue* queue, const QEL_Mpeg2TsPacket* packet) {
    if (queue->direct_target == nullptr) {
        if (queue->data == nullptr) return ZPR_ERROR_INVALID_STATE;
        ZPR_CHECK(ZPR_DataBuffer_SetDataSize(queue->data, QEL_MPEG2_TS_PACKET_SIZE));
    }
    ZPR_CHECK(QEL_Mpeg2TsPacket_Serialize(packet, QEL_PacketQueue_GetPacketSpace(queue)));
    QEL_PacketQueue_CommitPacket(queue);
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PacketQueue_PutSection(QEL_PacketQueue* queue, QEL_PsiSection* section, ZPR_UInt16 pid,
                                      ZPR_Int32* continuity_counter, ZPR_UInt32* packets_written) {
    if (queue->data == nullptr) return ZPR_ERROR_INVALID_STATE;
    const ZPR_Int32 before = *continuity_counter;
    ZPR_CHECK(QEL_PsiSection_WritePackets(section, pid, queue->data, continuity_counter));
    // The packet count is the change in the continuity counter: 3 before and 6 after gives 3
    // packets.
    if (packets_written != nullptr) *packets_written = static_cast<ZPR_UInt32>(*continuity_counter - before);
    queue->read_offset = 0;
    queue->ready = 1;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PacketStream_ReadLoop(ZPR_Size size, void* buffer, ZPR_Size* count, QEL_PacketStreamReadSome read_some,
                                     void* stream, ZPR_Int32* end_of_stream) {
    *count = 0;
    // Once the end is latched, every later call reports it without calling read_some.
    if (*end_of_stream != 0) return ZPR_ERROR_END_OF_STREAM;
    auto* out = static_cast<ZPR_UInt8*>(buffer);
    // Relies on read_some delivering at least one byte on success; otherwise this loop never ends.
    while (*count < size) {
        ZPR_Size got = 0;
        const ZPR_Result result = read_some(stream, out + *count, size - *count, &got);
        if (result == ZPR_SUCCESS) {
            *count += got;
            continue;
        }
        if (result == ZPR_ERROR_END_OF_STREAM) {
            *end_of_stream = 1;
            // A partial fill is returned as success, and the end is reported by the next call: a
            // request of 376 that gets 188 before the end returns 188.
            return *count != 0 ? ZPR_SUCCESS : ZPR_ERROR_END_OF_STREAM;
        }
        return result;
    }
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PacketStream_ReadPackets(const QEL_PacketStreamSteps& steps, QEL_Mpeg2TsPacketReader* reader,
                                        QEL_PacketQueue* queue, ZPR_Result* pending, void* buffer, ZPR_Size size,
                                        ZPR_Size* count) {
    *count = 0;
    // A failure deferred by the previous call comes back first, with no bytes, and is cleared.
    if (*pending != ZPR_SUCCESS) {
        const ZPR_Result result = *pending;
        *pending = ZPR_SUCCESS;
        return result;
    }
    if (queue->data == nullptr) return ZPR_ERROR_INVALID_STATE;
    // Queued output is drained before any new packet is read.
    if (queue->ready != 0) return QEL_PacketQueue_Read(size, queue, buffer, count);

    auto* out = static_cast<ZPR_UInt8*>(buffer);
    ZPR_Size written = 0;
    ZPR_Result result = ZPR_SUCCESS;
    bool failed_after_writing = false;
    // One turn per packet, as one step per packet would take them; a request that is full ends
    // the run before anything of the next packet happens.
    while (written < size) {
        if (steps.before_packet != nullptr) {
            result = steps.before_packet(steps.stream);
            if (result != ZPR_SUCCESS) break;
        }
        if (queue->ready != 0) break;
        // With size 400 and 376 bytes written, 24 bytes remain, so the next packet goes to the
        // queue.
        const bool room = size - written >= QEL_MPEG2_TS_PACKET_SIZE;
        if (steps.handle_directly != nullptr) {
            // A packet that does not fit the request whole goes to the queue, as PutPacket puts it.
            ZPR_UInt8* target = room ? out + written : QEL_PacketQueue_GetPacketSpace(queue);
            bool handled = false;
            if (target != nullptr) result = steps.handle_directly(steps.stream, target, &handled);
            if (result != ZPR_SUCCESS) break;
            if (handled && room) {
                written += QEL_MPEG2_TS_PACKET_SIZE;
                continue;
            }
            if (handled) {
                // The packet now waits in the queue, so the run stops and that packet is served
                // from the queue.
                QEL_PacketQueue_CommitPacket(queue);
                break;
            }
        }
        // Packets written so far may still read the reader's bytes, which reading moves.
        if (steps.complete_packets != nullptr) {
            result = steps.complete_packets(steps.stream);
            if (result != ZPR_SUCCESS) break;
        }
        // With no room left the target stays null, so the handler's packet lands in the queue and
        // sets ready.
        queue->direct_target = room ? out + written : nullptr;
        queue->direct_written = 0;
        // Packets whose handlers produce no output are consumed here without ending the loop.
        while (queue->ready == 0 && queue->direct_written == 0) {
            result = QEL_Mpeg2TsPacketReader_ReadPacket(reader);
            if (result != ZPR_SUCCESS) break;
        }
        queue->direct_target = nullptr;
        // Nothing went to the caller's buffer: either output was queued (no room, or a section,
        // which ignores the direct target) or the reader failed.
        if (queue->direct_written == 0) break;
        queue->direct_written = 0;
        if (result != ZPR_SUCCESS) {
            failed_after_writing = true;
            break;
        }
        written += QEL_MPEG2_TS_PACKET_SIZE;
    }
    // Runs even after a failure; its own error is reported only when nothing failed before it.
    if (steps.complete_packets != nullptr) {
        const ZPR_Result completed = steps.complete_packets(steps.stream);
        if (result == ZPR_SUCCESS) result = completed;
    }
    if (failed_after_writing) {
        // The handler failed after writing its packet: the packet waits in the queue and comes
        // after the failure, as it would have.
        if (ZPR_DataBuffer_SetData(queue->data, out + written, QEL_MPEG2_TS_PACKET_SIZE) == ZPR_SUCCESS) {
            queue->last_packet = ZPR_DataBuffer_GetWritableData(queue->data);
            queue->read_offset = 0;
            queue->ready = 1;
        } else {
            result = ZPR_ERROR_OUT_OF_MEMORY;
        }
    }
    // Bytes already delivered take priority, so the failure is kept in *pending for the next call.
    if (written != 0) {
        *pending = result;
        *count = written;
        return ZPR_SUCCESS;
    }
    ZPR_CHECK(result);
    return QEL_PacketQueue_Read(size, queue, buffer, count);
}

// Seeking always fails; the other three report 0 and succeed.
ZPR_Result QEL_PacketStream_Seek(ZPR_UInt64) { return ZPR_FAILURE; }

ZPR_Result QEL_PacketStream_Tell(ZPR_UInt64* position) {
    if (position != nullptr) *position = 0;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PacketStream_GetSize(ZPR_UInt64* size) {
    if (size != nullptr) *size = 0;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PacketStream_GetAvailable(ZPR_UInt64* available) {
    if (available != nullptr) *available = 0;
    return ZPR_SUCCESS;
}

ZPR_Result QEL_PacketStream_HandlePat(QEL_Pat* pat, ZPR_Int32* pat_continuity_counter, QEL_PacketQueue* queue,
                                      QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet, void* pmt_context,
                                      QEL_PidHandler pmt_handler, ZPR_UInt32* packets_written,
                                      QEL_PatInspector inspect, void* inspect_context) {
    if (packets_written != nullptr) *packets_written = 0;
    queue->ready = 0;
    ZPR_CHECK(QEL_PacketStream_AddTablePacket(
        &pat->base, packet, QEL_PacketStream_InitTable<QEL_Pat, QEL_Pat_Init>,
        "PAT", queue->report != nullptr ? &queue->report->damaged_sections : nullptr));
    // While the PAT is incomplete, nothing is registered and nothing is queued.
    if (pat->base.complete == 0) return ZPR_SUCCESS;
    if (inspect != nullptr) ZPR_CHECK(inspect(inspect_context, map, pat));

    ZPR_UInt16 pmt_pid = 0;
    // Only the first programme's PMT PID is used.
    if (QEL_Pat_GetFirstPmtPid(pat, &pmt_pid) != ZPR_SUCCESS) return QEL_ERROR_NO_PROGRAM;
    // The handler is registered before the PAT is re-emitted, so the PMT packets that follow reach
    // pmt_handler.
    ZPR_CHECK(QEL_PidHandlerMap_AddHandler(map, pmt_pid, pmt_context, pmt_handler));
    ZPR_CHECK(QEL_PacketQueue_PutSection(queue, &pat->base, packet->pid, pat_continuity_counter, packets_written));
    // Cleared only after PutSection has serialized the section, then readied for the next PAT
    // repetition.
    QEL_PsiSection_Clear(&pat->base);
    return QEL_Pat_Init(pat);
}
