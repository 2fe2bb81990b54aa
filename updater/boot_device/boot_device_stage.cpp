// The boot device stage: preparation, then the keloboot layout (boot partition under the
// boot lock, verified with retries, then factory partition and BIOS) or the eMMC layout
// (boot files on /dev/sda4, verified once).
#include "updater/boot_device/boot_device_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/dev/fs_check.h"
#include "internal/files/safe_open.h"
#include "internal/proc/spawn.h"
#include "internal/proc/termination.h"
#include "kelo/boot.h"
#include "kelo/report.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/boot_device/boot_patch_paths.h"
#include "updater/common/copy_whole.h"
#include "updater/boot_device/factory.h"
#include "updater/common/execute.h"
#include "updater/common/interrupted.h"
#include "updater/common/journal.h"
#include "updater/common/package_files.h"
#include "updater/common/root_partition.h"
#include "updater/common/settings.h"

namespace {

constexpr int kVerifyTries = 5;
constexpr int kSpecialTries = 5;
constexpr unsigned kRemountPauseSeconds = 5;
constexpr int kMountTries = 3;
constexpr unsigned kMountRetryPauseMs = 1000;
constexpr const char *kBootloaderScript = "uboot_do_upd.sh";
constexpr const char *kSpecialUpdateMarker = ".update_keloboot1";

// The boot patch tables this stage works on; the rollback restores from the first.
KELOBootPatchEntry g_kelobootTable[KELO_BOOT_PATCH_COUNT];
KELOBootPatchEntry g_emmcTable[KELO_BOOT_PATCH_COUNT];

bool Exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

BootStageEnd Fail(updt::UpgradeRun &run, int error, char stage, BootStageEnd end) {
    run.error = error;
    run.stage = stage;
    return end;
}

// A termination request between two steps of the stage: true, with the run's error set,
// when the stage must end now. Before the first boot file is written the partition is
// only unmounted (the failure tail); afterwards the old files are put back (rollback).
bool StageStopRequested(updt::UpgradeRun &run) {
    if (!updt::StopRequested(run)) return false;
    run.stage = 'P';
    return true;
}

// Before the first write to the boot partition: a hand-over list an earlier run left
// vouches for a system whose boot files are about to change (or go back), and the journal
// says from now on that the partition may hold any mix. False when either fails; nothing
// was written then.
[[nodiscard]] bool BeginBootSwap() {
    return updt::RetireHandoverList() == 0 &&
           updt::AdvanceJournal(updt::UpgradePhase::BootSwap) == 0;
}

// A failed install whose own restore did not read back ends with the error that says
// the boot partition holds neither set whole.
int InstallFailureError() {
    return updt::RestoreReadBackFailed() ? updt::kRestoreNotReadBack : 16;
}

// Removes the two i211 tool files an older release left on the boot partition.
[[nodiscard]] bool RemoveI211Tools() {
    int r = UPDTRemoveBootFile("i211Tools.tgz");
    if (r == 0) r = UPDTRemoveBootFile("i211-tools.txz");
    return r >= 0;
}

// The package's boot-loader script. What it does is its own business; only whether the
// shell could be started for it counts.
[[nodiscard]] bool RunBootloaderScript() {
    if (!Exists(kBootloaderScript)) {
        KELO_ERR("%s(%d): Skip bootloader update, no %s exists", "KELORedBootUpdCheckAndApply",
                 __LINE__, kBootloaderScript);
        return true;
    }
    kelo::Command sh;
    sh.argv = {kelo::SysPathGet(kelo::SysPath::BinSh), kBootloaderScript};
    sh.out = kelo::Redirect::Inherit();
    sh.err = kelo::Redirect::Inherit();
    sh.mustFinish = true;      // it may be writing the boot loader
    sh.inCallerMounts = true;  // what it mounts is for the system, not for this run
    kelo::ChildStatus st = kelo::RunCommand(sh);
    if (st.state != kelo::ChildStatus::State::NotStarted) return true;
    KELO_ERR("%s(%d):Execute %s Error", "KELORedBootUpdCheckAndApply", __LINE__, sh.Text().c_str());
    KELO_ERR("fail to check if the uboot update is needed");
    return false;
}

// Start directory, package directory and the first progress records. Returns true to
// go on; false with run.error set.
[[nodiscard]] bool Prepare(updt::UpgradeRun &run) {
    UPDT_SETTINGS &s = UPDTSettings();
    KELO_ERR("==== Start flash update ====");
    KELO_ERR("This is X86 platform");
    if (s.keloBootLayout) {
        if (!RemoveI211Tools()) {
            run.error = 21;
            run.stage = 'A';
            return false;
        }
        std::memcpy(g_kelobootTable, g_rgKELOBootPatch, sizeof g_kelobootTable);
        KELO_ERR("The KeloBoot partitions exist.");
    } else if (s.emmcBoot) {
        std::memcpy(g_emmcTable, g_rgKELOBootPatch, sizeof g_emmcTable);
        KELO_ERR("The Emmc exist.");
    }

    run.startDir.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run.startDir.valid()) {
        int err = errno;
        KELO_ERR("fail to open current directory. errno=%d, %s", err, std::strerror(err));
        run.error = 1;
        run.stage = 'A';
        return false;
    }
    // A package directory that cannot be named again is given up as at the start of the
    // run: left empty, every package file would name a path of the running system.
    if (!updt::EnterPackageDir(s.szPackageDir)) {
        int err = errno;
        KELO_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        run.error = 3;
        run.stage = 'A';
        return false;
    }

