#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/proc/spawn.h"
#include "updater/boot_patch.h"
#include "updater/boot_patch_paths.h"
#include "updater/cut_leftovers.h"

int KELOBootBackupPatch(KELOBootPatchEntry *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries < 0) return -1;
    const std::string dir = updt::BackupDir();
    kelo::Command mkdir;
    mkdir.argv = {kelo::SysPathGet(kelo::SysPath::BinMkdir), "-p", dir};
    kelo::ChildStatus made = kelo::RunCommand(mkdir);
    if (!made.Succeeded() &&
        !(made.state == kelo::ChildStatus::State::Exited && made.exitStatus == EEXIST)) {
        KELO_ERR("fail to create %s.", KELO_BOOT_BACKUP_DIR);
        return -1;
    }

    // The backup is looked at before anything else on the partition changes: a copy of
    // an old boot file there is what tells an earlier version in lost+found.
    updt::ClearBootPartitionLeftovers(pEntries, nEntries);

    for (int i = 0; i < nEntries; ++i) {
        const KELOBootPatchEntry &e = pEntries[i];
        if (!e.fPresent) continue;
        const std::string from = updt::OnPartition(e.szBootName);
        struct stat st;
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) {
            // Nothing to keep: a restore must then remove the new file, so a backup
            // left by an earlier run may not stand in for it.
            (void)::unlink(updt::InBackup(e.szBootName).c_str());
            if (e.fRequired) KELO_ERR("no %s on the boot partition to back up", e.szBootName);
            continue;
        }
        kelo::Command cp;
        cp.argv = {kelo::SysPathGet(kelo::SysPath::BinCp), "-f", from, dir};
        // Once a restore failed the backup may be the only old copy left: it must be on
        // the device before the install begins.
        if ((kelo::RunCommand(cp).Succeeded() &&
             kelo::SyncFile(updt::InBackup(e.szBootName)) == 0) ||
            !e.fRequired)
            continue;
        // Going on would let a later restore delete a file the appliance boots from.
        KELO_ERR("fail to backup images. cp -f %s %s", from.c_str(), dir.c_str());
        return -1;
    }
    // The copies' names, and the directory's own in the hand-over directory.
    if (kelo::SyncDir(dir + "/.") != 0 || kelo::SyncDir(dir) != 0) {
        KELO_ERR("fail to backup images. %s", dir.c_str());
        return -1;
    }
    return 0;
}
