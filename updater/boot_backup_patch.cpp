#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/log.h"
#include "internal/spawn.h"
#include "internal/sys_paths.h"
#include "updater/boot_patch.h"
#include "updater/boot_patch_paths.h"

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
        if (kelo::RunCommand(cp).Succeeded() || !e.fRequired) continue;
        // Going on would let a later restore delete a file the appliance boots from.
        KELO_ERR("fail to backup images. %s", cp.Text().c_str());
        return -1;
    }
    return 0;
}
