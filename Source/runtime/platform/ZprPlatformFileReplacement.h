#pragma once
// Writing a file under a temporary name beside it and renaming it over the file at the end, so
// that the file holds either its old bytes or all the new ones.

#include <string>

#include "ZprResults.h"

// The name a write through `name` creates or replaces: symbolic links followed to the name they
// lead to, whether that exists yet or not. `name` itself when it is no link.
std::string ZPR_PlatformFile_ResolveLinks(const char* name);

// Creates an empty file in the directory of the file that `name` leads to (links followed), under
// that name with a random suffix: with the permission bits, owner and group of the file it
// replaces, or those of a new file. *target gets the name to rename it to, *temporary its own name.
// Fails without leaving anything behind when the file is no regular file (a device, a pipe, a
// directory), when it has other hard links or cannot be written, when its owner and group cannot
// be given to the new file (another user's file, a group the caller is no member of), or when the
// directory takes no new file: the caller then writes to `name` directly. *error (when given) gets
// the system's error of a file that could not be made (no space, no inode, a name too long, a
// directory without write permission), 0 otherwise.
ZPR_Result ZPR_PlatformFile_CreateReplacement(const char* name, std::string* target, std::string* temporary,
                                              int* error = nullptr);

// Removes a file name; nothing when it does not exist.
void ZPR_PlatformFile_Remove(const char* name);
