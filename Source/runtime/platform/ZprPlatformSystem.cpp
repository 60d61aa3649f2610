#include "ZprPlatformSystem.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

bool ZPR_PlatformSystem_TryWriteStandardStream(ZPR_StandardStream stream, const char* text, ZPR_Int32 wait_ms) {
    const bool output = stream == ZPR_StandardStream::kOutput;
    std::fflush(output ? stdout : stderr);
    const int fd = output ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t left = std::strlen(text);
    bool taken = left == 0;
    // A pipe that polls writable takes a piece of PIPE_BUF bytes without waiting; the stream is
    // asked again before each further piece, and only the first may be waited for.
    for (int wait = wait_ms; left != 0; wait = 0) {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, wait) != 1 || (entry.revents & POLLOUT) == 0) break;
        const ssize_t count = ::write(fd, text, std::min<std::size_t>(left, PIPE_BUF));
        if (count < 0 && errno == EINTR) continue;
        taken = true;
        if (count <= 0) break;  // a reader that has gone: the text is lost like any other output
        text += count;
        left -= static_cast<std::size_t>(count);
    }
    return taken;
}

void ZPR_PlatformSystem_WriteDebuggerOutput(const char* /*text*/) {}
