#pragma once
// What every tool step gives back, how its lines are printed and named after the system's reason,
// and the holder of an open file object: shared by the option parsing and the opening of files.

#include <cstdio>
#include <string>

#include "ZprFile.h"
#include "ZprResults.h"

inline constexpr int QEL_TOOL_STATUS_ARGUMENTS = 1;

// Lines naming a file that cannot be made or opened (the system's reason follows).
inline constexpr char QEL_MSG_CANNOT_CREATE_FILE[] = "cannot create file %s";
inline constexpr char QEL_MSG_CANNOT_OPEN_FILE[] = "cannot open file %s";

// What one step asks of the tool: texts to print (standard error first, then standard output),
// and whether the process ends with `status`.
struct QEL_ToolStep {
    bool stop = false;
    int status = 0;
    std::string err;
    std::string out;

    static QEL_ToolStep Go() { return {}; }
    static QEL_ToolStep Stop(int status, std::string err = {}) {
        return QEL_ToolStep{true, status, std::move(err), {}};
    }
};

// A refused command line: the message, status 1.
inline QEL_ToolStep QEL_Refuse(std::string message) {
    return QEL_ToolStep::Stop(QEL_TOOL_STATUS_ARGUMENTS, std::move(message));
}

// printf-style formatting into a std::string.
std::string QEL_Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the step's texts (its standard output lines where QEL_ToolLines says) and tells whether
// the tool must stop.
bool QEL_ToolStep_Emit(const QEL_ToolStep& step);

// Where a tool prints the lines meant for standard output: standard error once one of its outputs
// is "@STDOUT" (QEL_MoveToolLinesToStderr), so that standard output carries the stream and nothing else.
std::FILE* QEL_ToolLines();
void QEL_MoveToolLinesToStderr();

// Called first by every program: a standard descriptor that is closed gets /dev/null, so that no
// file the program opens takes its number and receives the program's lines. Reading "@STDIN" or
// writing "@STDOUT" then fails as on a closed stream.
void QEL_FillClosedStandardFiles();
// The end of a program whose report is its standard output: when the report did not reach it
// (a full disk, a stream closed at the start), the failure naming "@STDOUT" and the system's
// reason is printed and returned; otherwise `status`.
int QEL_FinishReport(int status);

// The system's reason for the failure of the last file call ("No space left on device"), or empty
// when the failure came from no system call.
std::string QEL_SystemReason();
// `line` and its line feed, with ": <reason>" before it when the system gave one: for lines that
// end with the file's name.
std::string QEL_LineWithReason(std::string line);
// `line` and its line feed, with " (<path>: <reason>)", or " (<path>)" without a reason, before it.
std::string QEL_LineNamingFile(std::string line, const char* path);

// Holder of a file object: closed and destroyed on scope exit.
class QEL_FileHolder {
public:
    QEL_FileHolder() = default;
    QEL_FileHolder(const QEL_FileHolder&) = delete;
    QEL_FileHolder& operator=(const QEL_FileHolder&) = delete;
    ~QEL_FileHolder() { Reset(); }

    void Reset();
    ZPR_File* get() const { return file_; }
    ZPR_File** out() {
        Reset();
        return &file_;
    }

private:
    ZPR_File* file_ = nullptr;
};

// Creates the file object of `path` and opens it with `mode`; the message names the file that
// cannot be created or opened (`shown`, when given, in place of `path`).
QEL_ToolStep QEL_OpenFile(const char* path, ZPR_UInt32 mode, QEL_FileHolder* file, const char* shown = nullptr);
