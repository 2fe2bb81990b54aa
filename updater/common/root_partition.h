// The installed system's partition, mounted at /tmpRoot from the installer environment.
#pragma once

#include "updater/common/version_info.h"

// Mounts device at /tmpRoot unless it is mounted there already: 0, or non-zero.
int UPDTMountRootPartition(const char *device);

namespace updt {

// Whether the mount table lists device as mounted at path.
[[nodiscard]] bool MountedDeviceIs(const char *path, const char *device);

// /tmpRoot as this run last left it: mounted by the run itself, and found mounted by the
// run's caller (UPDTUmount then unmounts it where the caller sees it as well).
[[nodiscard]] bool &TmpRootOwnMount();
[[nodiscard]] bool &TmpRootFromCaller();

// Unmounts /tmpRoot when it goes out of scope, whatever the mount's outcome was.
class TmpRootUnmounter {
  public:
    TmpRootUnmounter() = default;
    TmpRootUnmounter(const TmpRootUnmounter &) = delete;
    TmpRootUnmounter &operator=(const TmpRootUnmounter &) = delete;
    ~TmpRootUnmounter();
};

// Mounts the system partition at /tmpRoot and reads the record of the system installed
// there. Returns 5 when the partition cannot be mounted, otherwise 0 with *found telling
// whether the disk holds a readable system. The caller owns the unmount.
[[nodiscard]] int ReadDiskSystem(UPDT_SYS_INFO *disk, bool *found);

}  // namespace updt
