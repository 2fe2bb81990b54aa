/*
 * Returns the bytes free to unprivileged users on the file system holding path, or 0 on any
 * failure.
 */
#include <sys/vfs.h>

#include "kelo/fs.h"

uint64_t KELOFSGetFSAvailSize(const char *path) {
    struct statfs st;
    if (path == nullptr || ::statfs(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
