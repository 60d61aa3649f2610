#include "ZprPlatformSystem.h"

#include <poll.h>
#include <unistd.h>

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

bool ZPR_PlatformSystem_TryWriteStandardOutput(const char* text) {
    std::fflush(stdout);
    pollfd entry{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) return false;
    std::size_t left = std::strlen(text);
    while (left != 0) {
        const ssize_t count = ::write(STDOUT_FILENO, text, left);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // a reader that has gone: the line is lost like any other output
        text += count;
        left -= static_cast<std::size_t>(count);
    }
    return true;
}

void ZPR_PlatformSystem_WriteDebuggerOutput(const char* /*text*/) {}
