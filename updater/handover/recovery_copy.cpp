#include "updater/handover/recovery_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/files/safe_open.h"
#include "internal/proc/spawn.h"
#include "kelo/boot.h"
#include "updater/dir_swap.h"

namespace updt {
namespace {

[[nodiscard]] int Rename(const std::string &from, const std::string &to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string RecoveryDir(const char *root) {
    return std::string(root) + "/.kelo/patch";
}

std::string RecoveryStagingDir(const char *root) {
    return std::string(root) + "/.kelo/.patch.kelo-new";
}

std::string RecoveryOldDir(const char *root) {
    return std::string(root) + "/.kelo/.patch.kelo-old";
}

int SwapRecoveryCopy(const char *root) {
    return SwapDirWhole(RecoveryStagingDir(root), RecoveryDir(root), RecoveryOldDir(root));
}

void SettleRecoveryCopy(const char *root) {
    const std::string copy = RecoveryDir(root);
    struct stat st;
    if (::lstat(copy.c_str(), &st) == 0 || errno != ENOENT) return;
    // Only a copy this tool could have made is put in place: a directory of root's that
    // nobody else may write, whose files match its list. Anything else at those names is
    // left where it is.
    for (const std::string &back : {RecoveryStagingDir(root), RecoveryOldDir(root)}) {
        if (::lstat(back.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            !kelo::IsRootOwnedPrivate(st) || KELOBootVerifyPatch(back.c_str()) != 0) {
            continue;
        }
        if (int err = Rename(back, copy); err != 0) {
            KELO_ERR("recovery copy [%s] cannot be put back in place [%s]", back.c_str(),
                     std::strerror(err));
            return;
        }
        (void)kelo::SyncDir(copy);
        KELO_ERR("recovery copy [%s] put back in place after an interrupted run", back.c_str());
        return;
    }
}

}  // namespace updt
