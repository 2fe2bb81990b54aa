/*
 * Prepares a freshly forked child according to KLIBC_FORK_* option bits: scheduling priority,
 * environment, file locks, standard streams, inherited descriptors, detachment and working
 * directory. ForkFlushed forks after flushing stdio. CloseDescriptorsFrom3 either closes
 * descriptors 3 and above or marks them close-on-exec. ResetSignalsForExec clears the signal mask
 * and restores the default action for SIGPIPE, both of which would otherwise pass through exec.
 */
#include "internal/proc/fork_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/lock.h"
#include "kelo/proc.h"

namespace kelo {

namespace {
constexpr unsigned kCloseRangeCloexec = 4U;  // CLOSE_RANGE_CLOEXEC
}  // namespace

pid_t ForkFlushed() {
    // Flushing every stdio stream first keeps output still buffered in the parent from being
    // written a second time by the child.
    std::fflush(nullptr);
    return ::fork();
}

void CloseDescriptorsFrom3(bool closeNow) {
    // A flag of 0 closes the whole range from 3 up; CLOSE_RANGE_CLOEXEC only marks it, so the
    // descriptors stay usable until exec.
    if (::syscall(SYS_close_range, 3U, ~0U, closeNow ? 0U : kCloseRangeCloexec) == 0) return;
    // Kernels without close_range: walk up to the descriptor limit.
    struct rlimit lim;
    long max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(lim.rlim_cur)
                   : ::sysconf(_SC_OPEN_MAX);
    // sysconf returns -1 when it gives no limit, and 1024 is used then.
    if (max < 0) max = 1024;
    for (long fd = 3; fd < max; ++fd) {
        if (closeNow) {
            ::close(static_cast<int>(fd));
        } else {
            int fl = ::fcntl(static_cast<int>(fd), F_GETFD);
            if (fl >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, fl | FD_CLOEXEC);
        }
    }
}

void ResetSignalsForExec() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
}

void PrepareForkedChild(int options) {
    if (options & KLIBC_FORK_RESET_PRIORITY) {
        ::setpriority(PRIO_PROCESS, 0, 0);
    }
    if (options & KLIBC_FORK_PATH_ONLY_ENV) {
        const char *path = std::getenv("PATH");
        // The value is copied because clearenv can leave the pointer from getenv dangling.
        std::string keep = path != nullptr ? path : std::string();
        ::clearenv();
        if (path != nullptr) ::setenv("PATH", keep.c_str(), 1);
    }
    // Locks in the lock table are released through it before their descriptors are closed below.
    if (options & (KLIBC_FORK_RELEASE_LOCKS | KLIBC_FORK_CLOSE_FDS)) {
        (void)KLIBCFileLockTableReleaseAll();
    }
    if (options & KLIBC_FORK_NULL_IO) {
        int fd = ::open(SysPathGet(SysPath::DevNull), O_RDWR);
        if (fd >= 0) {
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // When the new descriptor is itself 0, 1 or 2, it is now a standard stream and must
            // stay open.
            if (fd > 2) ::close(fd);
        }
    }
    if (options & KLIBC_FORK_CLOSE_FDS) CloseDescriptorsFrom3(true);
    if (options & KLIBC_FORK_DAEMON) {
        // Second fork: the middle child exits at once and the grandchild carries on as a child it
        // no longer waits for.
        pid_t pid = ::fork();
        if (pid < 0) {
            KELO_ERR("Failed to fork(). errno=[%d/%m]", errno);
            ::_exit(255);
        }
        if (pid > 0) ::_exit(0);
        // A short pause gives the middle child a head start in exiting.
        ::usleep(1);
    }
    // Coming after the daemon fork, setsid runs in a process that is not a process group leader,
    // so it can start a new session.
    if (options & KLIBC_FORK_NEW_SESSION) ::setsid();
    if (options & KLIBC_FORK_CHDIR_ROOT) {
        // Should "/" be unreachable the old directory stays; the child carries on.
        [[maybe_unused]] int ignored = ::chdir("/");
    }
}

}  // namespace kelo
