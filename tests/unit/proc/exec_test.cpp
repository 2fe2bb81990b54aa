#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kelo/err.h"
#include "kelo/proc.h"

namespace {

int Sh(int options, const char *script) {
    return KLIBCExecl("/bin/sh", options, "-c", script, static_cast<char *>(nullptr));
}

TEST(Execl, PassesExitStatusesThrough) {
    for (int status : {0, 1, 42, 254}) {
        std::string script = "exit " + std::to_string(status);
        EXPECT_EQ(Sh(KLIBC_EXEC_KEEP_CWD_OPTIONS, script.c_str()), status);
    }
    // Arguments arrive one by one, unparsed: no shell sees them.
    EXPECT_EQ(KLIBCExecl("/bin/sh", 0, "-c", "test \"$1\" = 'a b;c' && test $# = 1", "sh", "a b;c",
                         static_cast<char *>(nullptr)),
              0);
}

TEST(Execl, ProgramThatCannotStartGives255) {
    EXPECT_EQ(KLIBCExec("/nonexistent/program", nullptr, nullptr, nullptr, nullptr), 255);
    EXPECT_EQ(KLIBCExecl("/nonexistent/program", 0, static_cast<char *>(nullptr)), 255);
    // No search along PATH: a bare name is a path relative to the working directory.
    EXPECT_EQ(KLIBCExecl("sh", 0, "-c", "exit 0", static_cast<char *>(nullptr)), 255);
}

TEST(Execl, ChildKilledBySignalIsAFailure) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(Sh(0, "kill -9 $$"), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_SYSTEM_FAILED);
}

// With SIGCHLD discarding children the kernel would reap them before we could read
// their status; the call keeps them waitable and puts the setting back.
TEST(Execl, ExitStatusSurvivesDiscardedChildren) {
    struct Setting {
        const char *name;
        void (*handler)(int);
        int flags;
    };
    const Setting settings[] = {{"SIG_IGN", SIG_IGN, 0}, {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
    for (const Setting &s : settings) {
        struct sigaction discard {};
        discard.sa_handler = s.handler;
        discard.sa_flags = s.flags;
        struct sigaction old {};
        ASSERT_EQ(::sigaction(SIGCHLD, &discard, &old), 0);
        EXPECT_EQ(Sh(0, "exit 7"), 7) << s.name;
        struct sigaction after {};
        ::sigaction(SIGCHLD, nullptr, &after);
        ::sigaction(SIGCHLD, &old, nullptr);
        EXPECT_EQ(after.sa_handler, s.handler) << s.name;
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, s.flags) << s.name;
    }
}

struct OptionCase {
    const char *name;
    int options;
    const char *check;  // shell test that holds when the option took effect
};

void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << c.name;
}

class ExeclOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ExeclOption, TakesEffectInTheChildOnly) {
    const OptionCase &c = GetParam();
    ASSERT_EQ(::setenv("KELO_TEST_MARK", "1", 1), 0);
    // Run from a forked copy of this process, which must not keep what the checks set up.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard streams, nice value and directory that the options must replace.
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[0], 0) < 0 || ::dup2(ends[1], 1) < 0 ||
            ::dup2(ends[1], 2) < 0 || ::setpriority(PRIO_PROCESS, 0, 5) != 0 ||
            ::chdir("/tmp") != 0) {
            ::_exit(90);
        }
        int with = Sh(c.options, c.check);
        int without = Sh(0, c.check);
        ::_exit(with == 0 && without != 0 ? 0 : 91);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::unsetenv("KELO_TEST_MARK");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Options, ExeclOption,
    ::testing::Values(OptionCase{"NullIo", KLIBC_FORK_NULL_IO,
                                 "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && "
                                 "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
                                 "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]"},
                      OptionCase{"PathOnlyEnv", KLIBC_FORK_PATH_ONLY_ENV,
                                 "[ -z \"$KELO_TEST_MARK\" ] && [ -n \"$PATH\" ]"},
                      OptionCase{"ChdirRoot", KLIBC_FORK_CHDIR_ROOT, "[ \"$(pwd)\" = / ]"},
                      OptionCase{"NewSession", KLIBC_FORK_NEW_SESSION,
                                 "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]"},
                      OptionCase{"ResetPriority", KLIBC_FORK_RESET_PRIORITY,
                                 "[ \"$(cut -d' ' -f19 /proc/$$/stat)\" = 0 ]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProcFork, CloseFdsClosesInheritedDescriptors) {
    int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    ASSERT_GE(stray, 3);
    for (int options : {0, KLIBC_FORK_CLOSE_FDS}) {
        int pid = KLIBCProcFork(options);
        if (pid == 0) ::_exit(::fcntl(stray, F_GETFD) < 0 ? 10 : 11);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), options == 0 ? 11 : 10);
    }
    ::close(stray);
}

// The caller waits only for the middle child; the grandchild runs on in a new session.
TEST(ProcFork, DaemonDetachesTheGrandchild) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t self = ::getpid();
    int r = KLIBCProcFork(KLIBC_FORK_DAEMON | KLIBC_FORK_NEW_SESSION);
    if (r == 0) {
        ::close(ends[0]);
        char report = ::getpid() != self && ::getsid(0) == ::getpid() ? 'y' : 'n';
        ssize_t ignored = ::write(ends[1], &report, 1);
        (void)ignored;
        ::_exit(0);
    }
    ::close(ends[1]);
    EXPECT_EQ(r, 1);
    char report = 0;
    EXPECT_EQ(::read(ends[0], &report, 1), 1);  // blocks until the grandchild reports
    EXPECT_EQ(report, 'y');
    ::close(ends[0]);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left for us to reap";

    // KLIBCExecl with the option has nobody to wait for.
    EXPECT_EQ(
        KLIBCExecl("/bin/sh", KLIBC_FORK_DAEMON, "-c", "exit 3", static_cast<char *>(nullptr)), 0);
}

TEST(ProcForkCloseIO, ChildWritesToDevNull) {
    int pid = KLIBCProcForkCloseIO();
    if (pid == 0) {
        char target[64] = {};
        bool ok = true;
        for (int fd = 0; fd < 3; ++fd) {
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            ok = ok && n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/null";
        }
        ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
