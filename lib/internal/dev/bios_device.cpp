#include "internal/dev/bios_device.h"

#include <algorithm>
#include <cstring>

#include "internal/dev/device_ioctl.h"

namespace kelo {

int BiosReadClock(int fd, BiosClock *clock) {
    *clock = {};
    return DeviceIoctl(fd, kBiosReadClock, clock);
}

int BiosSetAutoPowerOn(int fd, const KELOPowerOnSchedule &schedule) {
    // The request is read-write: the driver may write back, so it gets its own copy.
    KELOPowerOnSchedule arg = schedule;
    return DeviceIoctl(fd, kBiosSetAutoPowerOn, &arg);
}

int BiosSendHwCommand(int fd, int command, int length, const void *data) {
    BiosHwCommand arg{};
    arg.command = command;
    arg.length = length;
    if (data != nullptr && length > 0) {
        std::memcpy(arg.data, data,
                    std::min<size_t>(static_cast<size_t>(length), sizeof arg.data - 1));
    }
    return DeviceIoctl(fd, kBiosHwCommand, &arg);
}

}  // namespace kelo
