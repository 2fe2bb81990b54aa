#include <climits>
#include <cstdint>
#include <cstring>

#include "internal/sz_list.h"
#include "kelo/err.h"

int KLIBCSzListInsert(PKLIBSZLIST *ppList, int index, const char *text) {
    if (ppList == nullptr || *ppList == nullptr || text == nullptr || index < 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    PKLIBSZLIST list = *ppList;
    if (list->nSortMode == KLIBC_SZLIST_SORT_BYTES ||
        list->nSortMode == KLIBC_SZLIST_SORT_UNICODE_NOCASE) {
        int found = kelo::SzListSearch(list, text);
        index = found >= 0 ? found : ~found;
    }

    // 64-bit so that a huge index or text fails as "no memory" instead of wrapping.
    int64_t textBytes = static_cast<int64_t>(std::strlen(text)) + 1;
    int64_t needed = kelo::kSzListSlotSize + textBytes;
    if (index >= list->nItem) {
        needed += static_cast<int64_t>(index - list->nItem) * kelo::kSzListSlotSize;
    }
    if (needed > INT_MAX / 2) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    while (list->cbFree < needed) {
        // A failed growth leaves the last block in place: same items, only more room.
        PKLIBSZLIST grown = KLIBCSzListExpand(list);
        if (grown == nullptr) {
            KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        list = grown;
        *ppList = list;
    }

    list->pszStrTop -= textBytes;
    std::memcpy(list->pszStrTop, text, textBytes);
    if (index < list->nItem) {
        std::memmove(&list->pszItem[index + 1], &list->pszItem[index],
                     static_cast<size_t>(list->nItem - index) * sizeof(char *));
        ++list->nItem;
    } else {
        for (int i = list->nItem; i < index; ++i) list->pszItem[i] = list->szEmpty;
        list->nItem = index + 1;
    }
    list->pszItem[index] = list->pszStrTop;
    list->cbFree -= static_cast<int>(needed);
    return index;
}
