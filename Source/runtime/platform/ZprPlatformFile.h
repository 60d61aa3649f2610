#pragma once
// POSIX file calls behind the file object and file streams. Names are UTF-8 and passed to the
// system unchanged. Failures are mapped to result codes by ZPR_MapPlatformFileError.

#include "ZprResults.h"

using ZPR_PlatformFile = int;
inline constexpr ZPR_PlatformFile ZPR_PLATFORM_FILE_INVALID = -1;

enum class ZPR_StandardFile { kInput = 0, kOutput = 1, kError = 2 };

struct ZPR_PlatformOpenMode {
    bool read;
    bool write;
    bool create;    // create the file when missing
    bool truncate;  // cut an existing file to length 0 (with create: always; without: must exist)
};

// Errno value to result: ENOENT/ENOTDIR -10700; EACCES/EPERM/EISDIR/EROFS/ETXTBSY -10007; any
// other value (including 0, which a failure must never turn into success) -1.
ZPR_Result ZPR_MapPlatformFileError(int error);

// What a name leads to (links followed).
enum class ZPR_PlatformFileKind { kMissing, kRegular, kDirectory, kFifo, kOther };
ZPR_PlatformFileKind ZPR_PlatformFile_KindOf(const char* name);

// Opens with O_CLOEXEC; a directory gives -10007. Neither read nor write opens for size queries.
ZPR_Result ZPR_PlatformFile_Open(const char* name, ZPR_PlatformOpenMode mode, ZPR_PlatformFile* out);
// Creates a file that does not exist yet and opens it for writing (O_EXCL): the system's error
// EEXIST (-10004, ZPR_ERROR_INVALID_STATE) when a file of that name exists, whoever made it. The
// creation never waits.
ZPR_Result ZPR_PlatformFile_CreateNew(const char* name, ZPR_PlatformFile* out);
// Whether a name leads to the open file (same device and inode): false once the name was removed
// or made to lead to another file.
bool ZPR_PlatformFile_NameLeadsTo(const char* name, ZPR_PlatformFile file);
// Opens an existing file for reading only when it is a regular file, without waiting on the open:
// a FIFO, device or directory gives -10009 and is closed before anything is read from it.
ZPR_Result ZPR_PlatformFile_OpenRegularForReading(const char* name, ZPR_PlatformFile* out);
ZPR_PlatformFile ZPR_PlatformFile_GetStandard(ZPR_StandardFile which);
// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no file
// the process opens later takes its number and receives the text meant for that stream. Called
// once at the start of a program; the descriptors found closed are remembered, and so are the
// descriptors open then (ZPR_PlatformFile_WasOpenAtStart).
void ZPR_PlatformFile_FillClosedStandard();
// Whether a descriptor was open when the program started (0-2 not closed then): one the caller
// gave. Before ZPR_PlatformFile_FillClosedStandard has run, whether it is open now.
bool ZPR_PlatformFile_WasOpenAtStart(ZPR_PlatformFile file);
// The descriptor of a standard stream for reading or writing the stream itself: -10007 (the
// system's error EBADF) when it is closed, or was closed when the program started and holds
// /dev/null in its place.
ZPR_Result ZPR_PlatformFile_OpenStandard(ZPR_StandardFile which, ZPR_PlatformFile* out);
// Writes out what stdio holds for standard output and tells whether every write to it succeeded
// (the system's error is kept for ZPR_PlatformFile_GetLastError); a standard output that was
// closed when the program started took nothing.
ZPR_Result ZPR_PlatformFile_FlushStandardOutput();
// A new descriptor (close-on-exec) of the same open file, sharing its position.
ZPR_Result ZPR_PlatformFile_Duplicate(ZPR_PlatformFile file, ZPR_PlatformFile* out);
// As ZPR_PlatformFile_Duplicate, for a descriptor the caller gave: -10007 (the system's error
// EBADF) when it was not open when the program started (ZPR_PlatformFile_WasOpenAtStart).
ZPR_Result ZPR_PlatformFile_DuplicateGiven(ZPR_PlatformFile file, ZPR_PlatformFile* out);
bool ZPR_PlatformFile_IsStandard(ZPR_PlatformFile file);
// Closes the descriptor unless it is standard input, output or error.
void ZPR_PlatformFile_Close(ZPR_PlatformFile file);

// One read (retried on EINTR); success with 0 bytes at the end of the file.
ZPR_Result ZPR_PlatformFile_Read(ZPR_PlatformFile file, void* buffer, ZPR_Size n, ZPR_Size* bytes_read);
// Writes the whole count unless the system fails part-way (retried on EINTR and short writes).
ZPR_Result ZPR_PlatformFile_Write(ZPR_PlatformFile file, const void* data, ZPR_Size n, ZPR_Size* bytes_written);
ZPR_Result ZPR_PlatformFile_SeekFromStart(ZPR_PlatformFile file, ZPR_UInt64 offset);
ZPR_Result ZPR_PlatformFile_SeekToEnd(ZPR_PlatformFile file, ZPR_UInt64* new_position);
// Size of a regular file; 0 for pipes, terminals and other non-regular files.
ZPR_Result ZPR_PlatformFile_GetSize(ZPR_PlatformFile file, ZPR_UInt64* size);
bool ZPR_PlatformFile_IsRegular(ZPR_PlatformFile file);
// Cuts or extends the file to `size` bytes; the position stays where it was.
ZPR_Result ZPR_PlatformFile_SetSize(ZPR_PlatformFile file, ZPR_UInt64 size);
// Allocates disk space for the first `size` bytes of a regular file, so that writes within them
// cannot fail for want of space; the file's size and bytes stay as they were when it is longer,
// and it is extended with zeros otherwise. Nothing is allocated where the file's blocks hold them
// already. On failure the file is put back to its size before the call, which frees what the
// attempt took (some file systems extend the file before they find no room).
ZPR_Result ZPR_PlatformFile_Reserve(ZPR_PlatformFile file, ZPR_UInt64 size);
// Takes the exclusive advisory lock of the open file without waiting: -10007 with the system's
// error EWOULDBLOCK while another process holds it; success without a lock on a file system that
// has none. Released when the last descriptor of this open file is closed.
ZPR_Result ZPR_PlatformFile_TryLock(ZPR_PlatformFile file);

// Renames `from` over `to` (one file system): `to` holds the old file or the new one, never neither.
ZPR_Result ZPR_PlatformFile_Rename(const char* from, const char* to);

// The system's error (errno value) of the last open, read, write, seek, size query, size change or rename on this
// thread, or 0 when that call succeeded or failed without a system error: what a program tells
// the user about a failed file step.
int ZPR_PlatformFile_GetLastError();
// True for the system's errors of a file system without room: no space, no inode, no quota left.
bool ZPR_PlatformFile_IsNoRoomError(int error);
// The system's text for an error value ("No space left on device"), written into `text` when the
// system needs room for it; gives the text.
const char* ZPR_PlatformFile_DescribeError(int error, char* text, ZPR_Size size);
