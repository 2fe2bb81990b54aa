#include "internal/proc/termination.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/owners.h"

namespace kelo {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A child gets this long to end on SIGTERM before SIGKILL: enough for a copy to close
// its file, short enough that the framework's own patience is not used up.
constexpr int kGraceMs = 3000;

// While a pidfd cannot be had, waits look at the child this often.
constexpr int kFallbackPollMs = 50;

volatile sig_atomic_t gRequest = 0;
bool gArmed = false;
bool gHeld = false;
int gRunToEnd = 0;  // active ChildrenRunToEnd scopes

extern "C" void OnTerminationSignal(int sig) {
    if (gRequest == 0) gRequest = sig;
}

sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals) sigaddset(&set, sig);
    return set;
}

long long NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

timespec MsToTimespec(long long ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return ts;
}

int PidFdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits until fd is readable (fd -1: never) or the timeout (-1: none) passes. With
// stopOnRequest the termination signals are let through only inside ppoll, so a
// request that comes between the check and the wait still ends the wait. Returns false
// when a request stopped it.
bool WaitReadable(int fd, long long timeoutMs, bool stopOnRequest) {
    pollfd p{fd, POLLIN, 0};
    timespec ts = MsToTimespec(timeoutMs < 0 ? 0 : timeoutMs);
    const timespec *limit = timeoutMs < 0 ? nullptr : &ts;
    if (!stopOnRequest) {
        (void)::ppoll(&p, 1, limit, nullptr);
        return true;
    }
    sigset_t block = TerminationSet();
    sigset_t old;
    ::sigprocmask(SIG_BLOCK, &block, &old);
    bool stopped = TerminationStopsChildren();
    if (!stopped) {
        (void)::ppoll(&p, 1, limit, &old);
        stopped = TerminationStopsChildren();
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return !stopped;
}

ChildStatus FromWaitStatus(int status) {
    ChildStatus st;
    st.rawStatus = status;
    if (WIFSIGNALED(status)) {
        st.state = ChildStatus::State::Signaled;
        st.termSignal = WTERMSIG(status);
    } else {
        st.state = ChildStatus::State::Exited;
        st.exitStatus = WEXITSTATUS(status);
    }
    return st;
}

ChildStatus FromWaitError(int err) {
    ChildStatus st;
    st.error = err;
    st.state = err == ECHILD ? ChildStatus::State::Lost : ChildStatus::State::WaitFailed;
    return st;
}

// Reaps the child if it has ended (or waiting for it fails). False while it runs.
bool TryReap(pid_t pid, ChildStatus *st) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    *st = r < 0 ? FromWaitError(errno) : FromWaitStatus(status);
    return true;
}

ChildStatus BlockingWait(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? FromWaitError(errno) : FromWaitStatus(status);
}

void SignalChild(pid_t pid, bool groupLeader, int sig) {
    if (groupLeader) (void)::kill(-pid, sig);
    (void)::kill(pid, sig);
}

}  // namespace

void TerminationCatch() {
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    // Plain reads and writes carry on; waits and sleeps look at the request themselves.
    sa.sa_flags = SA_RESTART;
    for (int sig : kTerminationSignals) ::sigaction(sig, &sa, nullptr);
    gArmed = true;
}

bool TerminationArmed() {
    return gArmed;
}

int TerminationRequested() {
    return gRequest;
}

void TerminationHold() {
    gHeld = true;
}

bool TerminationStopsChildren() {
    return gArmed && !gHeld && gRunToEnd == 0 && gRequest != 0;
}

ChildrenRunToEnd::ChildrenRunToEnd(bool active) : active_(active) {
    if (active_) ++gRunToEnd;
}

ChildrenRunToEnd::~ChildrenRunToEnd() {
    if (active_) --gRunToEnd;
}

bool SleepUnlessTerminated(int milliseconds) {
    long long deadline = NowMs() + milliseconds;
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0) return !TerminationStopsChildren();
        if (!WaitReadable(-1, left, gArmed)) return false;
    }
}

ChildStatus StopChild(pid_t pid) {
    const bool leader = ::getpgid(pid) == pid;
    UniqueFd pidfd(PidFdOpen(pid));
    SignalChild(pid, leader, SIGTERM);
    ChildStatus st;
    const long long deadline = NowMs() + kGraceMs;
    bool ended = TryReap(pid, &st);
    while (!ended) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            SignalChild(pid, leader, SIGKILL);
            st = BlockingWait(pid);
            break;
        }
        (void)WaitReadable(pidfd.get(), pidfd.valid() ? left : kFallbackPollMs, false);
        ended = TryReap(pid, &st);
    }
    // Whatever the child left running in its group goes with it: a process group
    // outlives its leader, so its number cannot have been given to anyone else yet.
    if (leader) (void)::kill(-pid, SIGKILL);
    if (st.state == ChildStatus::State::Exited || st.state == ChildStatus::State::Signaled)
        st.state = ChildStatus::State::Interrupted;
    return st;
}

bool DieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::getppid() == parent;
}

void TerminationResetForTest() {
    for (int sig : kTerminationSignals) ::signal(sig, SIG_DFL);
    gRequest = 0;
    gArmed = false;
    gHeld = false;
}

bool ReadAllUnlessTerminated(int fd, std::string *out) {
    char buf[16384];
    while (WaitReadable(fd, -1, true)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    return true;
}

ChildStatus WaitChild(pid_t pid) {
    if (!gArmed) return BlockingWait(pid);
    UniqueFd pidfd(PidFdOpen(pid));
    ChildStatus st;
    for (;;) {
        // A child that has ended counts as done, even when a request came in meanwhile:
        // its step finished, and the caller looks at the request next.
        if (TryReap(pid, &st)) return st;
        if (!WaitReadable(pidfd.get(), pidfd.valid() ? -1 : kFallbackPollMs, true)) {
            if (TryReap(pid, &st)) return st;
            return StopChild(pid);
        }
    }
}

}  // namespace kelo
