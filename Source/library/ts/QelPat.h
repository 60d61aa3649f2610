#pragma once
// Programme association table (table_id 0x00 on PID 0): the list of programmes and the PIDs of
// their PMTs. It is only read; writing passes the received section bytes on unchanged.

#include "QelPsiSection.h"
#include "ZprList.h"

inline constexpr ZPR_UInt8 QEL_TABLE_ID_PAT = 0x00;

struct QEL_PatProgramme {
    ZPR_UInt16 program_number;
    ZPR_UInt16 pid;   // program_map_PID, or network_PID for program_number 0
};

struct QEL_Pat {
    QEL_PsiSection base;
    ZPR_List* programmes;   // QEL_PatProgramme records, owned, in section order
};

// Zeroes the object, fills the operations (no Serialize) and creates the programme list.
ZPR_Result QEL_Pat_Init(QEL_Pat* pat);
ZPR_Result QEL_Pat_CheckTableId(ZPR_UInt8 table_id);
// Appends the entries of one section (program_number 0 included). -10006 for a section too short
// for its header and CRC.
ZPR_Result QEL_Pat_ParseBody(QEL_PsiSection* section);
// Frees the entries and the list and zeroes the object.
void QEL_Pat_Clear(QEL_PsiSection* section);
// The PMT PID of the first programme whose program_number is not 0. -10003 without pat,
// -10012 when there is none; pid is 0 on failure.
ZPR_Result QEL_Pat_GetFirstPmtPid(const QEL_Pat* pat, ZPR_UInt16* pid);
// The PMT PID of a programme (compared on its low 16 bits). -10003 without pat or for program
// number 0, -10012 when it is not listed; pid is 0 on failure.
ZPR_Result QEL_Pat_GetPmtPidForProgram(const QEL_Pat* pat, ZPR_UInt32 program_number, ZPR_UInt16* pid);
