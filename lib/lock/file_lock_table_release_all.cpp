/*
 * Closes every open lock stream in this thread's table and clears its hold state, stopping at the
 * row whose mask is 0. It returns -1 if there is no table or if any close fails, and still goes
 * through every row.
 */
#include <cstdio>

#include "kelo/lock.h"

int KLIBCFileLockTableReleaseAll() {
    KLIBC_FILE_LOCK *table = KLIBCFileLockTableGet();
    if (table == nullptr) return -1;
    int rc = 0;
    for (KLIBC_FILE_LOCK *row = table; row->lockBit != 0; ++row) {
        row->holdState = 0;
        if (row->pStream != nullptr) {
            if (std::fclose(row->pStream) != 0) rc = -1;
            row->pStream = nullptr;
        }
    }
    return rc;
}
