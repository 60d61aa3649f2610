/*
 * Hands out random bytes from the platform generator, or from a test hook while one is set; the
 * hook and its user data are shared process-wide.
 */
#include "QelRandom.h"

#include "ZprPlatformRandom.h"

namespace {

QEL_RandomBytesHook g_hook = nullptr;
void* g_hook_user_data = nullptr;

}  // namespace

ZPR_Result QEL_GetRandomBytes(ZPR_UInt8* buffer, ZPR_Size size) {
    // A null buffer is accepted only for a zero-byte request.
    if (buffer == nullptr && size != 0) return ZPR_ERROR_INVALID_PARAMETERS;
    if (g_hook != nullptr) return g_hook(g_hook_user_data, buffer, size);
    if (ZPR_Platform_GetRandomBytes(buffer, size) != ZPR_SUCCESS) return QEL_ERROR_RANDOM_UNAVAILABLE;
    return ZPR_SUCCESS;
}

void QEL_SetRandomBytesHookForTesting(QEL_RandomBytesHook hook, void* user_data) {
    g_hook = hook;
    g_hook_user_data = user_data;
}
