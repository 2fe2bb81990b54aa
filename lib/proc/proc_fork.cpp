#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/proc/fork_child.h"
#include "internal/proc/termination.h"
#include "kelo/err.h"
#include "kelo/proc.h"

int KLIBCProcFork(int options) {
    const pid_t parent = ::getpid();
    pid_t pid = kelo::ForkFlushed();
    if (pid < 0) {
        KLIBC_ERR_SET(ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) {
        // A child that the run waits for must not outlive it; a daemon is meant to.
        if (kelo::TerminationArmed() && (options & KLIBC_FORK_DAEMON) == 0 &&
            !kelo::DieWithParent(parent)) {
            ::_exit(1);
        }
        kelo::PrepareForkedChild(options);
        return 0;
    }
    if ((options & KLIBC_FORK_DAEMON) == 0) return pid;

    // Only the middle child is ours to wait for; the grandchild runs on detached.
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno == ECHILD ? 1 : -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}
