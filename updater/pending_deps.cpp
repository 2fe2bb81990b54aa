// TEMPORARY, NOT FOR MAIN: local versions of two boot file operations so the hand-over
// can be built and tried before the boot file module lands. Replaced by that module.
#include "updater/pending_deps.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/log.h"
#include "internal/spawn.h"
#include "internal/sys_paths.h"
#include "internal/text_copy.h"
#include "kelo/file.h"
#include "updater/modes.h"
#include "updater/settings.h"

int CccIsEnabled() {
    return KLIBCFileCheckKeyValue("/usr/kelo/etc/ccc/cccinfo.conf", "runccc", "yes") == 1;
}
int CccUpgradePrepare() {
    return -1;
}
void UPDTPgsqlDump() {}
void UPDTResetServiceReason() {
    char build[16] = {};
    if (KLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) < 0) {
        KELO_ERR("Failed to get build number");
    }
    if (std::strcmp(build, "7135") != 0) {
        KELO_ERR("No need to reset reason for v.%s ", build);
        return;
    }
    (void)UPDTNotInThisBuild("resetting the service reasons");
}
