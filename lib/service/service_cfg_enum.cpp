#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/text/sz_list_owner.h"
#include "kelo/err.h"
#include "kelo/service.h"

namespace {

bool EndsWithCfg(const char *name) {
    size_t len = std::strlen(name);
    return len >= 4 && std::strcmp(name + len - 4, ".cfg") == 0;
}

// Moves a base file read whole and found invalid aside under its own name, so the store
// stays usable and the file stays for whoever looks into it.
void MoveToErrorDir(const char *name, const char *path) {
    const char *errorDir = kelo::SysPathGet(kelo::SysPath::ServiceErrorDir);
    if (::mkdir(errorDir, 0755) != 0) {
        int err = errno;
        KELO_ERR("Failed to mkdir [%s] errno=%d/%m", errorDir, err);
    }
    char target[4096];
    int n = std::snprintf(target, sizeof target, "%s/%s", errorDir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target || std::rename(path, target) != 0) {
        int err = errno;
        KELO_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path, target, err);
    }
}

}  // namespace

int KELOServiceCfgEnum(PKLIBSZLIST *ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::SzListOwner names(1024);
    if (!names) return -1;
    const char *dir = kelo::SysPathGet(kelo::SysPath::ServiceBaseDir);
    if (KLIBCFileEnumDir(dir, nullptr, names.address(), KLIBC_ENUM_FILE) < 0) return -1;

    for (int i = 0; i < names.size(); ++i) {
        const char *name = KLIBCSzListGet(names.get(), i);
        if (name == nullptr || !EndsWithCfg(name)) continue;
        char path[4096];
        int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
        // A cut path would be another file's name: such a name is passed over.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        if (KELOServiceCfgValidate(path) == 0) {
            if (KLIBCSzListPush(ppList, path) < 0) return -1;
        } else if (KLIBCErrGet() == ERR_BAD_FORMAT) {
            MoveToErrorDir(name, path);
        } else {
            // Not read whole (too large for the reader, a read error, no memory): it may
            // well be valid, and moving it would take the service out of the store.
            KELO_ERR("service config [%s] could not be read, skipped and left in place", path);
        }
    }
    return 0;
}
