/*
 * Takes the boot lock re-entrantly: only the first take waits on the boot semaphore and, on x86,
 * raises the install flag, while later takes only raise the depth. Returns 1 when held and 0 on
 * failure.
 */
#include "internal/base/log.h"
#include "internal/dev/boot_lock_state.h"
#include "kelo/boot.h"

int KELOBootLock() {
    kelo::BootLockState &state = kelo::BootLock();
    // Waiting again on our own hold would never return.
    if (state.depth > 0) {
        ++state.depth;
        return 1;
    }

    if (!kelo::BootSemChange(-1)) {
        kelo::LogPrintf(LOG_ERR, "Wait fail");
        return 0;
    }
    state.semHeld = true;

    if (KELOPlatformIsX86() != 0) {
        if (!kelo::InstallFlagWrite(true, __func__, __LINE__)) {
            (void)KELOBootSemSignal();
            return 0;
        }
        state.flagRaised = true;
    }
    state.depth = 1;
    return 1;
}
