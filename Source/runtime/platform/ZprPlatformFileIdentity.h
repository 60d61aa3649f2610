#pragma once
// Whether two file names lead to one file on disk (device and inode), for tools that must not
// overwrite their own input.

// True when both names exist and are one regular file (links and different spellings included).
bool ZPR_PlatformFile_IsSameRegularFile(const char* name_a, const char* name_b);

// True when writing to both names would write one file: both name one existing regular file, or
// neither exists yet and both name one entry of one directory (so a run would create it twice),
// symbolic links followed to the names they lead to.
bool ZPR_PlatformFile_NamesSameFile(const char* name_a, const char* name_b);
