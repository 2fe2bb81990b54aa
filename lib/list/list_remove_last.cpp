/*
 * Removes the last item. An empty list gives index -1, which KLIBCSzListRemove rejects.
 */
#include "kelo/err.h"
#include "kelo/list.h"

const char *KLIBCSzListRemoveLast(PKLIBSZLIST pList) {
    if (pList == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return KLIBCSzListRemove(pList, pList->nItem - 1);
}