    UPDTSetProgress('A', 10);
    run.stage = 'P';
    UPDTSetProgress('P', 0);
    if (!RunBootloaderScript()) {
        run.error = 19;
        return false;
    }
    return !StageStopRequested(run);
}

// Verification of the boot partition with up to five install passes. Ends with the
// partition mounted when it returns Finished (the factory step unmounts it); unmounted
// on every other end.
BootStageEnd InstallAndVerify(updt::UpgradeRun &run) {
    UPDT_SETTINGS &s = UPDTSettings();
    for (int retry = 0;;) {
        if (KELOBootInstallPatch(g_kelobootTable, KELO_BOOT_PATCH_COUNT, s.smallUpdate ? 1 : 0) !=
            0) {
            KELO_ERR("failed to install images");
            if (!s.groupUpdate) (void)KELOBootRestorePatch(g_kelobootTable, KELO_BOOT_PATCH_COUNT);
            (void)KELOBootUmount();
            // A loader an interrupted run replaced goes back with the boot files it came with.
            if (!s.groupUpdate) (void)updt::RestoreFactoryLoader();
            return Fail(run, InstallFailureError(), 'P', BootStageEnd::FailureTail);
        }
        UPDTSetProgress('P', 60);
        if (s.smallUpdate) return BootStageEnd::Finished;

        // Remounting drops the page cache's view of the files: what is verified is what
        // the device holds. A file system that stays mounted would be mounted again on
        // the same cache, and the verification would read that: the old files go back.
        if (KELOBootUmount() != 0) {
            KELO_ERR("fail to unmount boot partition before the verification");
            return Fail(run, 21, 'P', BootStageEnd::Rollback);
        }
        (void)kelo::SleepUnlessTerminated(kRemountPauseSeconds * 1000);
        if (StageStopRequested(run)) return BootStageEnd::Rollback;
        if (UPDTBootMountRetrying() != 0) {
            // The new files are on the partition and nobody can vouch for them: the old
            // ones go back.
            KELO_ERR("fail to unlock boot partition");
            return Fail(run, 21, 'P', BootStageEnd::Rollback);
        }
        if (KELOBootVerifyPatch(updt::BootMountPoint()) == 0) {
            (void)updt::AdvanceJournal(updt::UpgradePhase::BootInstalled);
            return BootStageEnd::Finished;
        }

        KELO_ERR("failed to verify images, retry %d", retry);
        if (s.groupUpdate) {
            (void)KELOBootUmount();
            return Fail(run, 21, 'P', BootStageEnd::FailureTail);
        }
        if (++retry == kVerifyTries) {
            (void)KELOBootUmount();
            return Fail(run, 21, 'P', BootStageEnd::Rollback);
        }
    }
}

// One try of the group update's direct copy of kernel, ramdisk and GRUB configuration
// onto the factory partition.
[[nodiscard]] bool SpecialUpdateTry() {
    if (KELOBootFactoryMount() != 0) {
        KELO_ERR("Failed to mount factory partition");
        return false;
    }
    struct Copy {
        const char *name;
        std::string target;
    } copies[] = {
        {"rd.gz", std::string(updt::BootMountPoint()) + "/rd.gz"},
        {"zImage", std::string(updt::BootMountPoint()) + "/zImage"},
        {"grub.conf", std::string(updt::BootMountPoint()) + "/EFI/boot/grub.conf"},
    };
    bool copied = true;
    for (const Copy &c : copies) {
        if (updt::CopyWhole("-af", c.name, c.target) != 0) {
            KELO_ERR("Failed to update %s on keloboot1", c.name);
            copied = false;
            break;
        }
    }
    if (KELOBootFactoryUmount() != 0) KELO_ERR("Failed to unlock factory partition");
    return copied;
}

