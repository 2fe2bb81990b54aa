/*
 * Binary search over a list in either sort mode, for example "d" in ["a","c","e"]: mid "c" moves
 * lo to 2, mid "e" moves hi to 1, giving ~2 = -3.
 */
#include <cstring>

#include "internal/text/sz_list.h"

namespace kelo {

int SzListSearch(const KLIBSZLIST *list, const char *key) {
    int lo = 0;
    int hi = list->nItem - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp;
        if (list->nSortMode == KLIBC_SZLIST_SORT_UNICODE_NOCASE) {
            cmp = KLIBCUnicodeUTF8StrCaseCmp(key, list->pszItem[mid]);
            // The value -2 marks a failed comparison.
            if (cmp == -2) return lo;
        } else {
            cmp = std::strcmp(key, list->pszItem[mid]);
        }
        if (cmp < 0) {
            hi = mid - 1;
        } else if (cmp > 0) {
            lo = mid + 1;
        } else {
            return mid;
        }
    }
    return ~lo;
}

}  // namespace kelo
