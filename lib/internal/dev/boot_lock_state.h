// What this process holds of the boot lock. The semaphore's undo flag gives a hold back
// when the process dies; while it lives, only this record keeps it from giving back a
// hold it never took (which would raise the semaphore to two and let two programs
// mount at once) and from taking itself out of the install flag without having counted
// itself in.
#pragma once

#include <sys/types.h>

namespace kelo {

struct BootLockState {
    pid_t owner = 0;          // the process the record describes; a forked child holds nothing
    int depth = 0;            // locks taken and not yet unlocked
    bool semHeld = false;     // the semaphore is down by this process
    bool flagRaised = false;  // this process wrote "1" to the install flag
};

// This process's record (reset when a forked child first looks at it).
[[nodiscard]] BootLockState &BootLock();

// Gets the boot semaphore and changes it by delta with the undo flag (-1 waits while it
// is 0). False, logged ("KELOBootSemGet fail" or "semop fail ..."), when either fails.
[[nodiscard]] bool BootSemChange(short delta);

// Writes "1" or "0" to the install flag. op and line name the caller in the log lines
// "failed to open %s" and "failed to inc/dec refcnt on %s".
[[nodiscard]] bool InstallFlagWrite(bool increment, const char *op, int line);

}  // namespace kelo
