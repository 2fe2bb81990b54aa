/*
 * Mounts the installed system's partition at /tmpRoot and records who mounted it there.
 * MountedDeviceIs compares the device that the file-system info reports for a path.
 * UPDTMountRootPartition uses it to skip a mount already in place, and sets one of two
 * process-wide flags: TmpRootOwnMount after its own mount, TmpRootFromCaller when it found the
 * mount present without having made it.
 */
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/fs.h"
#include "updater/common/execute.h"
#include "updater/common/root_partition.h"

namespace updt {

bool MountedDeviceIs(const char *path, const char *device) {
    FS_INFO *info = nullptr;
    (void)KELOFSInfoGet(path, &info);
    bool same = info != nullptr && std::strcmp(info->szDevice, device) == 0;
    KELOFSInfoFree(info);
    return same;
}

// Whether /tmpRoot was found mounted by the run's caller (not by this run): its unmount
// then also happens where the caller sees it.
bool &TmpRootFromCaller() {
    static bool fromCaller = false;
    return fromCaller;
}

bool &TmpRootOwnMount() {
    static bool own = false;
    return own;
}

}  // namespace updt

int UPDTMountRootPartition(const char *device) {
    if (device == nullptr) {
        KELO_ERR("bad parameters");
        return -1;
    }
    const char *mountPoint = kelo::SysPathGet(kelo::SysPath::TmpRoot);
    kelo::Command mkdir;
    mkdir.argv = {kelo::SysPathGet(kelo::SysPath::BinMkdir), "-p", mountPoint};
    if (int ret = UPDTExecute(mkdir); ret != 0) {
        KELO_ERR("fail to make directory :%s", mountPoint);
        return ret;
    }
    if (updt::MountedDeviceIs(mountPoint, device)) {
        KELO_ERR("already mounted. dev=%s, path=%s", device, mountPoint);
        // A mount this run made earlier is never credited to the caller.
        if (!updt::TmpRootOwnMount()) updt::TmpRootFromCaller() = true;
        return 0;
    }
    kelo::Command mount;
    mount.argv = {kelo::SysPathGet(kelo::SysPath::BinMount), device, mountPoint};
    if (int ret = UPDTExecute(mount); ret != 0) {
        KELO_ERR("mount root partition failed. devPath=%s, path=%s", device, mountPoint);
        return ret;
    }
    updt::TmpRootOwnMount() = true;
    return 0;
}
