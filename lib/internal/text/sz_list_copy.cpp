/*
 * Copies a string list into a new block and measures the bytes its strings use; the insertion code
 * uses both to size a grown block. The caller picks a cbSize that holds the header, every slot and
 * every live string.
 */
#include <cstdlib>
#include <cstring>

#include "internal/text/sz_list.h"
#include "kelo/err.h"

namespace kelo {

KLIBSZLIST *SzListCopy(const KLIBSZLIST *list, int cbSize) {
    auto *grown = static_cast<KLIBSZLIST *>(std::malloc(static_cast<size_t>(cbSize)));
    if (grown == nullptr) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    SzListInitEmpty(grown, cbSize, list->nSortMode);
    for (int i = 0; i < list->nItem; ++i) {
        const char *item = list->pszItem[i];
        // Placeholder slots point at the old block's shared empty string; they are mapped to the
        // new block's own one, not copied.
        if (item == list->szEmpty) {
            grown->pszItem[i] = grown->szEmpty;
            continue;
        }
        size_t n = std::strlen(item) + 1;
        grown->pszStrTop -= n;
        std::memcpy(grown->pszStrTop, item, n);
        grown->pszItem[i] = grown->pszStrTop;
    }
    grown->nItem = list->nItem;
    // The free room is the gap between the slot after the last item and the lowest string. For
    // example, 3 slots of 8 bytes after the header, with strings taking 10 bytes, leave cbSize -
    // header - 24 - 10.
    grown->cbFree = static_cast<int>(grown->pszStrTop -
                                     reinterpret_cast<char *>(&grown->pszItem[grown->nItem]));
    return grown;
}

int64_t SzListStringBytes(const KLIBSZLIST *list) {
    int64_t bytes = 0;
    for (int i = 0; i < list->nItem; ++i) {
        if (list->pszItem[i] != list->szEmpty) {
            bytes += static_cast<int64_t>(std::strlen(list->pszItem[i])) + 1;
        }
    }
    return bytes;
}

}  // namespace kelo
