/*
 * Appends the mount points of the mount table to the caller's list, skipping union mounts and
 * those the filter rejects; the list must already be allocated.
 */
#include <cerrno>

#include "internal/base/log.h"
#include "internal/dev/mount_table.h"
#include "kelo/err.h"
#include "kelo/fs.h"

namespace {

// A null filter keeps every mount. A prefix must match the start of the mount directory, and
// nonzero flags keep only mounts whose options start with "rw" or "ro", as flagged.
bool Selected(const FS_PATH_FILTER *filter, const mntent &entry) {
    if (filter == nullptr) return true;
    if (filter->szPrefix != nullptr && !kelo::StartsWith(entry.mnt_dir, filter->szPrefix)) {
        return false;
    }
    if (filter->flags == 0) return true;
    return ((filter->flags & FS_PATH_FILTER_RW) && kelo::StartsWith(entry.mnt_opts, "rw")) ||
           ((filter->flags & FS_PATH_FILTER_RO) && kelo::StartsWith(entry.mnt_opts, "ro"));
}

}  // namespace

int KELOFSPathEnum(const FS_PATH_FILTER *filter, PKLIBSZLIST *ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        KELO_DEBUG("bad parameter");
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueMountTable table = kelo::OpenMountTable();
    if (!table) {
        KELO_DEBUG("Failed to open /proc/mounts, errno=%m");
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    mntent entry;
    char line[4096];
    while (::getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (kelo::IsUnionMount(entry) || !Selected(filter, entry)) continue;
        // After a failed push, the mounts already appended stay in the list.
        if (KLIBCSzListPush(ppList, entry.mnt_dir) < 0) return -1;
    }
    return 0;
}
