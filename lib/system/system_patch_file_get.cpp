#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/text_copy.h"
#include "kelo/system.h"

namespace {

// Archives the next boot stage gets by other ways, and the list that describes them.
bool Excluded(const char *name) {
    for (const char *x :
         {"hda1.tgz", "indexdb.txz", "kelohdpack_img.txz", "checksum.kelo", "RedBoot.msys"}) {
        if (std::strcmp(name, x) == 0) return true;
    }
    return false;
}

bool IsRegular(DIR *dir, const dirent *e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_REG;
    // Some file systems leave the type out of the entry.
    struct stat st;
    return ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int KELOSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[KELO_SYSTEM_PATCH_ROW],
                           int cbCapacity, int *pnCount) {
    if (szDir == nullptr || rgszPathInfo == nullptr || pnCount == nullptr || cbCapacity <= 0) {
        KELO_ERR("parameter cannot be NULL");
        return -1;
    }
    kelo::UniqueDir dir(::opendir(szDir));
    if (!dir) {
        KELO_ERR("failed to open %s directory", szDir);
        return -5;
    }
    *pnCount = 0;
    while (const dirent *e = ::readdir(dir.get())) {
        if (!IsRegular(dir.get(), e) || Excluded(e->d_name)) continue;
        // A cut name would list a file that does not exist.
        if (std::strlen(e->d_name) >= KELO_SYSTEM_PATCH_ROW) {
            KELO_ERR("skipping %s: name longer than %d characters", e->d_name,
                     KELO_SYSTEM_PATCH_ROW - 1);
            continue;
        }
        if (cbCapacity <= *pnCount * KELO_SYSTEM_PATCH_ROW) {
            KELO_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        kelo::CopyCut(rgszPathInfo[*pnCount], KELO_SYSTEM_PATCH_ROW, e->d_name);
        ++*pnCount;
    }
    return 0;
}
