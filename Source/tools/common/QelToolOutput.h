#pragma once
// The files a run writes: claiming them, opening them, and giving them their names at the end.
//
// A regular file (or a name not made yet) is written under a temporary name beside it and takes its
// own name only when the run succeeds, so a failed or interrupted run leaves an existing file as it
// was and no partial output behind. Where no temporary file can take the old file's place (other
// hard links, another user's file, a directory that takes no new file) the file is written in
// place: opened without cutting it, and cut only when the run's first bytes are ready and room for
// the output is allocated, so a run refused before then, or one that would find no room, leaves it
// as it was. Standard output, pipes and devices are written directly.

#include <functional>
#include <initializer_list>
#include <string>

#include "QelToolStep.h"
#include "ZprObject.h"
#include "ZprPlatformFile.h"

inline constexpr char QEL_MSG_SAME_FILE[] =
    "ERROR: input and output are the same file (%s)\n";
inline constexpr char QEL_MSG_SAME_OUTPUT[] = "ERROR: two outputs are the same file (%s)\n";
inline constexpr char QEL_MSG_OUTPUT_BUSY[] = "ERROR: another run is writing the output (%s)\n";
inline constexpr char QEL_MSG_NO_ROOM[] =
    "ERROR: no room can be reserved for the output before the input is read (%s)\n";
inline constexpr char QEL_MSG_CANNOT_READ_INPUT[] = "ERROR: cannot read the input, error %d";
inline constexpr char QEL_MSG_192_BYTE_PACKETS[] =
    "ERROR: the input has 192-byte packets (M2TS), not a transport stream of 188-byte packets\n";

// Output held back from a file written in place until the run's first bytes are ready: past this
// size the file is cut and written, so memory stays bounded.
inline constexpr ZPR_Size QEL_TOOL_MAX_HELD_OUTPUT = 64 * 1024 * 1024;

// Declares the files a run writes: refuses two that name one file (also one not made yet), and
// moves the tool's lines to standard error when one of them is standard output ("@STDOUT", or a
// name of descriptor 1 such as /dev/stdout).
QEL_ToolStep QEL_ClaimOutputs(std::initializer_list<const char*> outputs);

// The step of opening an output that failed: kBusy, another run writes the file in place; kNoRoom,
// a file written in place for want of room whose room cannot be reserved (the input's size is not
// known).
enum class QEL_OutputFailure { kNone, kCreate, kOpen, kStream, kBusy, kNoRoom };

// "ERROR: no transport stream packet found in the input (<path>)" and its line feed.
std::string QEL_NoPacketLine(const char* path);

class QEL_HeldOutputFile;

class QEL_ToolOutput {
public:
    QEL_ToolOutput();
    QEL_ToolOutput(const QEL_ToolOutput&) = delete;
    QEL_ToolOutput& operator=(const QEL_ToolOutput&) = delete;
    // A run that did not commit removes its temporary file and leaves a file written in place uncut.
    ~QEL_ToolOutput();

    // Chooses where the bytes of the output `path` go, making the temporary file when there is one.
    // A name of an open descriptor (/dev/stdout, /dev/fd/<n>) is written through that descriptor.
    void Prepare(const char* path);
    // The size of the input the output is made from, when known: a file written in place is cut
    // only once room for an output of this input is allocated. Without the size, a file written in
    // place because its file system had no room for a temporary file is not opened at all. Before
    // Open.
    void ReserveForInput(ZPR_UInt64 input_size, bool input_size_known);
    // A small output (an ECM, rotation points): what is written is held and reaches the file at
    // Commit, where a file written in place is cut once room for exactly those bytes is allocated.
    // Before Open.
    void HoldWhole();
    // The line telling why the output is written in place when the system refused its temporary
    // file (no space, a name too long), for the run to print once the output is written or opened;
    // empty otherwise.
    std::string InPlaceNote() const;
    // The name to write to: the temporary file, the standard stream, or the output itself.
    const char* WritePath() const {
        return !temporary_.empty() ? temporary_.c_str() : standard_ != nullptr ? standard_ : path_;
    }
    // Opens what Prepare chose for writing and takes its stream: a temporary file or a standard
    // stream through a file object in `file`, a file written in place opened without cutting it.
    ZPR_Result Open(QEL_FileHolder* file, ZPR_Ref<ZPR_OutputStream>* stream, QEL_OutputFailure* failed);
    // The first bytes written to a file in place wait until `ready` tells that the run took its input
    // (bounded by QEL_TOOL_MAX_HELD_OUTPUT); without it the first write cuts the file.
    void HoldUntil(std::function<bool()> ready);
    // Writes what was held back, and gives the temporary file the output's name; the step names the
    // output on failure.
    QEL_ToolStep Commit();
    // Removes the temporary file, or a file the run made in place; what was held back is dropped.
    void Discard();

private:
    bool RefusedForWantOfRoom() const;
    // Opens the output written in place: an existing file as it is, or a file made here.
    ZPR_Result OpenInPlace(ZPR_PlatformFile* handle, bool* created, QEL_OutputFailure* failed);

