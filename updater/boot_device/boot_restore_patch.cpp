#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/log.h"
#include "internal/files/durable_replace.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/boot_device/boot_patch_paths.h"

int KELOBootRestorePatch(KELOBootPatchEntry *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries < 0) return -1;
    int result = 0;
    for (int i = 0; i < nEntries; ++i) {
        const KELOBootPatchEntry &e = pEntries[i];
        if (!e.fPresent) {
            KELO_ERR("Skip restoring [%s]", e.szBootName);
            continue;
        }
        KELO_ERR("Restoring [%s]", e.szBootName);
        const std::string backup = updt::InBackup(e.szBootName);
        const std::string target = updt::OnPartition(e.szBootName);
        int rc;
        // Each file comes back whole or not at all, as when it was installed.
        if (::access(backup.c_str(), F_OK) == 0) {
            rc = kelo::ReplaceFileDurably(backup.c_str(), target.c_str());
            KELO_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), rc);
        } else {
            rc = kelo::RemoveFileDurably(target.c_str());
            KELO_ERR("Removing file [%s], result[%d]", target.c_str(), rc);
        }
        if (rc != 0) {
            KELO_ERR("Restore [%s] fail, remove it from keloboot", e.szBootName);
            result = -1;
        }
    }
    return result;
}
