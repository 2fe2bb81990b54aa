/*
 * Compares the version of the system on disk with the package in the hand-over directory; a
 * failing step returns its error number.
 */
#include "updater/admission/version_rules.h"
#include "updater/modes/modes.h"
#include "updater/common/root_partition.h"
#include "updater/common/settings.h"
#include "updater/common/version_info.h"

int UPDTDiskCheck() {
    updt::TmpRootUnmounter unmount;
    UPDT_SYS_INFO disk{};
    bool found = false;
    if (int err = updt::ReadDiskSystem(&disk, &found); err != 0) return err;
    // No system on disk: the check passes.
    if (!found) return 0;

    UPDT_PATCH_INFO patch{};
    int err = 0;
    if (UPDTGetPatchInfo(UPDTSettings().szHandoverDir, &patch, &err) < 0) return err;
    if (UPDTCheckVersion(&disk, &patch, 1, 1, &err) < 0) return err;
    return 0;
}
