/*
 * Returns a pointer into the list block. It stays valid only while the list neither moves nor
 * changes.
 */
#include "kelo/err.h"
#include "kelo/list.h"

const char *KLIBCSzListGet(const KLIBSZLIST *pList, int index) {
    if (pList == nullptr || index < 0 || index >= pList->nItem) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return pList->pszItem[index];
}
