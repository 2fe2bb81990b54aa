/*
 * Finds an item equal to text. Byte-sorted lists use binary search, unsorted ones a linear scan;
 * case-insensitive lists are rejected.
 */
#include <cstring>

#include "internal/text/sz_list.h"
#include "kelo/err.h"

int KLIBCSzListFind(const KLIBSZLIST *pList, const char *text) {
    if (pList == nullptr || text == nullptr ||
        pList->nSortMode == KLIBC_SZLIST_SORT_UNICODE_NOCASE) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pList->nSortMode == KLIBC_SZLIST_SORT_BYTES) {
        int found = kelo::SzListSearch(pList, text);
        // Any negative result, the complemented insertion point, becomes -1.
        return found >= 0 ? found : -1;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        const char *item = pList->pszItem[i];
        // Placeholder slots are skipped, so "" matches only an empty string that was inserted.
        if (item != pList->szEmpty && std::strcmp(item, text) == 0) return i;
    }
    return -1;
}
