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
#include "updater/common/dir_swap.h"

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

bool MakeRecoveryStagingDir(const char *root) {
    const std::string copy = RecoveryDir(root);
    kelo::Command mkdir;
    mkdir.argv = {kelo::SysPathGet(kelo::SysPath::BinMkdir), "-p", RecoveryStagingDir(root)};
    if (int status = kelo::RunCommand(mkdir).ExitStatusOrMinus1(); status != 0) {
        KELO_ERR("fail to create kelo boot folder (%s). WEXITSTATUS()=%d", copy.c_str(), status);
        KELO_ERR("fail to make kelo boot folder (%s).", copy.c_str());
        return false;
    }
    // The swap flushes .kelo, which names the copy; .kelo's own name in root lasts only
    // once root is flushed. Done every time: a run killed right after making .kelo left
    // it unflushed for this one to find.
    if (int err = kelo::SyncDir(root + std::string("/.kelo")); err != 0) {
        KELO_ERR("fail to make kelo boot folder (%s). [%s]", copy.c_str(), std::strerror(err));
        return false;
    }
    return true;
}

int PlaceRecoveryCopy(const char *root, bool complete, RecoveryPlaced *placed) {
    const std::string copy = RecoveryDir(root);
    const std::string staging = RecoveryStagingDir(root);
    const bool usable = complete && KELOBootVerifyPatch(staging.c_str()) == 0;
    // A unit's only usable recovery copy is never traded for one that would fail the
    // recover-patch check.
    if (!usable && KELOBootVerifyPatch(copy.c_str()) == 0) {
        RemoveCopy(staging);
        *placed = RecoveryPlaced::EarlierKept;
        return 0;
    }
    if (int err = SwapRecoveryCopy(root); err != 0) return err;
    *placed = usable ? RecoveryPlaced::Usable : RecoveryPlaced::Unusable;
    return 0;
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
