#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/proc/spawn.h"
#include "kelo/checksum.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/boot_device/boot_patch_paths.h"
#include "updater/dir_swap.h"

namespace {

bool g_backupHeld = false;

// A version record is a few hundred bytes; anything near this is not one.
constexpr size_t kRecordLimit = 1 << 20;

// The whole content of a regular file, never read through a link or from a FIFO.
[[nodiscard]] bool ReadRegular(const std::string &path, std::string *out) {
    kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           kelo::ReadAll(fd.get(), out, kRecordLimit);
}

[[nodiscard]] bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the backup in place was made of the installed system's boot files by a run
// that did not complete. Its system record is written last, so a backup that has it is
// whole; it is what a rollback must restore, whatever the partition holds by now.
[[nodiscard]] bool HoldsOldSetOf(const std::string &system) {
    // Only a directory of our own (root's): the hand-over volume is shared, and what a link or
    // someone else's directory there holds must never become the files a rollback writes.
    struct stat st;
    std::string recorded;
    return ::lstat(updt::BackupDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() &&
           ReadRegular(updt::InBackup(KELO_BOOT_BACKUP_SYSTEM), &recorded) && recorded == system;
}

// Copies the partition's files of the present entries and the system record into a new
// directory and swaps it in for the backup: 0 or -1.
[[nodiscard]] int MakeBackup(const KELOBootPatchEntry *pEntries, int nEntries,
                             const std::string &system) {
    const std::string staging = updt::BackupStagingDir();
    if (::mkdir(staging.c_str(), 0755) != 0) {
        KELO_ERR("fail to create %s.", KELO_BOOT_BACKUP_DIR);
        return -1;
    }
    for (int i = 0; i < nEntries; ++i) {
        const KELOBootPatchEntry &e = pEntries[i];
        if (!e.fPresent) continue;
        const std::string from = updt::OnPartition(e.szBootName);
        struct stat st;
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) {
            // Nothing to keep: the backup has no copy, so a restore removes the new file.
            if (e.fRequired) KELO_ERR("no %s on the boot partition to back up", e.szBootName);
            continue;
        }
        kelo::Command cp;
        cp.argv = {kelo::SysPathGet(kelo::SysPath::BinCp), "-f", from, staging};
        if (kelo::RunCommand(cp).Succeeded() || !e.fRequired) continue;
        // Going on would let a later restore delete a file the appliance boots from.
        KELO_ERR("fail to backup images. %s", cp.Text().c_str());
        return -1;
    }
    const std::string record = staging + "/" + KELO_BOOT_BACKUP_SYSTEM;
    if (int err = kelo::ReplaceFileWithText(system, record.c_str(), 0644); err != 0) {
        KELO_ERR("fail to backup images. %s: %s", record.c_str(), std::strerror(err));
        return -1;
    }
    // Every copy is flushed with the rest, the list among them: the backup may become
    // the only whole old set there is.
    if (int err = updt::SwapDirWhole(staging, updt::BackupDir(), updt::BackupOldDir()); err != 0) {
        KELO_ERR("fail to backup images. %s: %s", updt::BackupDir().c_str(), std::strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

namespace updt {
bool BootBackupHeld() {
    return g_backupHeld;
}
}  // namespace updt

int KELOBootBackupPatch(KELOBootPatchEntry *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries < 0) return -1;
    g_backupHeld = false;
    const char *versionPath = kelo::SysPathGet(kelo::SysPath::DefaultsVersion);
    std::string system;
    if (!ReadRegular(versionPath, &system)) {
        KELO_ERR("fail to backup images. cannot read %s", versionPath);
        return -1;
    }
    // What a backup cut short left beside the backup is of no use: the partition had
    // not changed yet when it was made.
    for (const std::string &left : {updt::BackupStagingDir(), updt::BackupOldDir()}) {
        if (Exists(left)) updt::RemoveCopy(left);
    }

    const std::string dir = updt::BackupDir();
    if (HoldsOldSetOf(system)) {
        // Never replaced by what the partition holds now: after a cut that may be some
        // or all of the new files.
        bool verifies = KELOChecksumVerify(dir.c_str()) == 0;
        KELO_ERR("keeping [%s], the old boot files backed up by a run that did not complete%s",
                 dir.c_str(), verifies ? "" : " (its list does not verify)");
    } else {
        if (Exists(dir))
            KELO_ERR("replacing [%s]: not a backup of the installed system's boot files",
                     dir.c_str());
        if (MakeBackup(pEntries, nEntries, system) != 0) {
            updt::RemoveCopy(updt::BackupStagingDir());
            return -1;
        }
    }
    g_backupHeld = true;
    return 0;
}
