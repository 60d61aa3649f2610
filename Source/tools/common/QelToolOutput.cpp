#include "QelToolArgs.h"

#include "ZprPlatformFile.h"
#include "ZprPlatformFileReplacement.h"
#include "ZprPlatformSignals.h"

void QEL_ToolOutput::Prepare(const char* path) {
    Discard();
    path_ = path;
    // The standard streams are written directly.
    if (path == nullptr || ZPR_File_IsStandardName(path)) return;
    std::string target;
    std::string temporary;
    // Where no temporary file can be made, the output is written as it always was.
    if (ZPR_PlatformFile_CreateReplacement(path, &target, &temporary) != ZPR_SUCCESS) return;
    if (!ZPR_Platform_RemoveOnInterrupt(temporary.c_str())) {
        ZPR_PlatformFile_Remove(temporary.c_str());
        return;
    }
    target_ = std::move(target);
    temporary_ = std::move(temporary);
}

QEL_ToolStep QEL_ToolOutput::Commit() {
    if (temporary_.empty()) return QEL_ToolStep::Go();
    const ZPR_Result result = ZPR_PlatformFile_Rename(temporary_.c_str(), target_.c_str());
    if (result != ZPR_SUCCESS) {
        QEL_ToolStep step = QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format("cannot write file %s", path_)));
        Discard();
        return step;
    }
    ZPR_Platform_KeepOnInterrupt(temporary_.c_str());
    temporary_.clear();
    return QEL_ToolStep::Go();
}

void QEL_ToolOutput::Discard() {
    if (temporary_.empty()) return;
    ZPR_PlatformFile_Remove(temporary_.c_str());
    ZPR_Platform_KeepOnInterrupt(temporary_.c_str());
    temporary_.clear();
}

QEL_ToolStep QEL_OpenOutput(const char* path, QEL_ToolOutput* output, QEL_FileHolder* file,
                            ZPR_Ref<ZPR_OutputStream>* stream) {
    output->Prepare(path);
    QEL_ToolStep step = QEL_OpenFile(output->WritePath(),
                                     ZPR_FILE_OPEN_MODE_WRITE | ZPR_FILE_OPEN_MODE_CREATE | ZPR_FILE_OPEN_MODE_TRUNCATE,
                                     file, path);
    if (step.stop) return step;
    const ZPR_Result result = ZPR_File_GetOutputStream(file->get(), stream->out());
    if (result != ZPR_SUCCESS) return QEL_ToolStep::Stop(result);
    return QEL_ToolStep::Go();
}

QEL_ToolStep QEL_FinishOutputs(QEL_ToolStep step, std::initializer_list<QEL_ToolOutput*> outputs) {
    for (QEL_ToolOutput* output : outputs) {
        if (step.stop || step.status != 0) {
            output->Discard();
            continue;
        }
        if (QEL_ToolStep committed = output->Commit(); committed.stop) {
            committed.err = step.err + committed.err;
            step = std::move(committed);
        }
    }
    return step;
}
