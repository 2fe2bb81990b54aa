/*
 * Sets each entry's presence and allocated size: a file in the package directory counts with its
 * own size, while a missing optional file counts with the size of the copy still on the mounted
 * partition, or 0 when there is none. A missing required file ends the pass with -1.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/log.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/boot_device/boot_patch_paths.h"

int KELOBootInitPatch(KELOBootPatchEntry *pEntries, int nEntries) {
    // A count of zero passes and returns 0 with nothing filled.
    if (pEntries == nullptr || nEntries < 0) return -1;
    for (int i = 0; i < nEntries; ++i) {
        KELOBootPatchEntry &e = pEntries[i];
        struct stat st;
        if (::access(e.szPackageName, F_OK) != 0) {
            e.fPresent = 0;
            if (e.fRequired) {
                KELO_ERR("Lake of %s for upgrade", e.szPackageName);
                return -1;
            }
            // What stays on the partition still takes its room there.
            std::string kept = updt::OnPartition(e.szPackageName);
            if (::stat(kept.c_str(), &st) != 0) {
                // Only a file absent from the partition counts as 0; any other stat failure
                // aborts.
                if (errno != ENOENT) {
                    KELO_ERR("Failed to stat file %s", kept.c_str());
                    return -1;
                }
                e.cbSize = 0;
            } else {
                e.cbSize = static_cast<int64_t>(st.st_blocks) * 512;
            }
            continue;
        }
        if (::stat(e.szPackageName, &st) != 0) {
            KELO_LOG_OP(LOG_ERR, "failed to stat file %s", e.szPackageName);
            return -1;
        }
        e.fPresent = 1;
        // st_blocks is in 512-byte units on Linux, so a 100-byte file holding 8 blocks counts as
        // 4096.
        e.cbSize = static_cast<int64_t>(st.st_blocks) * 512;
    }
    return 0;
}
