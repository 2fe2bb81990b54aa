/*
 * Forks via ForkFlushed, and only the child runs PrepareForkedChild with KLIBC_FORK_NULL_IO.
 * Returns the fork's result, or -1 after logging the failure.
 */
#include "internal/base/log.h"
#include "internal/proc/fork_child.h"
#include "kelo/proc.h"

int KLIBCProcForkCloseIO() {
    pid_t pid = kelo::ForkFlushed();
    if (pid < 0) {
        KELO_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) kelo::PrepareForkedChild(KLIBC_FORK_NULL_IO);
    return pid;
}
