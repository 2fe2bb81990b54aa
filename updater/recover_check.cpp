#include <cstdio>

#include "internal/base/log.h"
#include "kelo/boot.h"
#include "updater/modes.h"
#include "updater/recovery_copy.h"
#include "updater/settings.h"

int UPDTRecoverCheck() {
    char dir[1024];
    int n = std::snprintf(dir, sizeof dir, "%s%s", UPDTSettings().szRootMountPoint, "/.kelo/patch");
    // A run cut between the two renames of the copy's swap left its name free.
    updt::SettleRecoveryCopy(UPDTSettings().szRootMountPoint);
    // A cut path would verify some other directory; it cannot pass.
    if (n >= 0 && static_cast<size_t>(n) < sizeof dir && KELOBootVerifyPatch(dir) == 0) return 0;
    KELO_ERR("fail to verify recover patch at %s", dir);
    return -1;
}
