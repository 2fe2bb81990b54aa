// The migration backup: a recovery copy of the package's boot files, with their lines of
// the package's checksum list, inside the installed system at /.kelo/patch. The
// recover-patch check (-a) verifies it later.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "internal/files/safe_open.h"
#include "internal/proc/spawn.h"
#include "kelo/boot.h"
#include "kelo/checksum.h"
#include "kelo/conf.h"
#include "kelo/system.h"
#include "updater/common/dir_swap.h"
#include "updater/common/execute.h"
#include "updater/handover/handover.h"
#include "updater/handover/recovery_copy.h"
#include "updater/common/root_partition.h"

namespace {

constexpr int kBackupFailedDualHead = 61;
constexpr int kMaxPatchFiles = 2048 / 64;

// Advisory only: says in the log when the listed files will not fit on the partition.
void WarnWhenShortOfSpace(const char *mountPoint, const char (*files)[64], int count) {
    struct statfs fs;
    if (::statfs(mountPoint, &fs) != 0) {
        KELO_ERR("failed to statfs %s", mountPoint);
        KELO_ERR("not enough space for backup kelo image.");
        return;
    }
    auto left = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (::stat(files[i], &st) != 0) {
            KELO_ERR("can't stat file %s", files[i]);
            break;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (left < 0) KELO_ERR("not enough space.");
}

enum class Copied {
    All,      // every file and the list
    Partly,   // a copy failed after a file was completed: the new copy lacks files or its
              // list (-a refuses it), yet the stage goes on as after a whole copy; it
              // takes the copy's place only when no earlier copy that verifies is there
    Nothing,  // the backup failed
};

// Copies the files into the directory into and gathers their checksum lines; the log
// names the copy's own directory, target.
Copied CopyFilesWithTheirLines(const char *target, const char *into, const char (*files)[64],
                               int count) {
    const char *recover = kelo::ScratchPathGet(kelo::ScratchPath::RecoverChecksumList);
    if (recover == nullptr) return Copied::Nothing;
    // The name sits in the shared /tmp: whatever is there now may have been planted, so it
    // is removed (a link itself, never its target) and the list is created afresh.
    ::unlink(recover);
    kelo::CheckedFd list = kelo::CreateExclusive(recover, O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (!list.ok()) {
        KELO_ERR("cannot create %s: %s", recover, kelo::FileRefusalText(list));
        KELO_ERR("fail to back up image to %s", target);
        return Copied::Nothing;
    }
    int lastAppend = -1;
    for (int i = 0; i < count; ++i) {
        kelo::Command cp;
        cp.argv = {kelo::SysPathGet(kelo::SysPath::BinCp), "-f", "--", files[i], into};
        if (!kelo::RunCommand(cp).Succeeded()) {
            KELO_ERR("fail to backup image files. file(%s), to path(%s)", files[i], target);
            if (lastAppend == 0) return Copied::Partly;
            KELO_ERR("fail to back up image to %s", target);
            return Copied::Nothing;
        }
        kelo::Command grep;
        grep.argv = {kelo::SysPathGet(kelo::SysPath::BinGrep), "-i", "-e", files[i],
                     KELO_CHECKSUM_LIST_NAME};
        grep.out = kelo::Redirect::Fd(list.fd.get());
        lastAppend = kelo::RunCommand(grep).ExitStatusOrMinus1();
        if (lastAppend != 0) {
            KELO_ERR("failed to get checksum, file(%s), Error[%d]", files[i], lastAppend);
            KELO_ERR("fail to back up image to %s", target);
            return Copied::Nothing;
        }
    }
    char listPath[1024];
    std::snprintf(listPath, sizeof listPath, "%s/%s", into, KELO_CHECKSUM_LIST_NAME);
    kelo::Command cp;
    cp.argv = {kelo::SysPathGet(kelo::SysPath::BinCp), "-af", recover, listPath};
    if (!kelo::RunCommand(cp).Succeeded()) {
        KELO_ERR("failed to update recover patch checksum");
        if (lastAppend == -1) {
            KELO_ERR("fail to back up image to %s", target);
            return Copied::Nothing;
        }
        return Copied::Partly;
    }
    return Copied::All;
}

// The backup itself with /tmpRoot mounted; false when it failed.
bool BackUp(const char *tmpRoot) {
    char files[kMaxPatchFiles][64] = {};
    int count = 0;
    if (KELOSystemPatchFileGet(".", files, sizeof files, &count) != 0) {
        KELO_ERR("fail to get system patch file names");
        return false;
    }
    char device[32] = {};
    if (KELODiskSysDevicePathGet(device, sizeof device) != 0 ||
        UPDTMountRootPartition(device) != 0) {
        KELO_ERR("fail to mount root partition at %s", tmpRoot);
        return false;
    }
    WarnWhenShortOfSpace(tmpRoot, files, count);

    const std::string copyDir = updt::RecoveryDir(tmpRoot);
    const char *target = copyDir.c_str();
    // The new copy is built beside the old one, flushed and swapped in: a cut at any
    // moment leaves the previous complete copy or the new complete one. What a cut run
    // left beside it goes first.
    updt::SettleRecoveryCopy(tmpRoot);
    const std::string staging = updt::RecoveryStagingDir(tmpRoot);
    for (const std::string &leftover : {staging, updt::RecoveryOldDir(tmpRoot)}) {
        if (::access(leftover.c_str(), F_OK) == 0) updt::RemoveCopy(leftover);
    }
    if (!updt::MakeRecoveryStagingDir(tmpRoot)) return false;
    const Copied copied = CopyFilesWithTheirLines(target, staging.c_str(), files, count);
    if (copied == Copied::Nothing) {
        updt::RemoveCopy(staging);
        return false;
    }
    updt::RecoveryPlaced placed = updt::RecoveryPlaced::Usable;
    if (int err = updt::PlaceRecoveryCopy(tmpRoot, copied == Copied::All, &placed); err != 0) {
        errno = err;
        KELO_ERR("fail to back up image to %s [%m]", target);
        updt::RemoveCopy(staging);
        return false;
    }
    if (placed != updt::RecoveryPlaced::Usable) {
        // The stage still goes on as done, but the log must never read as if the unit
        // had a new usable recovery copy.
        KELO_ERR("fail to back up image to %s", target);
        if (placed == updt::RecoveryPlaced::EarlierKept)
            KELO_ERR("the earlier recovery copy in %s is kept", target);
        return true;
    }
    KELO_ERR("successfully backup image for System Migration in path (%s).", target);
    return true;
}

}  // namespace

namespace updt {

int MigrationBackup() {
    if (KLIBCIsMinibox()) return 0;
    const char *tmpRoot = kelo::SysPathGet(kelo::SysPath::TmpRoot);
    bool done = BackUp(tmpRoot);
    (void)UPDTUmount(tmpRoot);
    if (done || !KLIBCIsDualHead()) return 0;
    KELO_ERR("Failed to backup image");
    return kBackupFailedDualHead;
}

}  // namespace updt
