// Runs a test body in a forked child whose address space may grow only a little beyond
// what it uses now, so that large allocations fail the way they do on a small appliance.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace kelo::testing {

// The sanitizers reserve terabytes of address space up front: no cap can be set there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCanCapMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCanCapMemory = false;
#else
inline constexpr bool kCanCapMemory = true;
#endif
#else
inline constexpr bool kCanCapMemory = true;
#endif

// A size from /proc/self/status ("VmSize:", "VmData:") in bytes.
inline size_t CurrentVm(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            size_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

struct CappedOutcome {
    bool exited = false;  // false: killed by a signal (an abort, for instance)
    int signal = 0;
    std::string failures;  // what the body reported; empty when all held
};

// body returns its failures as text. headroom is what the child may still map.
inline CappedOutcome RunWithMemoryCap(size_t headroom, const std::function<std::string()> &body) {
    int ends[2];
    if (::pipe(ends) != 0) return {true, 0, "pipe failed"};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        // Free heap kept by the allocator would serve requests without growing the
        // address space: hand it back first, and keep large blocks in their own mappings.
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        ::malloc_trim(0);
        // Both caps: an arena that earlier threads left grows inside address space it
        // reserved long ago (mprotect), which only the data cap counts.
        struct rlimit as {
        }, data{};
        as.rlim_cur = as.rlim_max = CurrentVm("VmSize:") + headroom;
        data.rlim_cur = data.rlim_max = CurrentVm("VmData:") + headroom;
        std::string result =
            ::setrlimit(RLIMIT_AS, &as) == 0 && ::setrlimit(RLIMIT_DATA, &data) == 0
                ? body()
                : "setrlimit failed";
        (void)!::write(ends[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    CappedOutcome out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(ends[0], buf, sizeof buf)) > 0) out.failures.append(buf, size_t(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.exited = WIFEXITED(status);
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return out;
}

}  // namespace kelo::testing
