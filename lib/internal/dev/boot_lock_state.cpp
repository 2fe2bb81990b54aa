#include "internal/dev/boot_lock_state.h"

#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/termination.h"
#include "kelo/boot.h"

namespace kelo {

BootLockState &BootLock() {
    static BootLockState state;
    // A forked child has no undo record of its own for its parent's hold, so it must
    // never give that hold back.
    if (state.owner != ::getpid()) {
        state = BootLockState{};
        state.owner = ::getpid();
    }
    return state;
}

bool BootSemChange(short delta) {
    int id = -1;
    if (KELOBootSemGet(&id) == 0) {
        LogPrintf(LOG_ERR, "KELOBootSemGet fail");
        return false;
    }
    struct sembuf op = {0, delta, SEM_UNDO};
    int rc;
    do {
        rc = ::semop(id, &op, 1);
        // A run that is leaving on a termination request stops waiting for the lock;
        // everything else that interrupts the wait waits again.
    } while (rc != 0 && errno == EINTR && !(delta < 0 && TerminationStopsChildren()));
    if (rc != 0) {
        LogPrintf(LOG_ERR, "semop fail semid %d errno %d", id, errno);
        return false;
    }
    return true;
}

bool InstallFlagWrite(bool increment, const char *op, int line) {
    const char *path = SysPathGet(SysPath::InstallFlag);
    UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        LogPrintf(LOG_ERR, "%s(%d): failed to open %s", op, line, path);
        return false;
    }
    // The kernel counts one user per "1" and drops one per "0": exactly one byte each.
    ssize_t n;
    do {
        n = ::write(fd.get(), increment ? "1" : "0", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        LogPrintf(LOG_ERR, "%s(%d): failed to %s refcnt on %s", op, line, increment ? "inc" : "dec",
                  path);
        return false;
    }
    return true;
}

}  // namespace kelo
