// Virtual waits for a rehearsal, loaded into the program under rehearsal (LD_PRELOAD).
//
// A wait that watches nothing but signals (poll or ppoll on no open descriptor, as the
// tool's fixed pauses are made) of at least SHORTEST_MS ends at once: pending signals are
// still delivered under the wait's own mask, exactly as the real wait would on its first
// instant, and the process's clocks move on by the time it would have waited, so every
// deadline it measures passes as it would have. Waits on a descriptor (a child, a pipe)
// and short pauses stay real: whatever the program waits for there is outside it.
// Every clock the process reads (clock_gettime, gettimeofday, time) carries the offset;
// the kernel's own times (files, syslog) do not.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#define SHORTEST_MS 100LL
#define NS_PER_S 1000000000LL

static long long offset_ns;

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*ppoll_fn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
typedef int (*poll_fn)(struct pollfd *, nfds_t, int);

static int wall_or_monotonic(clockid_t id) {
    switch (id) {
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_BOOTTIME:
        case CLOCK_TAI:
            return 1;
        default:
            return 0;
    }
}

static int watches_nothing(const struct pollfd *fds, nfds_t n) {
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd >= 0) return 0;
    }
    return 1;
}

// The wait of a pause: the signals it would take on its first instant, then the time.
static int virtual_wait(struct pollfd *fds, nfds_t n, long long ns, const sigset_t *mask) {
    ppoll_fn real = (ppoll_fn)dlsym(RTLD_NEXT, "ppoll");
    const struct timespec now = {0, 0};
    int r = real(fds, n, &now, mask);
    if (r != 0) return r;
    __atomic_add_fetch(&offset_ns, ns, __ATOMIC_SEQ_CST);
    return 0;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    clock_gettime_fn real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    int r = real(id, ts);
    if (r == 0 && wall_or_monotonic(id)) {
        long long off = __atomic_load_n(&offset_ns, __ATOMIC_SEQ_CST);
        long long ns = ts->tv_nsec + off % NS_PER_S;
        ts->tv_sec += (time_t)(off / NS_PER_S + ns / NS_PER_S);
        ts->tv_nsec = (long)(ns % NS_PER_S);
    }
    return r;
}

int gettimeofday(struct timeval *tv, void *tz) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    if (tz != NULL) {
        struct timezone *zone = tz;
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    return 0;
}

time_t time(time_t *out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out != NULL) *out = ts.tv_sec;
    return ts.tv_sec;
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *limit, const sigset_t *mask) {
    if (limit != NULL && watches_nothing(fds, n)) {
        long long ns = (long long)limit->tv_sec * NS_PER_S + limit->tv_nsec;
        if (ns >= SHORTEST_MS * 1000000LL) return virtual_wait(fds, n, ns, mask);
    }
    ppoll_fn real = (ppoll_fn)dlsym(RTLD_NEXT, "ppoll");
    return real(fds, n, limit, mask);
}

int poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
    if (timeout_ms >= SHORTEST_MS && watches_nothing(fds, n))
        return virtual_wait(fds, n, (long long)timeout_ms * 1000000LL, NULL);
    poll_fn real = (poll_fn)dlsym(RTLD_NEXT, "poll");
    return real(fds, n, timeout_ms);
}
