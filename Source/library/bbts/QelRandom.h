#pragma once
// The system's only source of randomness: traffic keys and IVs of the encrypt side.

#include "ZprResults.h"

// Fills `size` bytes from the operating system's cryptographic random generator; -120016 when it
// is unavailable or fails.
ZPR_Result QEL_GetRandomBytes(ZPR_UInt8* buffer, ZPR_Size size);

// Tests only: routes every request to `hook` (to make keys repeatable or to force -120016); NULL
// restores the system generator. Nothing in the product sets it.
using QEL_RandomBytesHook = ZPR_Result (*)(void* user_data, ZPR_UInt8* buffer, ZPR_Size size);
void QEL_SetRandomBytesHookForTesting(QEL_RandomBytesHook hook, void* user_data);
