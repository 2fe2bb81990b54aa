/*
 * Removes each hand-over leftover from the hand-over directory, skipping names that are absent and
 * names HandoverHeld reports, which failed to move back to the package and may be the only copy.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/proc.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/handover/handover.h"
#include "updater/common/settings.h"

void UPDTCleanUpgradeFiles() {
    static const char *const kLeftovers[] = {
        "KeloUpgrade.tar",        "KeloUpgrade.tar.gz",           "KeloUpgradePackages",
        "KeloUpgradeIndexdb.txz", "KeloUpgradeKelohdpackImg.txz",
    };
    for (const char *name : kLeftovers) {
        std::string path = std::string(UPDTSettings().szHandoverDir) + "/" + name;
        struct stat st;
        // lstat also finds a dangling link, and unlink then removes the link itself.
        if (::lstat(path.c_str(), &st) != 0 || updt::HandoverHeld(name)) continue;
        // Only the packages directory takes rm -rf.
        if (std::strcmp(name, "KeloUpgradePackages") == 0) {
            if (KLIBCExec(kelo::SysPathGet(kelo::SysPath::BinRm), "-rf", path.c_str(), nullptr,
                          nullptr) != 0)
                KELO_ERR("remove %s fail [%m]", path.c_str());
        } else if (::unlink(path.c_str()) != 0) {
            KELO_ERR("unlink %s fail [%m]", path.c_str());
        }
    }
}