BootStageEnd FactoryAndBios(updt::UpgradeRun &run) {
    UPDT_SETTINGS &s = UPDTSettings();
    UPDTSetProgress('P', 70);
    if (KELOBootUmount() != 0) KELO_ERR("fail to lock boot partition");
    UPDTSetProgress('P', 80);
    if (StageStopRequested(run)) return BootStageEnd::Rollback;

    int abandoned = 0;
    int result = UPDTFactoryUpdate(&abandoned);
    if (StageStopRequested(run)) return BootStageEnd::Rollback;
    if (abandoned != 0) return Fail(run, result, 'P', BootStageEnd::ReturnToStart);
    if (result != 0) {
        KELO_ERR("fail to upgrade factory partition");
        return Fail(run, 21, 'P', BootStageEnd::Rollback);
    }

    if (s.groupUpdate && Exists(kSpecialUpdateMarker)) {
        bool done = false;
        for (int tries = 0; tries < kSpecialTries && !done; ++tries) {
            done = SpecialUpdateTry();
            if (!done)
                KELO_LOG(LOG_INFO, "failed to specially update factory partition, retry %d", tries);
        }
        if (!done) {
            KELO_ERR("fail to specially upgrade factory partition");
            return Fail(run, 21, 'P', BootStageEnd::Rollback);
        }
    }

    if (StageStopRequested(run)) return BootStageEnd::Rollback;
    if (UPDTBiosUpdate() == -1) {
        KELO_ERR("fail to upgrade BIOS");
        return Fail(run, 21, 'P', BootStageEnd::Rollback);
    }
    UPDTSetProgress('P', 100);
    return BootStageEnd::Finished;
}

BootStageEnd KelobootLayout(updt::UpgradeRun &run) {
    UPDT_SETTINGS &s = UPDTSettings();
    if (KELOBootMount() != 0) {
        KELO_ERR("fail to unlock boot partition");
        return Fail(run, 21, 'P', BootStageEnd::FailureTail);
    }
    UPDTSetProgress('P', 10);
    if (KELOBootInitPatch(g_kelobootTable, KELO_BOOT_PATCH_COUNT) != 0) {
        KELO_ERR("fail to initialize patch info");
        (void)KELOBootUmount();
        return Fail(run, 19, 'P', BootStageEnd::FailureTail);
    }
    if (StageStopRequested(run)) {
        (void)KELOBootUmount();
        return BootStageEnd::FailureTail;
    }
    UPDTSetProgress('P', 30);
    if (!s.groupUpdate && KELOBootBackupPatch(g_kelobootTable, KELO_BOOT_PATCH_COUNT) != 0) {
        KELO_ERR("failed to backup images");
        (void)KELOBootUmount();
        return Fail(run, 15, 'P', BootStageEnd::FailureTail);
    }
    // Nothing is written to the partition before the swap begins: an unmount that fails on
    // these ways out leaves it as it was, and the failure is logged where it happens.
    auto stopped = [&run] {
        if (!StageStopRequested(run)) return false;
        (void)KELOBootUmount();
        return true;
    };
    // The backup is the tool's own copying, which a request does not cut short: it is
    // acted on as soon as the backup is whole, before the next step is reported.
    if (stopped()) return BootStageEnd::FailureTail;
    UPDTSetProgress('P', 40);
    if (stopped()) return BootStageEnd::FailureTail;
    if (!BeginBootSwap()) {
        (void)KELOBootUmount();
        return Fail(run, 15, 'P', BootStageEnd::FailureTail);
    }
    if (BootStageEnd end = InstallAndVerify(run); end != BootStageEnd::Finished) return end;
    return FactoryAndBios(run);
}

// Mounts /dev/sda4 at the stage's mount point unless it is there already. The mount
// point is in the run's private directory; still, anything but root's own plain
// directory is refused.
[[nodiscard]] bool MountEmmc() {
    const char *mountPoint = updt::BootMountPoint();
    const char *device = kelo::SysPathGet(kelo::SysPath::DevSda4);
    kelo::Command mkdir;
    // 0700 whatever the umask: the check below refuses a mount point others may write.
    mkdir.argv = {kelo::SysPathGet(kelo::SysPath::BinMkdir), "-p", "-m", "0700", mountPoint};
    if (!kelo::RunCommand(mkdir).Succeeded()) {
        KELO_ERR("Fail to make directory [%s]", mountPoint);
        return false;
    }
    if (!kelo::IsPlainRootDir(mountPoint)) {
        KELO_ERR("%s is not a plain directory of root's own; refusing to mount on it", mountPoint);
        return false;
    }
    if (updt::MountedDeviceIs(mountPoint, device)) {
        KELO_ERR("root [%s] is already mounted on [%s]", device, mountPoint);
        return true;
    }
    if (kelo::CheckFsBeforeMount(device) != 0) return false;
    kelo::Command mount;
    mount.argv = {kelo::SysPathGet(kelo::SysPath::BinMount), device, mountPoint};
    if (!kelo::RunCommand(mount).Succeeded()) {
        KELO_ERR("Fail to mount volume [%s] on [%s]", device, mountPoint);
        return false;
    }
    return true;
}

