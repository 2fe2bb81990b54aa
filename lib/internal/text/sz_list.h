// Layout helpers shared by the string-list operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelo/list.h"

namespace kelo {

inline constexpr int kSzListHeaderSize = static_cast<int>(offsetof(KLIBSZLIST, pszItem));
inline constexpr int kSzListSlotSize = static_cast<int>(sizeof(char *));

// Sets up an empty list in a block of cbSize bytes. Strings are packed down from the
// end of the block, so the first string's terminator is the shared empty string.
inline void SzListInitEmpty(KLIBSZLIST *list, int cbSize, int sortMode) {
    char *base = reinterpret_cast<char *>(list);
    list->cbSize = cbSize;
    list->nItem = 0;
    list->nSortMode = sortMode;
    list->pszStrTop = base + cbSize;
    list->szEmpty = base + cbSize - 1;
    *list->szEmpty = '\0';
    list->cbFree = cbSize - kSzListHeaderSize;
}

// A copy of list in a new block of cbSize bytes, items in order, strings packed anew
// (removed strings are not copied, so a copy also compacts). The old block is left as
// it is; nullptr with ERR_OUT_OF_MEMORY when the block cannot be had.
[[nodiscard]] KLIBSZLIST *SzListCopy(const KLIBSZLIST *list, int cbSize);

// The bytes the live strings of list take, terminators included.
[[nodiscard]] int64_t SzListStringBytes(const KLIBSZLIST *list);

// Binary search of a sorted list: the index of an equal item, or the one's complement
// of the insertion point. A failed Unicode comparison ends the search at the insertion
// point found so far (returned as is, not complemented).
[[nodiscard]] int SzListSearch(const KLIBSZLIST *list, const char *key);

}  // namespace kelo
