#include "internal/proc/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/credentials.h"
#include "internal/proc/fork_child.h"
#include "internal/proc/private_mounts.h"
#include "internal/proc/termination.h"

namespace kelo {
namespace {

constexpr const char *kDefaultPath = "/bin:/sbin:/usr/bin:/usr/sbin";

// Characters that make a word need quoting when the command is shown as shell text.
bool NeedsQuotes(const std::string &word) {
    if (word.empty()) return true;
    for (char c : word) {
        if (std::strchr(" \t\n'\"\\$`*?[]{}()<>|&;!#~", c) != nullptr) return true;
    }
    return false;
}

void AppendWord(std::string &text, const std::string &word) {
    if (!text.empty()) text += ' ';
    if (!NeedsQuotes(word)) {
        text += word;
        return;
    }
    text += '\'';
    for (char c : word) {
        if (c == '\'')
            text += "'\\''";
        else
            text += c;
    }
    text += '\'';
}

// Opens the source of one standard descriptor in the parent, at 3 or above so that
// the child's dup2 onto 0, 1 and 2 can never clobber another source.
UniqueFd OpenSource(const Redirect &r, int target) {
    int flags = O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    switch (r.kind) {
        case Redirect::Kind::Inherit:
            fd = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
            if (fd < 0 && errno == EBADF) {
                // The caller has no such descriptor; give the child /dev/null instead.
                fd = ::open(SysPathGet(SysPath::DevNull), O_RDWR | flags);
            }
            break;
        case Redirect::Kind::DevNull:
            fd = ::open(SysPathGet(SysPath::DevNull), O_RDWR | flags);
            break;
        case Redirect::Kind::ReadFile:
            fd = ::open(r.path.c_str(), O_RDONLY | flags);
            break;
        case Redirect::Kind::Truncate:
            // Output files often sit in shared directories such as /tmp: never follow
            // a link planted there.
            fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | flags, 0666);
            break;
        case Redirect::Kind::Append:
            fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | flags, 0666);
            break;
        case Redirect::Kind::Descriptor:
            fd = ::fcntl(r.fd, F_DUPFD_CLOEXEC, 3);
            break;
        case Redirect::Kind::SameAsOut:
            return UniqueFd();
    }
    if (fd >= 0 && fd < 3) {
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = high;
    }
    return UniqueFd(fd);
}

[[noreturn]] void ChildFail(int reportFd, int exitStatus) {
    int err = errno;
    ssize_t ignored = ::write(reportFd, &err, sizeof err);
    (void)ignored;
    ::_exit(exitStatus);
}

}  // namespace

std::string Command::Text() const {
    std::string text;
    for (const auto &word : argv) AppendWord(text, word);
    auto addRedirect = [&text](const Redirect &r, const char *op) {
        if (r.kind == Redirect::Kind::ReadFile || r.kind == Redirect::Kind::Truncate ||
            r.kind == Redirect::Kind::Append) {
            text += ' ';
            text += op;
            AppendWord(text, r.path);
        }
    };
    addRedirect(in, "<");
    addRedirect(out, out.kind == Redirect::Kind::Append ? ">>" : ">");
    if (err.kind == Redirect::Kind::SameAsOut)
        text += " 2>&1";
    else
        addRedirect(err, err.kind == Redirect::Kind::Append ? "2>>" : "2>");
    return text;
}