BootStageEnd EmmcLayout(updt::UpgradeRun &run) {
    UPDT_SETTINGS &s = UPDTSettings();
    // Going on without the device mounted would write the boot files into a plain
    // directory and report success: a failed mount ends the stage before any write.
    if (!MountEmmc()) return Fail(run, 21, 'P', BootStageEnd::FailureTail);
    auto failUnmounted = [&](int error) {
        (void)UPDTUmount(updt::BootMountPoint());
        return Fail(run, error, 'P', BootStageEnd::FailureTail);
    };
    UPDTSetProgress('P', 10);
    if (KELOBootInitPatch(g_emmcTable, KELO_BOOT_PATCH_COUNT) < 0) {
        KELO_ERR("Fail to initialize patch info");
        return failUnmounted(19);
    }
    UPDTSetProgress('P', 20);
    if (!s.groupUpdate && KELOBootBackupPatch(g_emmcTable, KELO_BOOT_PATCH_COUNT) < 0) {
        KELO_ERR("failed to backup images");
        return failUnmounted(15);
    }
    UPDTSetProgress('P', 30);
    if (!BeginBootSwap()) return failUnmounted(15);
    if (KELOBootInstallPatch(g_emmcTable, KELO_BOOT_PATCH_COUNT, s.smallUpdate ? 1 : 0) != 0) {
        KELO_ERR("failed to install images");
        (void)KELOBootRestorePatch(g_emmcTable, KELO_BOOT_PATCH_COUNT);
        return failUnmounted(InstallFailureError());
    }
    UPDTSetProgress('P', 40);
    if (KELOBootVerifyPatch(updt::BootMountPoint()) != 0) {
        KELO_ERR("failed to verify images");
        (void)KELOBootRestorePatch(g_emmcTable, KELO_BOOT_PATCH_COUNT);
        return failUnmounted(updt::RestoreReadBackFailed() ? updt::kRestoreNotReadBack : 21);
    }
    (void)updt::AdvanceJournal(updt::UpgradePhase::BootInstalled);
    UPDTSetProgress('P', 50);
    (void)UPDTUmount(updt::BootMountPoint());
    return BootStageEnd::Finished;
}

}  // namespace

BootStageEnd UPDTBootDeviceStage(updt::UpgradeRun &run) {
    UPDT_SETTINGS &s = UPDTSettings();
    if (!Prepare(run)) return BootStageEnd::FailureTail;
    BootStageEnd end = BootStageEnd::Finished;
    if (s.keloBootLayout) {
        end = KelobootLayout(run);
    } else if (s.emmcBoot) {
        end = EmmcLayout(run);
    }
    if (end == BootStageEnd::Finished) KELO_ERR("==== Finish flash update ====");
    return end;
}

int UPDTBootMountRetrying() {
    for (int attempt = 1;; ++attempt) {
        if (KELOBootMount() == 0) return 0;
        if (attempt == kMountTries) return -1;
        KELO_ERR("fail to mount boot partition, retry %d", attempt);
        (void)kelo::SleepUnlessTerminated(kMountRetryPauseMs);
    }
}

int UPDTBootRestoreKeloBoot() {
    return KELOBootRestorePatch(g_kelobootTable, KELO_BOOT_PATCH_COUNT) == 0 ? 0 : -1;
}

int UPDTRemoveBootFile(const char *name) {
    if (KELOBootMount() != 0) {
        KELO_ERR("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    std::string path = std::string(updt::BootMountPoint()) + "/" + (name != nullptr ? name : "");
    struct stat st;
    if (name != nullptr && name[0] != '\0' && ::lstat(path.c_str(), &st) == 0) {
        kelo::Command rm;
        rm.argv = {kelo::SysPathGet(kelo::SysPath::BinRm), "-f", path};
        kelo::ChildStatus status = kelo::RunCommand(rm);
        if (!status.Succeeded()) {
            result =
                status.state == kelo::ChildStatus::State::NotStarted ? 127 << 8 : status.rawStatus;
            KELO_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), result);
        }
    }
    (void)KELOBootUmount();
    return result;
}
