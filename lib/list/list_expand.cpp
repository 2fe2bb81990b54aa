#include <climits>
#include <cstdlib>

#include "internal/text/sz_list.h"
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
    // Only live items are copied, so the bytes of removed strings are reclaimed here.
    PKLIBSZLIST grown = kelo::SzListCopy(pList, pList->cbSize * 2);
    if (grown != nullptr) std::free(pList);
    return grown;
}
