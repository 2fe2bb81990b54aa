#include "internal/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

namespace kelo {

bool MountsDieWithProcess() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Shared propagation would copy our mounts back into the namespace we came from,
    // where nobody would ever unmount them.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0;
}

}  // namespace kelo
