/*
 * Appends the names of a directory's entries to the caller's list. Entries are filtered by type
 * and, when a pattern is given, by KLIBCFileLineMatch.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "internal/base/owners.h"
#include "kelo/err.h"
#include "kelo/list.h"

int KLIBCFileEnumDir(const char *dir, const char *pattern, PKLIBSZLIST *ppList, int flags) {
    if (ppList == nullptr || *ppList == nullptr || flags < 0 || dir == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueDir handle(::opendir(dir));
    if (!handle) {
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    bool wantDirs = (flags & KLIBC_ENUM_DIR) != 0;
    bool wantFiles = (flags & KLIBC_ENUM_FILE) != 0;
    // With neither type flag set, both kinds are listed.
    if (!wantDirs && !wantFiles) wantDirs = wantFiles = true;

    const int dirFd = ::dirfd(handle.get());
    while (const dirent *entry = ::readdir(handle.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Relative to the open directory: no path length limit, and the entry examined
        // is the one just read even if the directory is renamed meanwhile.
        struct stat st;
        // With flag 0, fstatat follows symlinks, so a link to a directory counts as a directory.
        // Entries that vanish or cannot be examined are skipped.
        if (::fstatat(dirFd, name, &st, 0) != 0) continue;
        bool keep = (wantDirs && S_ISDIR(st.st_mode)) || (wantFiles && S_ISREG(st.st_mode));
        if (!keep) continue;
        // The same flags reach the matcher, so its case, prefix and suffix bits apply to names.
        if (pattern != nullptr && KLIBCFileLineMatch(name, pattern, flags) != 1) continue;
        // The push may move the list, and *ppList is updated. Names pushed before a failure stay
        // in the list.
        if (KLIBCSzListPush(ppList, name) < 0) return -1;
    }
    // This is the list's whole count, including any items it held before the call.
    return (*ppList)->nItem;
}
