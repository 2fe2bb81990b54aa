// Auto power-on and the hardware command channel to the power controller, reached
// through the BIOS device or, where the platform has one, the second serial port.
#pragma once

#include <cstdint>

struct KELOPowerOnEntry {
    uint8_t minute;       // 0-59
    uint8_t hour;         // 0-23
    uint8_t weekdayMask;  // bit i: weekday i
};

// Also the argument of the BIOS device's set-auto-power-on request, byte for byte.
struct KELOPowerOnSchedule {
    int32_t count;    // entries in use
    int32_t enabled;  // 0: auto power-on off
    KELOPowerOnEntry entries[100];
};
static_assert(sizeof(KELOPowerOnSchedule) == 308, "the BIOS request takes 308 bytes");

// Hardware commands that switch the controller's auto power-on.
#define KELO_HW_CMD_AUTO_POWER_ON_ENABLE 0x5700
#define KELO_HW_CMD_AUTO_POWER_ON_DISABLE 0x5701

int KELOAutoPowerOnHwSet(const KELOPowerOnSchedule *schedule);
int KELOHwCommandSend(int command, int length, const void *data);
int KELOBiosOpen();
int KELOUart2Setup(int fd);
int KELOUart2Supported();
