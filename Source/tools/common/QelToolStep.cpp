/*
 * Formats messages, prints each step's error text to standard error and its output text to the
 * stream QEL_ToolLines picks, and builds failure lines that end with the platform's reason for the
 * last error. A file-local flag set by QEL_MoveToolLinesToStderr redirects every later output
 * line. QEL_OpenFile fills a QEL_FileHolder and turns a failed create or open into a stopping step
 * whose status is that call's result.
 */
#include "QelToolStep.h"

#include <cstdarg>

#include "ZprPlatformFile.h"

namespace {

bool lines_on_stderr = false;

}  // namespace

std::string QEL_Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // A null buffer only measures. The copy is needed because args is read again by the second
    // call.
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        // One extra byte for the terminator, which the next resize drops; a zero or negative count
        // leaves the text empty.
        text.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(needed));
    }
    va_end(args);
    return text;
}

bool QEL_ToolStep_Emit(const QEL_ToolStep& step) {
    if (!step.err.empty()) {
        std::fwrite(step.err.data(), 1, step.err.size(), stderr);
        std::fflush(stderr);
    }
    if (!step.out.empty()) {
        std::FILE* lines = QEL_ToolLines();
        std::fwrite(step.out.data(), 1, step.out.size(), lines);
        std::fflush(lines);
    }
    return step.stop;
}

std::FILE* QEL_ToolLines() { return lines_on_stderr ? stderr : stdout; }

void QEL_MoveToolLinesToStderr() {
    // Flushed first so that lines already buffered on standard output come out ahead of those now
    // sent to standard error.
    std::fflush(stdout);
    lines_on_stderr = true;
}

void QEL_FillClosedStandardFiles() { ZPR_PlatformFile_FillClosedStandard(); }

int QEL_FinishReport(int status) {
    const ZPR_Result result = ZPR_PlatformFile_FlushStandardOutput();
    if (result == ZPR_SUCCESS) return status;
    const std::string line = QEL_LineNamingFile(QEL_Format("writing to file failed with error %d", result), "@STDOUT");
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // A nonzero status the caller already chose is kept; otherwise the platform's error code
    // becomes the exit status.
    return status != 0 ? status : result;
}

std::string QEL_SystemReason() {
    const int error = ZPR_PlatformFile_GetLastError();
    // Zero means no system reason, so callers add no ": reason" part.
    if (error == 0) return {};
    char text[256];
    return ZPR_PlatformFile_DescribeError(error, text, sizeof text);
}

std::string QEL_LineWithReason(std::string line) {
    const std::string reason = QEL_SystemReason();
    if (!reason.empty()) line += ": " + reason;
    return line + "\n";
}

std::string QEL_LineNamingFile(std::string line, const char* path) {
    const std::string reason = QEL_SystemReason();
    line += " (";
    line += path != nullptr ? path : "";
    if (!reason.empty()) line += ": " + reason;
    return line + ")\n";
}

void QEL_FileHolder::Reset() {
    if (file_ == nullptr) return;
    ZPR_File_Close(file_);
    if (ZPR_Disposable* disposable = ZPR_GetInterface<ZPR_Disposable>(file_)) ZPR_Disposable_Destroy(disposable);
    file_ = nullptr;
}

QEL_ToolStep QEL_OpenFile(const char* path, ZPR_UInt32 mode, QEL_FileHolder* file, const char* shown) {
    if (shown == nullptr) shown = path;
    ZPR_Result result = ZPR_File_Create(path, file->out());
    if (result != ZPR_SUCCESS) {
        return QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format(QEL_MSG_CANNOT_CREATE_FILE, shown)));
    }
    result = ZPR_File_Open(file->get(), mode);
    if (result != ZPR_SUCCESS) {
        return QEL_ToolStep::Stop(result, QEL_LineWithReason(QEL_Format(QEL_MSG_CANNOT_OPEN_FILE, shown)));
    }
    return QEL_ToolStep::Go();
}
