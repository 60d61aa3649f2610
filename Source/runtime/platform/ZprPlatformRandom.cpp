/*
 * Fills a buffer with bytes from getrandom(), and reads /dev/urandom instead when the call is
 * missing or refused. Both loops repeat until every byte is filled, retrying on EINTR.
 */
#include "ZprPlatformRandom.h"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr const char* kRandomDevice = "/dev/urandom";

}  // namespace

ZPR_Result ZPR_Platform_ReadRandomDevice(const char* path, void* buffer, ZPR_Size size) {
    // A null buffer is accepted only with size 0, which opens and closes the device and succeeds.
    if (path == nullptr || (buffer == nullptr && size != 0)) return ZPR_FAILURE;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ZPR_FAILURE;

    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t left = size;
    ZPR_Result result = ZPR_SUCCESS;
    while (left != 0) {
        const ssize_t got = ::read(fd, out, left);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes is the device's end of file; without this check the loop would never
        // finish.
        if (got <= 0) {
            result = ZPR_FAILURE;
            break;
        }
        out += got;
        left -= static_cast<std::size_t>(got);
    }
    ::close(fd);
    return result;
}

ZPR_Result ZPR_Platform_GetRandomBytes(void* buffer, ZPR_Size size) {
    if (buffer == nullptr && size != 0) return ZPR_FAILURE;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t left = size;
    while (left != 0) {
        const ssize_t got = ::getrandom(out, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Only the bytes still missing are read from the device, and those getrandom already
            // gave stay in place.
            if (errno == ENOSYS || errno == EPERM) return ZPR_Platform_ReadRandomDevice(kRandomDevice, out, static_cast<ZPR_Size>(left));
            return ZPR_FAILURE;
        }
        // A call that gives nothing would leave `left` unchanged and loop forever.
        if (got == 0) return ZPR_FAILURE;
        out += got;
        left -= static_cast<std::size_t>(got);
    }
    return ZPR_SUCCESS;
}
