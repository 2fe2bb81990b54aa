/*
 * Checks how a run reacts to termination requests and to being killed outright, and how its mounts
 * are kept apart from its caller's. Most tests work inside KELO_RUN_FORKED, so the handlers that
 * TerminationCatch installs and any pending request stay in a throw-away process; results are
 * gathered in ChildChecks and returned as text. Helpers send this process a signal after a delay,
 * reap helpers, and poll /proc to tell whether a process has ended. The mount tests run under
 * KELO_RUN_ISOLATED, fork a run that calls MountsDieWithProcess, and read /proc/self/mountinfo
 * from outside it.
 */
#include "internal/proc/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/proc/private_mounts.h"
#include "internal/proc/spawn.h"
#include "kelo/proc.h"
#include "unit/internal/sh_command.h"
#include "unit/isolated_child.h"
#include "unit/temp_dir.h"

using kelo::ChildStatus;
using kelo::Command;
using kelo::testing::ChildChecks;
using kelo::testing::ReadFile;
using kelo::testing::Sh;
using kelo::testing::TempDir;

namespace {

// Uses the monotonic clock, so changes to the wall clock cannot skew the timing checks.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A helper process that sends this process a signal after a delay, the way the
// upgrade framework or a user would while a step runs.
pid_t SignalMeLater(int sig, int delayMs) {
    // The pid is taken before the fork, so the sender signals its parent, not itself.
    pid_t me = ::getpid();
    pid_t sender = ::fork();
    // The sender only sleeps, signals and calls _exit, running none of the parent's exit handlers;
    // the caller must collect it with Reap.
    if (sender == 0) {
        ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        ::kill(me, sig);
        ::_exit(0);
    }
    return sender;
}

void Reap(pid_t pid) {
    // Retries while waitpid is interrupted by a signal, which these tests deliver on purpose; any
    // other error ends the loop.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// True while the process exists and has not ended (a zombie has ended).
bool Running(pid_t pid) {
    // If the process is gone the file cannot be opened, text stays empty and the result is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ')', so the last ')' is used; the state
    // letter is two characters on. For "123 (sleep) S ..." the paren is at 10 and text[12] is 'S'.
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Polls every 20 ms; false once more than the given seconds pass with the process still running.
bool GoneWithin(pid_t pid, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (Running(pid)) {
        if (Seconds(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Waits up to 200 tries of 10 ms, about two seconds, for the file; -1 if it never appears
// complete.
pid_t PidFrom(const std::string &path) {
    for (int i = 0; i < 200; ++i) {
        std::string text = ReadFile(path);
        // The script writes the pid with echo, so a trailing newline shows the write is finished.
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(Termination, ARequestStopsAndReapsTheChildBeingWaitedFor) {
    struct Case {
        const char *name;
        // The signal sent as the request; SIGINT and SIGHUP are still expected to end the child
        // with SIGTERM.
        int sig;
        const char *script;  // $1: file for the pid of a grandchild
        int endedBy;         // the signal that ended the child
        double atLeast;      // seconds the stop may take at least
    } cases[] = {
        {"SIGTERM", SIGTERM, "exec sleep 30", SIGTERM, 0},
        {"SIGINT", SIGINT, "exec sleep 30", SIGTERM, 0},
        {"SIGHUP", SIGHUP, "exec sleep 30", SIGTERM, 0},
        {"a grandchild goes with its parent", SIGTERM, "sleep 30 & echo $! > \"$1\"; wait", SIGTERM,
         0},
        {"a child deaf to SIGTERM is killed after the grace period", SIGTERM,
         "trap '' TERM; sleep 30 & echo $! > \"$1\"; wait; wait", SIGKILL, 2.5},
    };
    // Each case runs in its own forked process, so handlers and the request state start fresh.
    for (const auto &c : cases) {
        TempDir dir;
        std::string pidFile = dir / "grandchild";
        KELO_RUN_FORKED([&]() -> std::string {
            ChildChecks check;
            // Handlers go in before the spawn, so the signal 300 ms later becomes a request
            // instead of ending this process.
            kelo::TerminationCatch();
            Command cmd = Sh(c.script);
            // With sh -c, the first word after the script is $0 and the next $1, so "sh" fills $0
            // and pidFile becomes $1.
            cmd.argv.push_back("sh");
            cmd.argv.push_back(pidFile);
            auto start = std::chrono::steady_clock::now();
            pid_t child = kelo::SpawnCommand(cmd);
            pid_t sender = SignalMeLater(c.sig, 300);
            ChildStatus st = kelo::WaitChild(child);
            double took = Seconds(start);
            Reap(sender);
            check.Eq(static_cast<int>(st.state), static_cast<int>(ChildStatus::State::Interrupted),
                     "state");
            check.Eq(st.termSignal, c.endedBy, "ended by");
            // The request records the signal received, not the one the child ended with: SIGINT is
            // reported here although the child got SIGTERM.
            check.Eq(kelo::TerminationRequested(), c.sig, "request");
            // The deaf case must take at least 2.5 s from the start, which includes the 300 ms
            // before the signal; each case may take up to 2 s more than its minimum.
            check.True(took >= c.atLeast && took < c.atLeast + 2.0,
                       "took " + std::to_string(took) + " s");
            // ECHILD from a non-blocking waitpid means WaitChild already reaped the child and no
            // zombie is left.
            check.True(::waitpid(child, nullptr, WNOHANG) < 0 && errno == ECHILD,
                       "child not reaped");
            if (std::string(c.script).find("$1") != std::string::npos) {
                // Only scripts that use $1 start a grandchild; its pid comes from the file and it
                // must be gone within 2 s.
                pid_t grandchild = PidFrom(pidFile);
                check.True(grandchild > 0 && GoneWithin(grandchild, 2.0), "grandchild left");
            }
            return check.Failures();
        });
        // A failure inside the forked check only says what failed; the case name is added here.
        if (HasFailure()) ADD_FAILURE() << c.name;
    }
}

// A child whose output is being read (a checksum over a large archive, say) is stopped
// as promptly as one that is only waited for; what it wrote before stays read.
TEST(Termination, ARequestStopsAChildWhoseOutputIsRead) {
    KELO_RUN_FORKED([&]() -> std::string {
        ChildChecks check;
        kelo::TerminationCatch();
        auto start = std::chrono::steady_clock::now();
        pid_t sender = SignalMeLater(SIGTERM, 300);
        std::string out;
        // "partial" is written before the sleep, so it must be in out after the stop.
        ChildStatus st = kelo::RunCapture(Sh("echo partial; exec sleep 30"), &out);
        double took = Seconds(start);
        Reap(sender);
        check.Eq(static_cast<int>(st.state), static_cast<int>(ChildStatus::State::Interrupted),
                 "state");
        // Well under the 30 s the sleep would take if not stopped.
        check.True(took < 2.0, "took " + std::to_string(took) + " s");
        check.Eq(out, std::string("partial\n"), "output");
        return check.Failures();
    });
}

TEST(Termination, APendingRequestStopsTheNextChildAtOnceUnlessHeld) {
    struct Case {
        const char *name;
        bool hold;
        bool mustFinish;
        ChildStatus::State state;
        int exitStatus;
        bool sleepCompletes;
    } cases[] = {
        {"pending request", false, false, ChildStatus::State::Interrupted, -1, false},
        // The failure path restores the boot files with children of its own: they must
        // run to the end although the request that started it is still there.
        {"held by the failure path", true, false, ChildStatus::State::Exited, 7, true},
        // A firmware write runs to its end; the request is still there afterwards.
        {"a child that must finish", false, true, ChildStatus::State::Exited, 7, false},
    };
    for (const auto &c : cases) {
        KELO_RUN_FORKED([&]() -> std::string {
            ChildChecks check;
            kelo::TerminationCatch();
            ::raise(SIGTERM);
            // Held: children run to the end although the request is still there.
            if (c.hold) kelo::TerminationHold();
            auto start = std::chrono::steady_clock::now();
            Command cmd = Sh("sleep 0.5; exit 7");
            cmd.mustFinish = c.mustFinish;
            ChildStatus st = kelo::RunCommand(cmd);
            // Held and mustFinish children both run their full 0.5 s; otherwise the child must be
            // stopped almost at once, under 0.4 s.
            bool ran = c.hold || c.mustFinish;
            check.Eq(static_cast<int>(st.state), static_cast<int>(c.state), "state");
            check.Eq(st.exitStatus, c.exitStatus, "exit status");
            check.True(ran ? Seconds(start) >= 0.5 : Seconds(start) < 0.4, "timing");
            // Only the held case lets the later sleep complete; with mustFinish the request still
            // ends it early.
            check.Eq(kelo::SleepUnlessTerminated(100), c.sleepCompletes, "sleep completes");
            return check.Failures();
        });
        if (HasFailure()) ADD_FAILURE() << c.name;
    }
}

TEST(Termination, SleepEndsEarlyOnlyForARequest) {
    struct Case {
        const char *name;
        int sig;  // 0: none comes
        bool completes;
        double atLeast, below;
    } cases[] = {
        {"no request", 0, true, 0.5, 1.5},
        {"request midway", SIGTERM, false, 0.2, 0.45},
    };
    for (const auto &c : cases) {
        KELO_RUN_FORKED([&]() -> std::string {
            ChildChecks check;
            kelo::TerminationCatch();
            // -1 when no signal is sent, so only a real sender is reaped below.
            pid_t sender = c.sig != 0 ? SignalMeLater(c.sig, 250) : -1;
            auto start = std::chrono::steady_clock::now();
            // With a signal the sleep asks for 5 s, and the request at 250 ms must end it between
            // 0.2 and 0.45 s; without one it asks for 0.5 s and must last that long.
            bool completed = kelo::SleepUnlessTerminated(c.sig != 0 ? 5000 : 500);
            double took = Seconds(start);
            if (sender > 0) Reap(sender);
            check.Eq(completed, c.completes, "completed");
            check.True(took >= c.atLeast && took < c.below, "took " + std::to_string(took));
            return check.Failures();
        });
        if (HasFailure()) ADD_FAILURE() << c.name;
    }
}

// The run is killed outright (SIGKILL, no handler runs): what it started must not go
// on writing without it.
TEST(Termination, AKilledRunLeavesNoChildRunning) {
    struct Case {
        const char *name;
        bool armed;
        bool viaFork;  // KLIBCProcFork (the unpacking child) rather than the spawn layer
        bool mustFinish;
        bool survives;
    } cases[] = {
        {"spawned child of an armed run", true, false, false, false},
        {"forked child of an armed run", true, true, false, false},
        {"a run that does not catch requests keeps the old behaviour", false, false, false, true},
        // Killing a firmware write halfway would be worse than letting it end alone.
        {"a child that must finish outlives the run", true, false, true, true},
    };
    for (const auto &c : cases) {
        // The pipe carries the child's pid from the run up to the test.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // Flushing before the fork keeps buffered output from being written by both processes.
        std::fflush(nullptr);
        // run stands for the whole run; SIGKILL later lets none of its handlers or cleanup run.
        pid_t run = ::fork();
        if (run == 0) {
            ::close(ends[0]);
            if (c.armed) kelo::TerminationCatch();
            pid_t child;
            if (c.viaFork) {
                child = KLIBCProcFork(0);
                if (child == 0) {
                    ::pause();
                    ::_exit(0);
                }
            } else {
                Command cmd = Sh("exec sleep 30");
                cmd.mustFinish = c.mustFinish;
                child = kelo::SpawnCommand(cmd);
            }
            // Reports the child's pid, then waits until it is killed.
            ssize_t ignored = ::write(ends[1], &child, sizeof child);
            (void)ignored;
            ::pause();
            ::_exit(0);
        }
        ::close(ends[1]);
        pid_t child = -1;
        ASSERT_EQ(::read(ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(ends[0]);
        ::kill(run, SIGKILL);
        // The run is reaped first, so only the child's fate is measured below.
        Reap(run);
        // The child gets 1 s to go; cases that survive must still be running after it.
        bool gone = GoneWithin(child, 1.0);
        EXPECT_EQ(gone, !c.survives) << c.name;
        // A child still running is killed so it does not outlive the test.
        if (!gone) ::kill(child, SIGKILL);
    }
}

TEST(Termination, MountsOfTheRunDoNotReachTheNamespaceItCameFrom) {
    KELO_RUN_ISOLATED([]() -> std::string {
        ChildChecks check;
        TempDir dir;
        std::string target = dir / "m";
        ::mkdir(target.c_str(), 0755);
        int ends[2];
        if (::pipe(ends) != 0) return "pipe failed";
        pid_t run = ::fork();
        if (run == 0) {
            // 'y' is sent only if the run made its mounts private and the 1 MiB tmpfs was mounted.
            char ok = kelo::MountsDieWithProcess() &&
                              ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") == 0
                          ? 'y'
                          : 'n';
            ssize_t ignored = ::write(ends[1], &ok, 1);
            (void)ignored;
            ::pause();
            ::_exit(0);
        }
        ::close(ends[1]);
        char ok = 'n';
        // The read blocks until the run has mounted, so mountinfo is read after the mount exists.
        check.Eq(::read(ends[0], &ok, 1), 1, "report");
        check.Eq(ok, 'y', "private namespace and mount");
        std::string mounts = ReadFile("/proc/self/mountinfo");
        // mountinfo fields are separated by spaces, so the surrounding spaces match this mount
        // point and not a longer path.
        check.True(mounts.find(" " + target + " ") == std::string::npos,
                   "the run's mount shows outside it");
        ::kill(run, SIGKILL);
        // Killing the run ends its namespace before the isolated test returns.
        Reap(run);
        return check.Failures();
    });
}

// A child sent back into the namespace the run came from mounts where the run's caller
// sees it, although the run's own mounts never show there.
TEST(Termination, ChildInTheCallersNamespaceMountsWhereTheCallerSeesIt) {
    KELO_RUN_ISOLATED([]() -> std::string {
        ChildChecks check;
        TempDir dir;
        std::string target = dir / "m";
        ::mkdir(target.c_str(), 0755);
        pid_t run = ::fork();
        if (run == 0) {
            // Exit 2 means the run could not set up its mounts, 1 that the child could not enter
            // the caller's namespace or mount, 3 that the child ended by a signal.
            if (!kelo::MountsDieWithProcess()) ::_exit(2);
            pid_t child = ::fork();
            if (child == 0) {
                // The child leaves the run's namespace for the caller's before it mounts.
                bool there = kelo::EnterCallerMountNamespace() &&
                             ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") == 0;
                ::_exit(there ? 0 : 1);
            }
            int st = 0;
            ::waitpid(child, &st, 0);
            ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
        }
        int st = 0;
        ::waitpid(run, &st, 0);
        check.Eq(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0, "child mounted");
        std::string mounts = ReadFile("/proc/self/mountinfo");
        // The mount is looked for in the test's own mountinfo, the namespace the run came from.
        check.True(mounts.find(" " + target + " ") != std::string::npos,
                   "the child's mount shows where the run was started");
        (void)::umount(target.c_str());
        return check.Failures();
    });
}

// A chroot whose root is no mount point: the namespace is the run's own, only its
// propagation stays as it was.
TEST(Termination, ChrootWithoutMountPointKeepsItsPropagation) {
    KELO_RUN_ISOLATED([]() -> std::string {
        ChildChecks check;
        TempDir dir;
        std::string root = dir / "root";
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/proc").c_str(), 0755);
        // /proc is bound inside the new root so code running there can still read /proc; without
        // it the case returns a SKIP: text.
        if (::mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "SKIP:cannot bind /proc";
        pid_t run = ::fork();
        if (run == 0) {
            // chdir("/") after chroot puts the working directory inside the new root.
            if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(2);
            // MountsDieWithProcess must report false here, yet OwnMountNamespace must report true,
            // both for exit status 0.
            bool privateMounts = kelo::MountsDieWithProcess();
            ::_exit(!privateMounts && kelo::OwnMountNamespace() ? 0 : 1);
        }
        int st = 0;
        ::waitpid(run, &st, 0);
        check.Eq(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0, "own namespace, propagation kept");
        (void)::umount2((root + "/proc").c_str(), MNT_DETACH);
        return check.Failures();
    });
}

}  // namespace
