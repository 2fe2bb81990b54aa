// Where the boot patch operations find a boot file: on the mounted partition and in
// the backup directory.
#pragma once

#include <string>

#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "updater/boot_device/backup_manifest.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/common/settings.h"

namespace updt {

// Where the boot partition is mounted; "" (so every use fails) when the run has no
// mount point: nothing is mounted then.
inline const char *BootMountPoint() {
    const char *mountPoint = kelo::ScratchPathGet(kelo::ScratchPath::BootMountPoint);
    return mountPoint != nullptr ? mountPoint : "";
}

// A path on the mounted partition; empty when the run has no mount point.
inline std::string OnPartition(const std::string &name) {
    const char *mountPoint = BootMountPoint();
    if (*mountPoint == '\0') return std::string();
    return std::string(mountPoint) + "/" + name;
}

// Where this run makes a new backup: in the hand-over directory.
inline std::string HandoverBackupDir() {
    return std::string(UPDTSettings().szHandoverDir) + "/" + KELO_BOOT_BACKUP_DIR;
}

// The backup this run made or kept (an interrupted run's may sit in another hand-over
// directory: the journal says where); before that, where a new one goes.
[[nodiscard]] const std::string &HeldBackupDir();
inline std::string BackupDir() {
    return HeldBackupDir().empty() ? HandoverBackupDir() : HeldBackupDir();
}

inline std::string InBackup(const char *name) {
    return BackupDir() + "/" + name;
}

// Beside the backup: a new one while it is made, the one it replaces during the swap.
inline std::string BackupStagingDir() {
    return std::string(UPDTSettings().szHandoverDir) + "/." KELO_BOOT_BACKUP_DIR ".kelo-new";
}
inline std::string BackupOldDir() {
    return std::string(UPDTSettings().szHandoverDir) + "/." KELO_BOOT_BACKUP_DIR ".kelo-old";
}

// True once KELOBootBackupPatch has made or kept the backup in this run: its files are
// then the old boot set until the run ends.
[[nodiscard]] bool BootBackupHeld();

// Reads the manifest of the held backup: false (logged) without one.
[[nodiscard]] bool LoadHeldManifest(BackupManifest *out);

}  // namespace updt
