#pragma once
// Whether two file names lead to one file on disk (device and inode), for tools that must not
// overwrite their own input.

// True when both names exist and are one regular file (links and different spellings included).
bool ZPR_PlatformFile_IsSameRegularFile(const char* name_a, const char* name_b);
