#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "internal/dev/fs_check.h"
#include "internal/files/run_scratch.h"
#include "internal/files/safe_open.h"
#include "internal/proc/termination.h"
#include "kelo/boot.h"
#include "kelo/proc.h"

namespace {

// The steps below log under the operation's name, not their own.
#define MOUNT_LOG(fmt, ...) \
    kelo::LogPrintf(LOG_ERR, "%s(%d): " fmt, "KELOBootDeviceMount", __LINE__, __VA_ARGS__)

// The mount point sits in the shared /tmp, where anyone may have made the name first:
// a link to elsewhere, a FIFO, or a directory of their own whose content they control
// once the partition is unmounted. Only a plain directory that root owns and alone can
// write is mounted on.
[[nodiscard]] bool RefusedMountPoint(const char *mountPoint) {
    if (kelo::IsPlainRootDir(mountPoint)) return false;
    MOUNT_LOG(
        "refusing to mount on %s: not a plain directory owned and writable only by "
        "root",
        mountPoint);
    return true;
}

constexpr int kUnmountTries = 5;
constexpr useconds_t kUnmountPauseUs = 200 * 1000;

// A file system that refuses to go (busy for a moment, or a device failing the writes
// the unmount flushes) is asked again a few times: left mounted, the next mount of the
// partition fails and its files are not read back from the device. -1 when it stays.
int UnmountAt(const char *mountPoint) {
    for (int attempt = 1;; ++attempt) {
        // Never through a link planted in place of the mount point.
        if (::umount2(mountPoint, UMOUNT_NOFOLLOW) == 0) return 0;
        int err = errno;
        // Nothing mounted there: a file system that is already gone is fine.
        if (err == EINVAL || err == ENOENT) return 0;
        MOUNT_LOG("failed to unmount %s (errno:%d), try %d of %d", mountPoint, err, attempt,
                  kUnmountTries);
        if (attempt == kUnmountTries) return -1;
        ::usleep(kUnmountPauseUs);
    }
}

int MountAt(const char *device, const char *mountPoint) {
    struct stat st;
    if (::lstat(mountPoint, &st) == 0 && RefusedMountPoint(mountPoint)) return -1;
    // 0700 whatever the umask: the check below refuses a mount point others may write.
    if (KLIBCExec(kelo::SysPathGet(kelo::SysPath::BinMkdir), "-p", "-m", "0700", mountPoint) != 0) {
        MOUNT_LOG("%s", "failed to mkdir.");
        return -1;
    }
    // Checked again: the name may have appeared between the look and mkdir.
    if (RefusedMountPoint(mountPoint)) return -1;
    if (kelo::CheckFsBeforeMount(device) != 0) return -1;
    if (::mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
    // Busy: the device is mounted already, by us or by someone else; vfat would be
    // refused the same way.
    if (errno == EBUSY) return -1;
    if (::mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno != EBUSY) {
        MOUNT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    }
    return -1;
}

}  // namespace

int KELOBootDeviceMount(const char *szDevice, int mode) {
    char device[4096];
    kelo::CopyCut(device,
                  szDevice != nullptr ? szDevice : kelo::SysPathGet(kelo::SysPath::DevKeloboot2));
    const char *mountPoint = kelo::ScratchPathGet(kelo::ScratchPath::BootMountPoint);
    if (mountPoint == nullptr) {
        // Nothing was mounted without the run's own mount point.
        if (mode == 1) return -1;
        (void)KELOBootUnlock();
        return 0;
    }

    if (mode == 1) {
        // A failed lock is logged there and does not stop the mount, unless the run is
        // leaving on a termination request: then nothing is mounted without the lock.
        if (KELOBootLock() == 0 && kelo::TerminationStopsChildren()) return -1;
        if (MountAt(device, mountPoint) != 0) {
            (void)KELOBootUnlock();
            return -1;
        }
        return 0;
    }
    // The lock goes back either way: kept, it would stop every later mount, ours too.
    int result = UnmountAt(mountPoint);
    (void)KELOBootUnlock();
    return result;
}
