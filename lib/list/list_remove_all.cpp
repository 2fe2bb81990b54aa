/*
 * Empties the list in place, keeping its block size and sort mode.
 */
#include "internal/text/sz_list.h"

void KLIBCSzListRemoveAll(PKLIBSZLIST pList) {
    if (pList == nullptr) return;
    kelo::SzListInitEmpty(pList, pList->cbSize, pList->nSortMode);
}
