/*
 * Sends each device request to the test backend when one is set, otherwise straight to ioctl().
 */
#include "internal/dev/device_ioctl.h"

#include <sys/ioctl.h>

namespace kelo {
namespace {
// Empty until a test sets it; one per process.
test::IoctlBackend g_backend;
}

int DeviceIoctl(int fd, unsigned long request, void *arg) {
    if (g_backend) return g_backend(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

namespace test {
void SetIoctlBackend(IoctlBackend backend) {
    g_backend = std::move(backend);
}
}  // namespace test

}  // namespace kelo
