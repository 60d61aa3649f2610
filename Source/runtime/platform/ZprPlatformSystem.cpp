#include "ZprPlatformSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

void ZPR_PlatformSystem_GetTime(ZPR_Int64* seconds, ZPR_UInt32* milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *seconds = static_cast<ZPR_Int64>(now.tv_sec);
    *milliseconds = static_cast<ZPR_UInt32>(now.tv_nsec / 1000000);
}

void ZPR_PlatformSystem_Sleep(ZPR_UInt32 milliseconds) {
    timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec rest{};
    while (nanosleep(&wait, &rest) != 0 && errno == EINTR) wait = rest;
}

ZPR_Result ZPR_PlatformSystem_GetEnvironment(const char* name, const char** value) {
    *value = nullptr;
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr) return ZPR_ERROR_INVALID_PARAMETERS;
    const char* found = std::getenv(name);
    if (found == nullptr) return ZPR_ERROR_NO_SUCH_ITEM;
    *value = found;
    return ZPR_SUCCESS;
}

void ZPR_PlatformSystem_WriteStandardOutput(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void ZPR_PlatformSystem_WriteDebuggerOutput(const char* /*text*/) {}
