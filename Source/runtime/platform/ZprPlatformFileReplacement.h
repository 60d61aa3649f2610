#pragma once
// Writing a file under a temporary name beside it and renaming it over the file at the end, so
// that the file holds either its old bytes or all the new ones.

#include <string>

#include "ZprResults.h"

// The name a write through `name` creates or replaces: symbolic links followed to the name they
// lead to, whether that exists yet or not. `name` itself when it is no link.
std::string ZPR_PlatformFile_ResolveLinks(const char* name);

// Creates an empty file in the directory of the file that `name` leads to (links followed), under
// that name with a random suffix: with the permission bits of the file it replaces, or those of a
// new file. *target gets the name to rename it to, *temporary its own name. Fails without creating
// anything when the file is no regular file (a device, a pipe, a directory), when it has other
// hard links or cannot be written, or when the directory takes no new file: the caller then writes
// to `name` directly.
ZPR_Result ZPR_PlatformFile_CreateReplacement(const char* name, std::string* target, std::string* temporary);

// Removes a file name; nothing when it does not exist.
void ZPR_PlatformFile_Remove(const char* name);
