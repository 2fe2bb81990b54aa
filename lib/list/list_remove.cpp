#include <cstring>

#include "internal/text/sz_list.h"
#include "kelo/err.h"

const char *KLIBCSzListRemove(PKLIBSZLIST pList, int index) {
    if (pList == nullptr || pList->nItem <= 0 || index < 0 || index >= pList->nItem) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Only the slot is given back; the string bytes stay until the next growth.
    const char *text = pList->pszItem[index];
    std::memmove(&pList->pszItem[index], &pList->pszItem[index + 1],
                 static_cast<size_t>(pList->nItem - index - 1) * sizeof(char *));
    --pList->nItem;
    pList->cbFree += kelo::kSzListSlotSize;
    return text;
}
