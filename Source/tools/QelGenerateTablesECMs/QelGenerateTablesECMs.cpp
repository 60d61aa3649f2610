// Writes a small transport-stream file with the tables a receiver needs to find and read one ECM:
// a PAT on PID 0, a PMT on PID 0x100 with a Marlin CA descriptor naming the ECM PID, and the ECM as
// a KSM section on that PID.

#include <array>
#include <cstdio>

#include "QelEcmArgs.h"
#include "QelIec62455.h"
#include "QelKsmSection.h"
#include "QelMarlinCaDescriptor.h"
#include "QelPat.h"
#include "QelPidHandlerMap.h"
#include "QelPmt.h"
#include "QelPsiSection.h"
#include "ZprDataBuffer.h"
#include "ZprFile.h"
#include "ZprList.h"

namespace {

constexpr ZPR_UInt16 kPmtPid = QEL_ECM_TABLES_PMT_PID;

// One programme (program_number 1, PMT on PID 0x100), transport_stream_id 1, with its CRC_32.
constexpr std::array<ZPR_UInt8, 16> kPatSection = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                                   0x00, 0x01, 0xE1, 0x00, 0xE8, 0xF9, 0x5E, 0x7D};

// The PMT matches the PAT: program_number 1, version 0, current_next_indicator 1 (reserved bits
// set), and no PCR PID since the file carries no elementary stream.
constexpr ZPR_UInt32 kPmtExtension = 0x0001C1;

void PrintUsage() {
    std::fputs(
        "Mpeg2Ts Generate Tables and ECM packets Tool - Version 3.0  \n\n\nusage: QelGenerateTablesECMs [options] "
        "<output file>\nOptions:\n  --ecm-pid <n>\tMANDATORY: ECM id\n  --protection <prot>\tMANDATORY: <prot> "
        "is one of : bbts-2.0, or dvb-csa\n  --service-name <name>\tMANDATORY: service name\n",
        stderr);
    std::fputs(QEL_ECM_USAGE_KEY_OPTIONS, stderr);
    std::fputs(QEL_ECM_USAGE_OTHER_OPTIONS, stderr);
    std::fputs("\n", stderr);
    std::fputs(QEL_ECM_USAGE_ODD_OPTION, stderr);
}

// Everything the output road builds, released on every path.
struct Tables {
    ZPR_DataBuffer* output = nullptr;
    ZPR_DataBuffer* packets = nullptr;
    QEL_Pat pat{};
    QEL_Pmt pmt{};
    QEL_KsmTable ksm_table{};
    bool pat_ready = false;
    bool pmt_ready = false;
    bool ksm_table_ready = false;

    Tables() = default;
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;
    ~Tables() {
        if (packets != nullptr) {
            ZPR_DataBuffer_Destroy(packets);
        }
        if (output != nullptr) {
            ZPR_DataBuffer_Destroy(output);
        }
        if (pat_ready) {
            QEL_PsiSection_Clear(&pat.base);
        }
        if (pmt_ready) {
            QEL_PsiSection_Clear(&pmt.base);
        }
        if (ksm_table_ready) {
            QEL_PsiSection_Clear(&ksm_table.base);
        }
    }

    // Writes one table's packets (the counter goes up once per table, then once per packet) and
    // appends them to the output.
    ZPR_Result Append(QEL_PsiSection* section, ZPR_UInt16 pid, ZPR_Int32* counter) {
        *counter += 1;
        const ZPR_Result result = QEL_PsiSection_WritePackets(section, pid, packets, counter);
        if (result != ZPR_SUCCESS) {
            return result;
        }
        return ZPR_DataBuffer_AppendData(output, ZPR_DataBuffer_GetData(packets), ZPR_DataBuffer_GetDataSize(packets));
    }
};

ZPR_Result WriteTables(const QEL_EcmArgs& args) {
    Tables tables;
    ZPR_Int32 counter = 0;
    ZPR_Result result = ZPR_DataBuffer_Create(QEL_MPEG2_TS_PACKET_SIZE, &tables.output);
    if (result == ZPR_SUCCESS) {
        result = ZPR_DataBuffer_Create(QEL_MPEG2_TS_PACKET_SIZE, &tables.packets);
    }
    if (result != ZPR_SUCCESS) {
        return result;
    }

    result = QEL_Pat_Init(&tables.pat);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    tables.pat_ready = true;
    result = QEL_PsiSection_AddPayload(&tables.pat.base, kPatSection.data(), kPatSection.size(), 0);
    if (result == ZPR_SUCCESS) {
        result = tables.Append(&tables.pat.base, QEL_PID_PAT, &counter);
    }
    if (result != ZPR_SUCCESS) {
        return result;
    }

    result = QEL_Pmt_Init(&tables.pmt);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    tables.pmt_ready = true;
    tables.pmt.base.header.extension = kPmtExtension;
    tables.pmt.pcr_pid = QEL_PID_NULL;
    QEL_Descriptor* ca_descriptor = nullptr;
    result = QEL_MarlinCaDescriptor_Create(static_cast<ZPR_UInt16>(args.ecm_pid), args.service_name, 0,
                                           args.protection, &ca_descriptor);
    if (result != ZPR_SUCCESS) {
        std::fputs("ERROR: couldn't create a ca descriptor\n", stderr);
        return result;
    }
    result = ZPR_List_AddData(tables.pmt.descriptors, ca_descriptor);
    if (result != ZPR_SUCCESS) {
        ca_descriptor->Destroy(ca_descriptor);
        std::fputs("ERROR: couldn't create a ca descriptor\n", stderr);
        return result;
    }
    result = QEL_PsiSection_Serialize(&tables.pmt.base);
    if (result == ZPR_SUCCESS) {
        result = tables.Append(&tables.pmt.base, kPmtPid, &counter);
    }
    if (result != ZPR_SUCCESS) {
        return result;
    }

    result = QEL_KsmTable_Init(&tables.ksm_table);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    tables.ksm_table_ready = true;
    result = QEL_EcmArgs_CreateKsm(QEL_EcmTool::GenerateTablesEcms, &args, &tables.ksm_table.ksm);
    if (result != ZPR_SUCCESS) {
        return result;
    }
    // The table_id stays 0x80 whichever key is current.
    tables.ksm_table.base.header.table_id = QEL_TABLE_ID_KSM_EVEN;
    result = QEL_PsiSection_Serialize(&tables.ksm_table.base);
    if (result == ZPR_SUCCESS) {
        result = tables.Append(&tables.ksm_table.base, static_cast<ZPR_UInt16>(args.ecm_pid), &counter);
    }
    if (result != ZPR_SUCCESS) {
        return result;
    }

    return QEL_EcmArgs_Save(args.output_file_name, tables.output);
}

}  // namespace

int main(int argc, char** argv) {
    QEL_FillClosedStandardFiles();
    QEL_EcmArgs args;
    if (int status = QEL_EcmArgs_Parse(QEL_EcmTool::GenerateTablesEcms, argc, argv, &args, PrintUsage)) {
        return status;
    }
    return WriteTables(args);
}
