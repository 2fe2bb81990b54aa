// The one door to the appliance's firmware drivers (the BIOS device and the flash).
// Every request to them goes through DeviceIoctl, so unit tests can put an emulation of
// the device in place of the kernel and see the exact request numbers and layouts.
#pragma once

#include <functional>

namespace kelo {

// arg is what ioctl() takes: a pointer to the request's layout, or a value cast to one.
[[nodiscard]] int DeviceIoctl(int fd, unsigned long request, void *arg);

namespace test {
using IoctlBackend = std::function<int(int fd, unsigned long request, void *arg)>;
// Test-only: serve every device request from backend; an empty one restores ioctl().
void SetIoctlBackend(IoctlBackend backend);
}  // namespace test

}  // namespace kelo
