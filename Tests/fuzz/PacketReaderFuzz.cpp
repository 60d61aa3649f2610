// The packet reader over arbitrary bytes, gathering the PAT, the PMT it names (with its
// descriptors) and the CAT, with the source cut in two at a point the input chooses.

#include "FuzzSupport.h"
#include "QelCat.h"
#include "QelPacketReader.h"
#include "QelPat.h"
#include "QelPidHandlerMap.h"
#include "QelPmt.h"

namespace {

// State shared by both handlers through their context pointer; pmt_pid stays 0 until a complete
// PAT names a PMT PID other than the PAT's own.
struct Tables {
    QEL_Pat pat{};
    QEL_Pmt pmt{};
    QEL_Cat cat{};
    ZPR_UInt16 pmt_pid = 0;
};

// Feeds one packet to a table; a complete table is cleared and started again.
template <class Table, ZPR_Result (*Init)(Table*)>
void Gather(Table* table, const QEL_Mpeg2TsPacket* packet) {
    // Clearing and initialising again after a complete section lets the next repetition of the
    // same table be gathered from scratch.
    QEL_PsiSection_AddPacket(&table->base, packet);
    if (table->base.complete) {
        QEL_PsiSection_Clear(&table->base);
        Init(table);
    }
}

ZPR_Result OnPat(void* context, QEL_PidHandlerMap* map, const QEL_Mpeg2TsPacket* packet) {
    auto* tables = static_cast<Tables*>(context);
    QEL_PsiSection_AddPacket(&tables->pat.base, packet);
    // Only a complete PAT is read; partial sections wait for more packets.
    if (!tables->pat.base.complete) return ZPR_SUCCESS;
    ZPR_UInt16 pid = 0;
    // A PMT PID equal to the PAT's is refused, so PAT packets are never also gathered as a PMT.
    if (QEL_Pat_GetFirstPmtPid(&tables->pat, &pid) == ZPR_SUCCESS && pid != QEL_PID_PAT) {
        tables->pmt_pid = pid;
    }
    QEL_PsiSection_Clear(&tables->pat.base);
    QEL_Pat_Init(&tables->pat);
    (void)map;
    return ZPR_SUCCESS;
}

ZPR_Result OnOther(void* context, QEL_PidHandlerMap*, const QEL_Mpeg2TsPacket* packet) {
    auto* tables = static_cast<Tables*>(context);
    const ZPR_UInt16 pid = packet->pid;
    // The CAT is matched by its fixed PID, the PMT only by the PID the last complete PAT gave.
    if (pid == QEL_PID_CAT) {
        Gather<QEL_Cat, QEL_Cat_Init>(&tables->cat, packet);
    } else if (pid == tables->pmt_pid) {
        Gather<QEL_Pmt, QEL_Pmt_Init>(&tables->pmt, packet);
    }
    return ZPR_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    // The first word picks where the bytes are split between the two sources.
    const std::size_t cut = input.Word();
    const fuzz::Bytes bytes = input.Rest();
    // The cut is clamped to the data, so one past the end gives a head of everything and an empty
    // tail: cut 500 over 300 bytes makes head 300 and tail 0.
    const std::size_t first = cut < bytes.size() ? cut : bytes.size();
    ZPR_Ref<ZPR_InputStream> head = fuzz::MemoryInput(fuzz::Bytes(bytes.begin(), bytes.begin() + first));
    ZPR_Ref<ZPR_InputStream> tail = fuzz::MemoryInput(fuzz::Bytes(bytes.begin() + first, bytes.end()));
    if (!head || !tail) return 0;

    Tables tables;
    if (QEL_Pat_Init(&tables.pat) != ZPR_SUCCESS || QEL_Pmt_Init(&tables.pmt) != ZPR_SUCCESS ||
        QEL_Cat_Init(&tables.cat) != ZPR_SUCCESS) {
        return 0;
    }
    QEL_Mpeg2TsPacketReader* reader = nullptr;
    if (QEL_Mpeg2TsPacketReader_Create(head.get(), nullptr, &reader) == ZPR_SUCCESS) {
        QEL_PidHandlerMap* map = QEL_Mpeg2TsPacketReader_GetPidHandlerMap(reader);
        QEL_PidHandlerMap_AddHandler(map, QEL_PID_PAT, &tables, OnPat);
        QEL_PidHandlerMap_SetDefaultHandler(map, &tables, OnOther);
        ZPR_InputStream* next = tail.get();
        // At the first end of stream the reader is pointed once at the tail, carrying its state
        // across the switch; the second end stops, and the count bounds any other result.
        for (std::size_t packets = 0; packets < 100000; ++packets) {
            const ZPR_Result result = QEL_Mpeg2TsPacketReader_ReadPacket(reader);
            if (result == ZPR_ERROR_END_OF_STREAM) {
                if (next == nullptr) break;
                QEL_Mpeg2TsPacketReader_SetInputStream(reader, next);
                next = nullptr;
            }
        }
        QEL_Mpeg2TsPacketReader_Destroy(reader);
    }
    // Sections left incomplete when reading stops are cleared here, after the reader is gone.
    QEL_PsiSection_Clear(&tables.pat.base);
    QEL_PsiSection_Clear(&tables.pmt.base);
    QEL_PsiSection_Clear(&tables.cat.base);
    return 0;
}
