#pragma once
// Whether two file names lead to one file on disk (device and inode), for tools that must not
// overwrite their own input.

#include "ZprPlatformFile.h"

// True when both names exist and are one regular file (links and different spellings included).
bool ZPR_PlatformFile_IsSameRegularFile(const char* name_a, const char* name_b);

// A file given by its name, or by an open descriptor when the name is null.
struct ZPR_PlatformFileRef {
    const char* name = nullptr;
    ZPR_PlatformFile descriptor = ZPR_PLATFORM_FILE_INVALID;
};
// As ZPR_PlatformFile_IsSameRegularFile, for files given by name or by descriptor (a standard
// stream redirected from or to a file).
bool ZPR_PlatformFile_AreSameRegularFile(ZPR_PlatformFileRef a, ZPR_PlatformFileRef b);

// What a name says of a descriptor: /dev/stdin, /dev/stdout, /dev/stderr and <dir>/<n> where <dir>
// is this process's descriptor directory (/dev/fd, /proc/self/fd, /proc/<pid>/fd,
// /proc/thread-self/fd, in any spelling), or a link leading to one. kOpen: <n> was open when the
// program started (ZPR_PlatformFile_WasOpenAtStart); kClosed: it was not, so the name leads to no
// file the caller gave, or to one this program opened since; kNone: no descriptor's name.
enum class ZPR_DescriptorName { kNone, kOpen, kClosed };
ZPR_DescriptorName ZPR_PlatformFile_NameOfDescriptor(const char* name, ZPR_PlatformFile* descriptor);
// True when writing to `name` would reopen a descriptor the caller gave (kOpen above); *descriptor
// gets its number.
bool ZPR_PlatformFile_NamesDescriptor(const char* name, ZPR_PlatformFile* descriptor);

// True when writing to both names would write one file: both name one existing regular file, or
// neither exists yet and both name one entry of one directory (so a run would create it twice),
// symbolic links followed to the names they lead to.
bool ZPR_PlatformFile_NamesSameFile(const char* name_a, const char* name_b);
