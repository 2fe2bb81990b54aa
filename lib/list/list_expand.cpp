#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/sz_list.h"
#include "kelo/err.h"

PKLIBSZLIST KLIBCSzListExpand(PKLIBSZLIST pList) {
    if (pList == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    if (pList->cbSize > INT_MAX / 2) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int cb = pList->cbSize * 2;
    auto *grown = static_cast<PKLIBSZLIST>(std::malloc(cb));
    if (grown == nullptr) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    kelo::SzListInitEmpty(grown, cb, pList->nSortMode);
    // Only live items are copied, so the bytes of removed strings are reclaimed here.
    for (int i = 0; i < pList->nItem; ++i) {
        const char *item = pList->pszItem[i];
        if (item == pList->szEmpty) {
            grown->pszItem[i] = grown->szEmpty;
            continue;
        }
        size_t n = std::strlen(item) + 1;
        grown->pszStrTop -= n;
        std::memcpy(grown->pszStrTop, item, n);
        grown->pszItem[i] = grown->pszStrTop;
    }
    grown->nItem = pList->nItem;
    grown->cbFree = static_cast<int>(grown->pszStrTop -
                                     reinterpret_cast<char *>(&grown->pszItem[grown->nItem]));
    std::free(pList);
    return grown;
}
