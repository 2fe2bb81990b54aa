/*
 * Releases a record from KELOFSInfoGet or FSInfoGetAll; null is accepted.
 */
#include <cstdlib>

#include "kelo/fs.h"

void KELOFSInfoFree(FS_INFO *pInfo) {
    std::free(pInfo);
}
