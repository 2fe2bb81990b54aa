#include <string>

#include "internal/base/log.h"
#include "kelo/boot.h"
#include "updater/handover/recovery_copy.h"
#include "updater/modes/modes.h"
#include "updater/common/settings.h"

int UPDTRecoverCheck() {
    const char *root = UPDTSettings().szRootMountPoint;
    const std::string dir = updt::RecoveryDir(root);
    // A run cut between the two renames of the copy's swap left its name free.
    updt::SettleRecoveryCopy(root);
    if (KELOBootVerifyPatch(dir.c_str()) == 0) return 0;
    KELO_ERR("fail to verify recover patch at %s", dir.c_str());
    return -1;
}
