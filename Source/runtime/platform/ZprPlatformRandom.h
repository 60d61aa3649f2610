#pragma once
// Cryptographically strong random bytes from the kernel.

#include "ZprResults.h"

// Fills `size` bytes from getrandom(), retrying on interruption and short reads, and falls back to
// /dev/urandom when the kernel lacks the call (or a sandbox refuses it). 0 on success, ZPR_FAILURE when no strong source
// could serve the whole request (the buffer then holds no usable bytes).
ZPR_Result ZPR_Platform_GetRandomBytes(void* buffer, ZPR_Size size);

// The fallback path on its own: reads `size` bytes from a random device node.
ZPR_Result ZPR_Platform_ReadRandomDevice(const char* path, void* buffer, ZPR_Size size);
