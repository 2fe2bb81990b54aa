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
    /* scratch names of the boot code in the shared /tmp */       \
    X(BootMountPoint, "/tmp/bootmnt")                             \
    X(CksumTmp, "/tmp/cksum.tmp")                                 \
    X(ChecksumListTmp, "/tmp/checksum.kelo.tmp")                  \
    X(RecoverChecksumList, "/tmp/checksum.kelo.recover")          \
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
    /* block devices */                                           \
    X(DevKeloboot1, "/dev/keloboot1")                             \
    X(DevKeloboot2, "/dev/keloboot2")                             \
    X(DevMd0, "/dev/md0")                                         \
    X(DevSda, "/dev/sda")                                         \
    X(DevSda1, "/dev/sda1")                                       \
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
    X(UsrBinCksum, "/usr/bin/cksum")                              \
    X(UsrBinXz, "/usr/bin/xz")                                    \
    X(SbinSfdisk, "/sbin/sfdisk")                                 \
    X(SbinInsmod, "/sbin/insmod")                                 \
    X(SbinRmmod, "/sbin/rmmod")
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
