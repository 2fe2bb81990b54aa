#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <vector>

#include "internal/base/no_throw.h"
#include "internal/proc/credentials.h"
#include "internal/proc/fork_child.h"
#include "internal/proc/spawn.h"
#include "kelo/err.h"
#include "kelo/proc.h"

namespace {

// With SIGCHLD ignored the kernel reaps children itself and waitpid cannot report
// the exit status; keep children waitable for the length of the call.
class KeepChildrenWaitable {
  public:
    KeepChildrenWaitable() {
        if (::sigaction(SIGCHLD, nullptr, &old_) != 0) return;
        if (old_.sa_handler != SIG_IGN && (old_.sa_flags & SA_NOCLDWAIT) == 0) return;
        struct sigaction waitable = old_;
        if (waitable.sa_handler == SIG_IGN) waitable.sa_handler = SIG_DFL;
        waitable.sa_flags &= ~SA_NOCLDWAIT;
        changed_ = ::sigaction(SIGCHLD, &waitable, nullptr) == 0;
    }
    ~KeepChildrenWaitable() {
        if (changed_) ::sigaction(SIGCHLD, &old_, nullptr);
    }
    KeepChildrenWaitable(const KeepChildrenWaitable &) = delete;
    KeepChildrenWaitable &operator=(const KeepChildrenWaitable &) = delete;

  private:
    struct sigaction old_ {};
    bool changed_ = false;
};

}  // namespace

int KLIBCExecl(const char *path, int options, ...) {
    if (path == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<char *> argv;
    va_list args;
    va_start(args, options);
    bool collected = KELO_NO_THROW(false, [&] {
        argv.push_back(const_cast<char *>(path));
        while (char *arg = va_arg(args, char *)) argv.push_back(arg);
        argv.push_back(nullptr);
        return true;
    });
    va_end(args);
    if (!collected) return -1;

    KeepChildrenWaitable waitable;
    int pid = KLIBCProcFork(options);
    if (pid == 0) {
        // Nothing of ours leaks into the program, whatever the options asked for.
        kelo::CloseDescriptorsFrom3(false);
        kelo::ResetSignalsForExec();
        if ((options & KLIBC_EXEC_AS_OWNER) == 0 || kelo::SwitchToExecutableOwner(path, true)) {
            ::execv(path, argv.data());
        }
        ::_exit(KLIBC_EXECL_START_FAILED);
    }
    if (pid < 0) {
        KLIBC_ERR_SET(ERR_SYSTEM_FAILED);
        return -1;
    }
    // The program runs in a detached grandchild; there is nobody of ours to wait for.
    if (options & KLIBC_FORK_DAEMON) return 0;

    kelo::ChildStatus st = kelo::WaitChild(pid);
    switch (st.state) {
        case kelo::ChildStatus::State::Exited:
            return st.exitStatus;
        case kelo::ChildStatus::State::Lost:
            return 0;
        default:
            KLIBC_ERR_SET(ERR_SYSTEM_FAILED);
            return -1;
    }
}
