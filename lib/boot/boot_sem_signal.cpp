/*
 * Gives back this process's hold on the boot semaphore. When the process holds none, it logs and
 * returns 0 without touching the count, and a failed change keeps the hold recorded.
 */
#include "internal/base/log.h"
#include "internal/dev/boot_lock_state.h"
#include "kelo/boot.h"

int KELOBootSemSignal() {
    kelo::BootLockState &state = kelo::BootLock();
    if (!state.semHeld) {
        KELO_LOG_OP(LOG_ERR, "boot semaphore not held by this process, not signalled");
        return 0;
    }
    if (!kelo::BootSemChange(1)) return 0;
    state.semHeld = false;
    return 1;
}
