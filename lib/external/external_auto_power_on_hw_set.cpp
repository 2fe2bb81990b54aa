#include <time.h>

#include "internal/base/owners.h"
#include "internal/dev/bios_device.h"
#include "kelo/err.h"
#include "kelo/external.h"

namespace {

// Seconds west of UTC that local time is right now, daylight saving included.
long LocalSecondsWest() {
    ::tzset();
    long west = ::timezone;
    time_t now = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) != nullptr && local.tm_isdst > 0) {
        local.tm_isdst = 0;
        time_t asStandard = ::mktime(&local);
        if (asStandard != static_cast<time_t>(-1)) west -= static_cast<long>(asStandard - now);
    }
    return west;
}

// The controller's clock runs on UTC, the user's schedule on local time. A shift of the
// hour across midnight moves the entry to the neighbouring weekday.
KELOPowerOnEntry ToUtc(KELOPowerOnEntry e, int hoursWest, int minutesWest) {
    int hour = e.hour;
    int minute = e.minute + minutesWest;
    if (minute < 0) {
        --hour;
    } else if (minute >= 60) {
        ++hour;
    }
    minute = (minute + 60) % 60;
    int shifted = hour + hoursWest + 24;
    int dayShift = shifted / 24 - 1;
    uint8_t mask = 0;
    for (int i = 0; i < 7; ++i) {
        if (e.weekdayMask & (1u << i)) mask |= static_cast<uint8_t>(1u << ((i + dayShift + 7) % 7));
    }
    return {static_cast<uint8_t>(minute), static_cast<uint8_t>(shifted % 24), mask};
}

}  // namespace

int KELOAutoPowerOnHwSet(const KELOPowerOnSchedule *schedule) {
    if (schedule == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFd fd(KELOBiosOpen());
    if (!fd.valid()) return -1;

    KELOPowerOnSchedule request = *schedule;
    if (schedule->enabled != 0) {
        long west = LocalSecondsWest();
        int hoursWest = static_cast<int>(west / 3600);
        int minutesWest = static_cast<int>((west - 3600L * hoursWest) / 60);
        int used = schedule->count < 0 ? 0 : schedule->count;
        if (used > 100) used = 100;
        for (int i = 0; i < used; ++i) {
            request.entries[i] = ToUtc(schedule->entries[i], hoursWest, minutesWest);
        }
    }
    if (kelo::BiosSetAutoPowerOn(fd.get(), request) != 0) {
        KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
        return -1;
    }
    fd.reset();
    // The schedule is stored either way; the switch command only tells the controller.
    (void)KELOHwCommandSend(schedule->enabled != 0 ? KELO_HW_CMD_AUTO_POWER_ON_ENABLE
                                                   : KELO_HW_CMD_AUTO_POWER_ON_DISABLE,
                            0, nullptr);
    return 0;
}
