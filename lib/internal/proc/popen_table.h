// The table of streams opened by KLIBCPopenV and not yet closed, newest first.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>

namespace kelo {

struct PopenRecord {
    FILE *stream;
    pid_t pid;
    PopenRecord *next;
};

extern PopenRecord *g_popenHead;
extern std::atomic<int> g_popenLock;

// Holds the table's spin lock: taken by exchange with 1, yielding the processor after
// every 65536 failed tries; released by storing 0.
class PopenLockGuard {
  public:
    PopenLockGuard() {
        unsigned spins = 0;
        while (g_popenLock.exchange(1, std::memory_order_acquire) != 0) {
            if (++spins == 65536) {
                spins = 0;
                ::sched_yield();
            }
        }
    }
    ~PopenLockGuard() { g_popenLock.store(0, std::memory_order_release); }
    PopenLockGuard(const PopenLockGuard &) = delete;
    PopenLockGuard &operator=(const PopenLockGuard &) = delete;
};

}  // namespace kelo
