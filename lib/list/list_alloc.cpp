/*
 * Allocates an empty, unsorted list. A requested size below KLIBC_SZLIST_MIN_SIZE is raised to
 * that minimum.
 */
#include <cstdlib>

#include "internal/text/sz_list.h"
#include "kelo/err.h"

PKLIBSZLIST KLIBCSzListAlloc(int size) {
    int cb = size > KLIBC_SZLIST_MIN_SIZE ? size : KLIBC_SZLIST_MIN_SIZE;
    auto *list = static_cast<PKLIBSZLIST>(std::malloc(cb));
    if (list == nullptr) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    kelo::SzListInitEmpty(list, cb, KLIBC_SZLIST_SORT_NONE);
    return list;
}
