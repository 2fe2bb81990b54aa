/*
 * Names the package files each job reads and checks them through the list form of
 * PackageFilesUsable; the factory and BIOS jobs check their own lists, while the full upgrade
 * checks every list plus each boot patch entry.
 */
#include "updater/modes/package_jobs.h"

#include <initializer_list>

#include "updater/boot_device/boot_patch.h"
#include "updater/common/package_files.h"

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

}  // namespace

namespace updt {

bool PackageFilesUsable(PackageJob job) {
    switch (job) {
        case PackageJob::Factory:
            return PackageFilesUsable(kFactoryFiles) && PackageFilesUsable({"checksum.kelo"});
        case PackageJob::Bios:
            return PackageFilesUsable(kBiosFiles);
        case PackageJob::Upgrade:
            // Falls through to the full check below.
            break;
    }
    bool usable = PackageFilesUsable(kUpgradeFiles);
    // The check comes before && usable, so every later file is still checked, and logged when
    // refused, after an earlier one has failed.
    for (const KELOBootPatchEntry &e : g_rgKELOBootPatch)
        usable = PackageFilesUsable({e.szPackageName}) && usable;
    usable = PackageFilesUsable(kFactoryFiles) && usable;
    return PackageFilesUsable(kBiosFiles) && usable;
}

}  // namespace updt
