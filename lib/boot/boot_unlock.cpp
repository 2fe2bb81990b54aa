#include "internal/base/log.h"
#include "internal/dev/boot_lock_state.h"
#include "kelo/boot.h"

int KELOBootUnlock() {
    kelo::BootLockState &state = kelo::BootLock();
    if (state.depth == 0) {
        // The lock that went with this unlock was never taken (its failure is logged
        // there); giving anything back now would free someone else's hold.
        KELO_LOG_OP(LOG_ERR, "boot lock not held by this process, nothing to release");
        return 1;
    }
    if (--state.depth > 0) return 1;

    int result = 1;
    if (state.flagRaised) {
        // Out of the count before the semaphore goes: the kernel never sees a user
        // that does not hold the lock.
        if (!kelo::InstallFlagWrite(false, __func__, __LINE__)) result = 0;
        state.flagRaised = false;
    }
    if (state.semHeld && KELOBootSemSignal() == 0) kelo::LogPrintf(LOG_ERR, "Signal fail");
    return result;
}
