/*
 * Finds the package directory, enters it, and checks that every file an update job reads there is
 * either missing or a regular file. PackageDirOf derives the directory from the program's path.
 * EnterPackageDir changes into it and stores the resolved path in the shared settings, which the
 * refusal messages print. Usable resolves names against the current directory, so EnterPackageDir
 * has to succeed before PackageFilesUsable means anything. The Upgrade job checks every list plus
 * the boot patch names, while Factory and Bios check only their own files.
 */
#include "updater/package_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "internal/base/log.h"
#include "internal/base/text_copy.h"
#include "updater/boot_patch.h"
#include "updater/settings.h"

namespace {

constexpr std::initializer_list<const char *> kUpgradeFiles = {
    "updater_manutil", "uboot_do_upd.sh", "indexdb.txz", "kelohdpack_img.txz", "grub.conf"};
// The factory job also reads the package's checksum list, which the boot file table of the
// full upgrade names already.
constexpr std::initializer_list<const char *> kFactoryFiles = {"KeloBootLoader.efi",
                                                               "grub.oldmodel", "GRUB_VER"};
constexpr std::initializer_list<const char *> kBiosFiles = {
    "H2OFFT-Lx64", "platform.ini",           "bios.ROM",          "isfl_drv_x64.ko",
    "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko"};

// S_ISLNK is tested first because the lookup does not follow links, so a link reports its own
// type.
const char *NotRegularText(mode_t mode) {
    if (S_ISLNK(mode)) return "is a symbolic link";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
    return "is not a regular file";
}

// The name itself is looked at, never what a link names, and nothing is opened: a FIFO
// or a device is refused without a reader ever waiting on it.
bool Usable(const char *name) {
    struct stat st;
    if (::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing name passes. Only a name that exists but is not a regular file, or cannot be
        // examined, is refused.
        if (errno == ENOENT) return true;
        KELO_ERR("%s/%s cannot be examined: %s", UPDTSettings().szPackageDir, name,
                 std::strerror(errno));
        return false;
    }
    if (S_ISREG(st.st_mode)) return true;
    KELO_ERR("%s/%s %s, refused", UPDTSettings().szPackageDir, name, NotRegularText(st.st_mode));
    return false;
}

bool AllUsable(std::initializer_list<const char *> names) {
    bool usable = true;
    // Usable comes before the && so every name is checked and logged, rather than stopping at the
    // first refusal.
    for (const char *name : names) usable = Usable(name) && usable;
    return usable;
}

}  // namespace

namespace updt {

bool PackageDirOf(const char *program, char (&dir)[256]) {
    if (program == nullptr) program = "";
    // A path of 256 characters or more is refused with ENAMETOOLONG rather than cut short.
    if (std::strlen(program) >= sizeof dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    kelo::CopyCut(dir, program);
    // For example, "/opt/x/updater" leaves "/opt/x". A name with no slash gets the hand-over
    // directory plus "/upd@te".
    if (char *slash = std::strrchr(dir, '/')) {
        // "/updater" lives in "/": cutting there must not leave an empty path.
        slash[slash == dir ? 1 : 0] = '\0';
    } else {
        std::snprintf(dir, sizeof dir, "%s/upd@te", UPDTSettings().szHandoverDir);
    }
    return true;
}

bool EnterPackageDir(const char *dir) {
    UPDT_SETTINGS &s = UPDTSettings();
    bool fits = dir != nullptr && std::strlen(dir) < sizeof s.szPackageDir;
    if (!fits) errno = ENAMETOOLONG;
    // getcwd records the absolute path even when dir was relative.
    if (fits && ::chdir(dir) == 0 && ::getcwd(s.szPackageDir, sizeof s.szPackageDir) != nullptr) {
        return true;
    }
    // On any failure the stored directory is emptied, so no stale path survives.
    s.szPackageDir[0] = '\0';
    return false;
}

bool PackageFilesUsable(PackageJob job) {
    switch (job) {
        case PackageJob::Factory:
            return AllUsable(kFactoryFiles) && Usable("checksum.kelo");
        case PackageJob::Bios:
            return AllUsable(kBiosFiles);
        case PackageJob::Upgrade:
            break;
    }
    // Upgrade falls through to check the union: its own files, each boot patch package name, and
    // the factory and BIOS lists.
    bool usable = AllUsable(kUpgradeFiles);
    for (const KELOBootPatchEntry &e : g_rgKELOBootPatch)
        usable = Usable(e.szPackageName) && usable;
    usable = AllUsable(kFactoryFiles) && usable;
    return AllUsable(kBiosFiles) && usable;
}

}  // namespace updt