pid_t SpawnCommand(const Command &cmd) {
    if (cmd.argv.empty() || (cmd.program.empty() && cmd.argv[0].empty())) {
        errno = EINVAL;
        return -1;
    }
    const std::string &program = cmd.program.empty() ? cmd.argv[0] : cmd.program;
    std::array<UniqueFd, 3> sources = {OpenSource(cmd.in, 0), OpenSource(cmd.out, 1),
                                       OpenSource(cmd.err, 2)};
    for (int i = 0; i < 3; ++i) {
        if (!sources[i].valid() && !(i == 2 && cmd.err.kind == Redirect::Kind::SameAsOut)) {
            return -1;
        }
    }

    // Build everything the child needs before fork: after it, only async-signal-safe calls
    // (the owner switch, when asked for, is the exception: it reads the user database).
    std::vector<char *> argv;
    argv.reserve(cmd.argv.size() + 1);
    for (const auto &a : cmd.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const char *pathValue = std::getenv("PATH");
    std::string pathVar = std::string("PATH=") + (pathValue != nullptr ? pathValue : kDefaultPath);
    char *minimalEnv[] = {pathVar.data(), nullptr};
    char **envp = cmd.inheritEnv ? environ : minimalEnv;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);

    const int failStatus = cmd.startFailStatus >= 0 ? cmd.startFailStatus : 127;
    // In a run that catches termination requests every child leads its own process
    // group, so that stopping it reaches what it started, and dies with the run.
    const bool armed = TerminationArmed();
    const pid_t parent = ::getpid();
    pid_t pid = ForkFlushed();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (armed) {
            ::setpgid(0, 0);
            if (!cmd.mustFinish && !DieWithParent(parent)) ::_exit(failStatus);
        }
        ResetSignalsForExec();
        ::signal(SIGCHLD, SIG_DFL);
        if (cmd.inCallerMounts && !EnterCallerMountNamespace()) ChildFail(report[1], failStatus);
        for (int target = 0; target < 3; ++target) {
            int src = target == 2 && cmd.err.kind == Redirect::Kind::SameAsOut
                          ? 1
                          : sources[target].get();
            if (target == 2 && src == 1) {
                if (::dup2(1, 2) < 0) ChildFail(report[1], failStatus);
            } else if (::dup2(src, target) < 0) {
                ChildFail(report[1], failStatus);
            }
        }
        // Everything from 3 up closes at exec; the report pipe too, which tells the
        // parent that exec succeeded.
        CloseDescriptorsFrom3(false);
        for (int fd : cmd.passFds) {
            int fl = ::fcntl(fd, F_GETFD);
            if (fl >= 0) ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC);
        }
        if (!cmd.workDir.empty() && ::chdir(cmd.workDir.c_str()) != 0) {
            ChildFail(report[1], failStatus);
        }
        if (cmd.asExecutableOwner && !SwitchToExecutableOwner(program.c_str(), true)) {
            errno = EPERM;
            ChildFail(report[1], failStatus);
        }
        ::execve(program.c_str(), argv.data(), envp);
        ChildFail(report[1], failStatus);
    }

    if (armed) (void)::setpgid(pid, pid);  // both sides set it: no window without it
    reportWrite.reset();
    for (auto &s : sources) s.reset();
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(reportRead.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childErr) && cmd.startFailStatus < 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = childErr;
        return -1;
    }
    return pid;
}

ChildStatus RunCapture(Command cmd, std::string *out) {
    ChildrenRunToEnd shield(cmd.mustFinish);
    ChildStatus st;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        st.error = errno;
        return st;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    cmd.out = Redirect::Fd(writeEnd.get());
    pid_t pid = SpawnCommand(cmd);
    int spawnErr = errno;
    writeEnd.reset();  // the child holds the only write end now: its exit ends the read
    if (pid < 0) {
        st.error = spawnErr;
        return st;
    }
    // A short read shows in what the caller parses. A termination request ends the
    // read at once; WaitChild then stops the child.
    if (TerminationArmed()) {
        (void)ReadAllUnlessTerminated(readEnd.get(), out);
    } else {
        (void)ReadAll(readEnd.get(), out);
    }
    return WaitChild(pid);
}

ChildStatus RunCommand(const Command &cmd) {
    ChildrenRunToEnd shield(cmd.mustFinish);
    pid_t pid = SpawnCommand(cmd);
    if (pid < 0) {
        ChildStatus st;
        st.error = errno;
        return st;
    }
    return WaitChild(pid);
}

}  // namespace kelo
