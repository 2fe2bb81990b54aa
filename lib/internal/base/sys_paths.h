// Every fixed path the tool touches on the appliance, in one list.
//
// Unit tests may move the whole list under a temporary root with
// kelo::test::SetSysPathRoot(); nothing else can, because the tool runs as root.
#pragma once

// The platform's lock-file directory; the lock table names its files under it.
#define KELO_LOCK_DIR "/run/kelosdk/lock"

// clang-format off
#define KELO_SYS_PATHS(X)                                         \
    /* files the front end and later processes read */           \
    X(ProgressFile, "/tmp/update.progress")                       \
    X(MessageFile, "/tmp/update.message")                         \
    X(UpdateLog, "/var/log/keloupdate.log")                       \
    X(CustomizedReason, "/tmp/customized_reason")                 \
    /* where the run makes its private scratch directory */      \
    X(TmpDir, "/tmp")                                             \
    /* the upgrade's journal, on the first data volume whatever the hand-over volume */ \
    X(UpgradeJournal, "/volume1/kelo-upgrade.journal")            \
    /* kernel files of the appliance */                           \
    X(InstallFlag, "/proc/sys/kernel/kelo_install_flag")          \
    /* platform defaults and version records */                   \
    X(DefaultsConf, "/etc.defaults/keloinfo.conf")                \
    X(DefaultsVersion, "/etc.defaults/VERSION")                   \
    X(DualHeadMarker, "/tmp/.dualhead")                           \
    X(NotDualHeadMarker, "/tmp/.not.dualhead")                    \
    X(Initrd, "/initrd")                                          \
    X(RunningRoot, "/")                                           \
    X(TmpRoot, "/tmpRoot")                                        \
    X(ProcMounts, "/proc/mounts")                                 \
    X(DevNull, "/dev/null")                                       \
    X(LockDir, KELO_LOCK_DIR)                                     \
    X(VarPackages, "/var/packages")                               \
    /* cluster check: settings, markers, the virtualization tools */ \
    X(CccInfoConf, "/usr/kelo/etc/ccc/cccinfo.conf")              \
    X(CccIncompatibleUpgrading, "/usr/kelo/etc/ccc/incompatible.upgrading") \
    X(CccForceIncompatible, "/tmp/.ccc.force.incompatible.upgrade") \
    X(CccRecordOverride, "/tmp/ccc.compatibility.record.overwrite.qc") \
    X(CccPrepareSystem, "/usr/kelo/bin/kelocccupgradeprepare")    \
    X(CccPreparePackage, "/var/packages/Virtualization/target/bin/kelocccupgradeprepare") \
    X(CccGuestTool, "/var/packages/Virtualization/target/bin/kelocccguest") \
    X(CccClusterTool, "/var/packages/Virtualization/target/bin/keloccctool") \
    /* service configuration store */                             \
    X(ServiceBaseDir, "/usr/kelo/etc/keloservice.d")              \
    X(ServiceOverrideDir, "/usr/kelo/etc/keloservice.override")   \
    X(ServiceRuntimeDir, "/run/keloservice/service")              \
    X(ServiceErrorDir, "/usr/kelo/etc/keloservice.d/error")       \
    /* chores around the upgrade */                               \
    X(NcqScript, "/usr/kelo/etc/rc.d/J30DisableNCQ.sh")           \
    /* block devices */                                           \
    X(DevKeloboot1, "/dev/keloboot1")                             \
    X(DevKeloboot2, "/dev/keloboot2")                             \
    X(DevMd0, "/dev/md0")                                         \
    X(DevSda, "/dev/sda")                                         \
    X(DevSda1, "/dev/sda1")                                       \
    /* firmware devices: BIOS, power controller port, flash */    \
    X(DevKeloBios, "/dev/kelobios")                               \
    X(DevTtyS1, "/dev/ttyS1")                                     \
    X(DevMtdPrefix, "/dev/mtd")                                   \
    X(HwmgrdPidFile, "/var/run/hwmgrd.pid")                       \
    /* the power commands the tool can stand in for */            \
    X(SbinReboot, "/sbin/reboot")                                 \
    X(SbinHalt, "/sbin/halt")                                     \
    X(SbinPoweroff, "/sbin/poweroff")                             \
    /* programs of the installed system */                        \
    X(BinUmount, "/bin/umount")                                   \
    X(BinMount, "/bin/mount")                                     \
    X(BinCp, "/bin/cp")                                           \
    X(BinMv, "/bin/mv")                                           \
    X(BinRm, "/bin/rm")                                           \
    X(BinMkdir, "/bin/mkdir")                                     \
    X(BinGrep, "/bin/grep")                                       \
    X(BinSh, "/bin/sh")                                           \
    X(BinSync, "/bin/sync")                                       \
    X(BinDd, "/bin/dd")                                           \
    X(BinLn, "/bin/ln")                                           \
    X(UsrBinCksum, "/usr/bin/cksum")                              \
    X(UsrBinXz, "/usr/bin/xz")                                    \
    X(SbinSfdisk, "/sbin/sfdisk")                                 \
    X(SbinInsmod, "/sbin/insmod")                                 \
    X(SbinRmmod, "/sbin/rmmod")                                   \
    /* file system checks before a boot or factory partition is mounted */ \
    X(SbinE2fsck, "/sbin/e2fsck")                                 \
    X(SbinFsckVfat, "/sbin/fsck.vfat")                            \
    /* boot device stage: factory partition, eMMC boot files, BIOS */ \
    X(ProcHwVersion, "/proc/sys/kernel/kelo_hw_version")          \
    X(ProcOsRelease, "/proc/sys/kernel/osrelease")                \
    X(DevSda4, "/dev/sda4")                                       \
    X(LibModules, "/lib/modules")                                 \
    X(DevMem, "/dev/mem")                                         \
    X(DevIsfl, "/dev/isfl")
// clang-format on

namespace kelo {

// Files inside an installed system, relative to its root ("/" or /tmpRoot), and inside
// an unpacked package, relative to the package directory.
inline constexpr const char *kSysInfoConfName = "etc.defaults/keloinfo.conf";
inline constexpr const char *kSysVersionName = "etc.defaults/VERSION";
inline constexpr const char *kPackageVersionName = "VERSION";
// The UI strings of one language: package directory, then language code.
inline constexpr const char *kUiStringsFormat = "%s/texts/%s/strings";
// The marker of an enabled add-on package, under VarPackages.
inline constexpr const char *kPackageEnabledName = "enabled";
// Mount points of data volumes begin with this; it names mounts, not files, so it is
// never moved under a test root.
inline constexpr const char *kVolumeMountPrefix = "/volume";

enum class SysPath {
#define KELO_SYS_PATH_ENUM(name, path) name,
    KELO_SYS_PATHS(KELO_SYS_PATH_ENUM)
#undef KELO_SYS_PATH_ENUM
        Count
};

// The path as the tool uses it (under the test root when one is set).
[[nodiscard]] const char *SysPathGet(SysPath which);

namespace test {
// Test-only: prefix every path with root; nullptr restores the real paths.
void SetSysPathRoot(const char *root);
}  // namespace test

}  // namespace kelo
