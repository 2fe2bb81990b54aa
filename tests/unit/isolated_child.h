// Runs privileged test bodies in a forked child that first enters its own mount and
// IPC namespaces and makes every mount private, so nothing it mounts or changes in
// its credentials reaches the host or the test process.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

namespace kelo::testing {

// Collects failures inside the child, where gtest's own assertions cannot report.
class ChildChecks {
  public:
    template <typename A, typename B>
    void Eq(const A &actual, const B &expected, const char *what) {
        if (actual == expected) return;
        std::ostringstream os;
        os << what << ": got " << actual << ", want " << expected << "\n";
        failures_ += os.str();
    }
    void True(bool ok, const std::string &what) {
        if (!ok) failures_ += what + "\n";
    }
    [[nodiscard]] const std::string &Failures() const { return failures_; }

  private:
    std::string failures_;
};

struct IsolatedOutcome {
    bool skipped = false;
    std::string message;  // skip reason, or the failures; empty when all passed
};

// Runs the body in a forked child, so that what it changes in the process (signal
// handlers, its children) stays there. With isolate the child first enters its own
// mount and IPC namespaces (root only).
inline IsolatedOutcome RunForked(const std::function<std::string()> &body, bool isolate) {
    if (isolate && ::geteuid() != 0) return {true, "needs root"};
    int ends[2];
    if (::pipe(ends) != 0) return {false, "pipe failed"};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return {false, "fork failed"};
    if (pid == 0) {
        ::close(ends[0]);
        std::string result;
        if (isolate && ::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
            result = "SKIP:unshare of mount and IPC namespaces failed";
        } else if (isolate && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = "SKIP:cannot make / private";
        } else {
            result = body();
        }
        ssize_t ignored = ::write(ends[1], result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(ends[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {false, "isolated child ended abnormally: " + text};
    }
    if (text.rfind("SKIP:", 0) == 0) return {true, text.substr(5)};
    return {false, text};
}

inline IsolatedOutcome RunIsolated(const std::function<std::string()> &body) {
    return RunForked(body, true);
}

}  // namespace kelo::testing

// Runs the body (a lambda, hence variadic: its commas) isolated; skips the test where the machine
// cannot, fails on any failure.
#define KELO_RUN_ISOLATED(...)                                                                 \
    do {                                                                                       \
        ::kelo::testing::IsolatedOutcome outcome_ = ::kelo::testing::RunIsolated(__VA_ARGS__); \
        if (outcome_.skipped) GTEST_SKIP() << outcome_.message;                                \
        EXPECT_EQ(outcome_.message, "");                                                       \
    } while (0)

// Runs the body in a forked child of the test, without namespaces.
#define KELO_RUN_FORKED(...)                                \
    do {                                                    \
        ::kelo::testing::IsolatedOutcome outcome_ =         \
            ::kelo::testing::RunForked(__VA_ARGS__, false); \
        EXPECT_EQ(outcome_.message, "");                    \
    } while (0)