    const char* path_ = nullptr;
    const char* standard_ = nullptr;  // the standard stream a device name leads to
    int descriptor_ = -1;             // another descriptor a device name leads to
    bool reserve_known_ = false;
    bool whole_ = false;
    ZPR_UInt64 reserve_ = 0;
    bool held_for_removal_ = false;
    std::string target_;
    std::string temporary_;
    int refused_temporary_ = 0;  // the system's error
    QEL_HeldOutputFile* in_place_ = nullptr;  // one reference
    std::string made_in_place_;  // a file this run made in place: a stop signal removes it
};

// Readiness tests for HoldUntil over a protection stream: the PMT of the programme to protect was
// read; a packet was decrypted with a verified key stream message.
std::function<bool()> QEL_OnceProgrammeRead(ZPR_Interface* stream);
std::function<bool()> QEL_OnceDecrypting(ZPR_Interface* stream);

// Prepares the output and opens it for writing with its stream; messages name `path` as the user
// gave it.
QEL_ToolStep QEL_OpenOutput(const char* path, QEL_ToolOutput* output, QEL_FileHolder* file,
                            ZPR_Ref<ZPR_OutputStream>* stream);

// The step that ends a run: on success the outputs get what was held back and take their names, in
// order (a failure turns the step into that failure); otherwise they are discarded.
QEL_ToolStep QEL_FinishOutputs(QEL_ToolStep step, std::initializer_list<QEL_ToolOutput*> outputs);

// The input and output files of a tool with their streams.
struct QEL_ToolFiles {
    QEL_FileHolder input_file;
    QEL_ToolOutput output_target;
    QEL_FileHolder output_file;
    ZPR_Ref<ZPR_InputStream> input;
    ZPR_Ref<ZPR_OutputStream> output;
};

// True when both paths name one existing regular file; "@STDIN", "@STDOUT" and "@STDERR" stand for the
// file their stream was redirected from or to.
bool QEL_IsSameFile(const char* input_path, const char* output_path);

// True when the first bytes of an input hold 192-byte packets (4 bytes before each sync byte)
// rather than 188-byte ones: most of their sync positions hold the sync byte, and more than on
// the 188-byte grid.
bool QEL_Has192BytePackets(const ZPR_UInt8* bytes, ZPR_Size size);

// Opens the input for reading and takes its stream. An input that cannot be read is refused naming
// it and the system's reason, one without a byte with -120001 naming it, and one of 192-byte
// packets when asked; the stream given out still starts with the first bytes looked at.
QEL_ToolStep QEL_OpenInput(const char* input_path, QEL_FileHolder* file, ZPR_Ref<ZPR_InputStream>* input,
                           bool refuse_192_byte_packets);

// Opens the input for reading and the output for writing (QEL_OpenOutput) and takes their
// streams. The run is refused before anything is opened when both name the same file, and before
// the output is opened when the input has 192-byte packets, holds no byte (-120001, naming the
// input) or cannot be read (naming the input and the system's reason); the input stream given out
// then still starts with the first bytes that were looked at. A file written in place for want of
// room reserves room for an output of the input's size.
QEL_ToolStep QEL_OpenInputAndOutput(const char* input_path, const char* output_path,
                                    QEL_ToolFiles* files);

