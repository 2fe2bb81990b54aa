/*
 * Mounts the system partition found on disk and reads its version record; the unmount is left to a
 * TmpRootUnmounter the caller keeps in scope.
 */
#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/boot.h"
#include "updater/common/execute.h"
#include "updater/common/root_partition.h"

namespace updt {

TmpRootUnmounter::~TmpRootUnmounter() {
    (void)UPDTUmount(kelo::SysPathGet(kelo::SysPath::TmpRoot));
}

int ReadDiskSystem(UPDT_SYS_INFO *disk, bool *found) {
    const char *root = kelo::SysPathGet(kelo::SysPath::TmpRoot);
    char device[32] = {};
    if (KELODiskSysDevicePathGet(device, sizeof device) != 0 ||
        UPDTMountRootPartition(device) != 0) {
        KELO_ERR("fail to mount root partition at %s", root);
        // 5 covers both a device path that cannot be found and a failed mount.
        return 5;
    }
    // A disk without a readable system has nothing the package could conflict with.
    int ignored = 0;
    *disk = UPDT_SYS_INFO{};
    *found = UPDTGetSysInfo(root, disk, &ignored) == 0;
    return 0;
}

}  // namespace updt
