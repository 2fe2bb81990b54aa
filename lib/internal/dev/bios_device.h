// Requests to the BIOS device: the real request numbers and argument layouts.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

#include "kelo/external.h"

namespace kelo {

struct BiosClock {
    uint8_t bytes[7];  // 0 seconds, 1 minutes, 2 hours
};

struct BiosHwCommand {
    int64_t command;
    int64_t length;
    char data[128];  // at most 127 bytes of data; the last byte stays 0
};

inline constexpr unsigned long kBiosReadClock = 0xC0074B05;
inline constexpr unsigned long kBiosSetAutoPowerOn = 0xC1344B13;
inline constexpr unsigned long kBiosHwCommand = 0xC0904B01;
static_assert(kBiosReadClock == _IOWR('K', 0x05, BiosClock));
static_assert(kBiosSetAutoPowerOn == _IOWR('K', 0x13, KELOPowerOnSchedule));
static_assert(kBiosHwCommand == _IOWR('K', 0x01, BiosHwCommand));

// Each returns the request's result: 0, or -1 with errno set.
[[nodiscard]] int BiosReadClock(int fd, BiosClock *clock);
[[nodiscard]] int BiosSetAutoPowerOn(int fd, const KELOPowerOnSchedule &schedule);
[[nodiscard]] int BiosSendHwCommand(int fd, int command, int length, const void *data);

}  // namespace kelo
