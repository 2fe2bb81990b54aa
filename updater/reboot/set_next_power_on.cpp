/*
 * Schedules a single hardware power-on two or three minutes ahead. It first waits out hwmgrd. It
 * then reads the hour, minute and second from the local clock inside the installer's ramdisk, or
 * from the BIOS clock otherwise. Finally it hands one schedule entry with the computed minute and
 * hour to the controller.
 */
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/dev/bios_device.h"
#include "kelo/external.h"
#include "kelo/proc.h"
#include "updater/reboot/reboot.h"

namespace {

// hwmgrd gets up to five one-second checks, then SIGKILL and a further three-second wait.
constexpr int kHwmgrdChecks = 5;

// hwmgrd talks to the same controller; it must be gone before the schedule is set.
void WaitForHwmgrd() {
    int pid = KLIBCProcReadPidFile(kelo::SysPathGet(kelo::SysPath::HwmgrdPidFile));
    // With no readable pid there is nothing to wait for.
    if (pid <= 0) return;
    for (int left = kHwmgrdChecks; left > 0; --left) {
        if (!KLIBCProcAlive(pid)) return;
        KELO_ERR("Waiting for hwmgrd terminatation --- %d", left);
        ::sleep(1);
    }
    KELO_ERR("Send SIGKILL to Hwmgrd");
    ::kill(pid, SIGKILL);
    ::sleep(3);
}

struct ClockTime {
    int seconds, minutes, hours;
};

int CurrentTime(ClockTime *now) {
    if (::access(kelo::SysPathGet(kelo::SysPath::Initrd), F_OK) == 0) {
        time_t t = ::time(nullptr);
        struct tm local;
        ::localtime_r(&t, &local);
        *now = {local.tm_sec, local.tm_min, local.tm_hour};
        return 0;
    }
    kelo::UniqueFd bios(KELOBiosOpen());
    if (!bios.valid()) {
        KELO_ERR("Failed to get device.");
        return -1;
    }
    kelo::BiosClock clock;
    if (kelo::BiosReadClock(bios.get(), &clock) != 0) {
        KELO_ERR("Failed to get current time.");
        return -1;
    }
    *now = {clock.bytes[0], clock.bytes[1], clock.bytes[2]};
    return 0;
}

}  // namespace

int UPDTSetNextPowerOn() {
    WaitForHwmgrd();
    ClockTime now;
    if (CurrentTime(&now) != 0) return -1;

    // Two minutes ahead, three once the current minute is half gone, so the power-off
    // always has at least a minute and a half.
    int minute = now.minutes + 2 + (now.seconds > 29 ? 1 : 0);
    int hour = now.hours;
    // At 23:58:45, 58 + 2 + 1 gives 61, which becomes minute 1 of hour 24, and the next check
    // wraps hour 24 to 0.
    if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour > 23) hour -= 24;

    KELOPowerOnSchedule schedule{};
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 0x7F};
    if (KELOAutoPowerOnHwSet(&schedule) != 0) {
        KELO_ERR("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}
