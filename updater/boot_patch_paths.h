// Where the boot patch operations find a boot file: on the mounted partition and in
// the backup directory.
#pragma once

#include <string>

#include "internal/sys_paths.h"
#include "updater/boot_patch.h"
#include "updater/settings.h"

namespace updt {

inline std::string OnPartition(const char *name) {
    return std::string(kelo::SysPathGet(kelo::SysPath::BootMountPoint)) + "/" + name;
}

inline std::string BackupDir() {
    return std::string(UPDTSettings().szHandoverDir) + "/" + KELO_BOOT_BACKUP_DIR;
}

inline std::string InBackup(const char *name) {
    return BackupDir() + "/" + name;
}

}  // namespace updt
