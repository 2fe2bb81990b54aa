/*
 * Removes depth first through descriptors. Each name is looked at without following links and
 * non-directories are unlinked. A directory is entered only on dev, emptied by recursion, and then
 * removed.
 */
#include "internal/files/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/owners.h"

namespace kelo {

bool RemoveTreeAt(int parentFd, const char *name, dev_t dev) {
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    // A mount point stays, the parent's rmdir then fails, and false climbs up.
    if (st.st_dev != dev) return false;
    UniqueFd fd{::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd.valid()) return false;
    UniqueDir d{::fdopendir(fd.get())};
    if (d == nullptr) return false;
    int dirFd = fd.release();
    bool whole = true;
    while (struct dirent *e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The call comes before && whole, so every entry is still tried after a failure.
        whole = RemoveTreeAt(dirFd, e->d_name, dev) && whole;
    }
    d.reset();
    return whole && (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace kelo
