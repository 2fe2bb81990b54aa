/*
 * Inserts a copy of text at an index, growing the block when needed. Sorted lists ignore the index
 * and place the item in order. Growth goes through SzListCopy, which compacts strings, so the old
 * block is freed only after the copy succeeds.
 */
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/text/sz_list.h"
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
        // For a sorted list, an equal item's position is reused, so the new item goes before the
        // existing equal one.
        index = found >= 0 ? found : ~found;
    }

    // 64-bit so that a huge index or text fails as "no memory" instead of wrapping.
    int64_t textBytes = static_cast<int64_t>(std::strlen(text)) + 1;
    int64_t needed = kelo::kSzListSlotSize + textBytes;
    if (index >= list->nItem) {
        // An index past the end needs a placeholder slot for each gap. For example, nItem 2 and
        // index 5 add 3 slots to the item's own slot.
        needed += static_cast<int64_t>(index - list->nItem) * kelo::kSzListSlotSize;
    }
    if (needed > INT_MAX / 2) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (list->cbFree < needed) {
        // The block the repeated doublings would reach, reached in one allocation: the
        // caller's list and pointer stay exactly as they were unless the item goes in.
        const int64_t fixed = kelo::kSzListHeaderSize +
                              static_cast<int64_t>(list->nItem) * kelo::kSzListSlotSize +
                              kelo::SzListStringBytes(list);
        int64_t cb = list->cbSize;
        int64_t room = list->cbFree;
        while (room < needed) {
            cb *= 2;
            if (cb > INT_MAX) {
                KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            room = cb - fixed;
        }
        PKLIBSZLIST grown = kelo::SzListCopy(list, static_cast<int>(cb));
        if (grown == nullptr) return -1;
        std::free(list);
        list = grown;
        *ppList = list;
    }

    // The text is copied just below the lowest string.
    list->pszStrTop -= textBytes;
    std::memcpy(list->pszStrTop, text, textBytes);
    if (index < list->nItem) {
        std::memmove(&list->pszItem[index + 1], &list->pszItem[index],
                     static_cast<size_t>(list->nItem - index) * sizeof(char *));
        ++list->nItem;
    } else {
        // Gap slots point at the shared empty string.
        for (int i = list->nItem; i < index; ++i) list->pszItem[i] = list->szEmpty;
        list->nItem = index + 1;
    }
    list->pszItem[index] = list->pszStrTop;
    // The space taken is exactly the slots and text counted in needed.
    list->cbFree -= static_cast<int>(needed);
    return index;
}
