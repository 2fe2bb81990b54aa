/*
 * Decides whether the update package in the current directory may be applied, returning 0 to admit
 * it or an error code. It reads the package's version record, checks the system partition against
 * the package's extract size, then reads the running system's info and applies the version rules,
 * a matching identity and, for old builds, data-volume space. In the installer environment it also
 * compares the package with the system on disk.
 */
#include <cstring>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/report.h"
#include "updater/admission/space_rules.h"
#include "updater/admission/version_rules.h"
#include "updater/common/root_partition.h"
#include "updater/common/version_info.h"

namespace {

// A disk with no installed system admits the package. Otherwise the version rules run as the
// installer and the disk check (both flags 1): a package of the same build passes, and an older
// one fails with the code UPDTCheckVersion stored.
[[nodiscard]] int CheckAgainstDisk(const UPDT_PATCH_INFO *patchInfo) {
    UPDT_SYS_INFO disk{};
    bool found = false;
    if (int err = updt::ReadDiskSystem(&disk, &found); err != 0) return err;
    if (!found) return 0;
    int err = 0;
    return UPDTCheckVersion(&disk, patchInfo, 1, 1, &err) < 0 ? err : 0;
}

}  // namespace

int UPDTAnalyzeUpgrade(int networkInstall, UPDT_PATCH_INFO *patchInfo) {
    if (patchInfo == nullptr) {
        KELO_ERR("bad parameters");
        return -1;
    }
    // In the installer environment /tmpRoot is left unmounted whichever step ends this.
    std::optional<updt::TmpRootUnmounter> unmount;
    if (networkInstall) unmount.emplace();

    *patchInfo = UPDT_PATCH_INFO{};
    int err = 0;
    if (UPDTGetPatchInfo(".", patchInfo, &err) < 0) return err;
    if (UPDTCheckSystemPartitionSize(patchInfo->extractSize) == 0) {
        UPDTWriteExtraMsg(updt::kSystemVolumeShortText);
        // 16 is the space-shortage code, also returned for data-volume shortage below; the user
        // text is written before returning.
        return 16;
    }
    UPDT_SYS_INFO sys{};
    if (UPDTGetSysInfo(kelo::SysPathGet(kelo::SysPath::RunningRoot), &sys, &err) < 0) return err;
    if (UPDTCheckVersion(&sys, patchInfo, networkInstall, 0, &err) < 0) return err;
    // The identities are compared over at most 128 characters; any difference refuses the package
    // with code 12.
    if (std::strncmp(sys.unique, patchInfo->unique, 128) != 0) {
        KELO_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, patchInfo->unique);
        return 12;
    }
    // Only systems up to the last old-package build need data-volume room for the package;
    // CheckPackageSize writes its own shortage text.
    if (sys.buildNumber <= updt::kLastOldPackageBuild &&
        CheckPackageSize(patchInfo->packageExtractSize) != 0) {
        return 16;
    }
    if (!networkInstall) return 0;
    return CheckAgainstDisk(patchInfo);
}
