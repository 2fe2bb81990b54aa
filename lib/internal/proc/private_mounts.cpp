#include "internal/proc/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>

namespace kelo {
namespace {

// Taken before the namespace is left: the namespace itself, and the root directory as a
// mount of that namespace (a root reached by path after setns would be the new one's).
int gCallerNamespace = -1;
int gCallerRoot = -1;

}  // namespace

bool MountsDieWithProcess() {
    if (gCallerNamespace >= 0) return false;
    int ns = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ns < 0 || root < 0 || ::unshare(CLONE_NEWNS) != 0) {
        if (ns >= 0) ::close(ns);
        if (root >= 0) ::close(root);
        return false;
    }
    gCallerNamespace = ns;
    gCallerRoot = root;
    // Shared propagation would copy our mounts back into the namespace we came from,
    // where nobody would ever unmount them.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
}

bool OwnMountNamespace() {
    return gCallerNamespace >= 0;
}

bool EnterCallerMountNamespace() {
    if (gCallerNamespace < 0) return true;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    if (::setns(gCallerNamespace, CLONE_NEWNS) != 0) return false;
    // setns puts root and working directory at the namespace's own root: the run's root
    // (a chroot, say) and its directory are taken up again there.
    if (::fchdir(gCallerRoot) != 0 || ::chroot(".") != 0) return false;
    return ::chdir(cwd) == 0;
}

}  // namespace kelo
