/*
 * Gets the FS_INFO of a single mount point by wrapping path in a one-item list for FSInfoGetAll,
 * keeping its only record and freeing just the pointer array.
 */
#include <cstdlib>

#include "internal/base/log.h"
#include "kelo/err.h"
#include "kelo/fs.h"

int KELOFSInfoGet(const char *path, FS_INFO **ppInfo) {
    if (path == nullptr || ppInfo == nullptr) {
        KELO_ERR("bad parameter");
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    *ppInfo = nullptr;
    PKLIBSZLIST list = KLIBCSzListAlloc(1024);
    if (list == nullptr) return -1;
    if (KLIBCSzListPush(&list, path) < 0) {
        KLIBCSzListFree(list);
        return -1;
    }
    FS_INFO **array = nullptr;
    int ret = FSInfoGetAll(list, &array);
    if (array == nullptr) {
        KELO_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
    } else {
        *ppInfo = array[0];
        std::free(array);
    }
    KLIBCSzListFree(list);
    return ret;
}
