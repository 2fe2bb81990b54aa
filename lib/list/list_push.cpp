/*
 * Appends text by inserting at index nItem. A sorted list still places it in order.
 */
#include "kelo/err.h"
#include "kelo/list.h"

int KLIBCSzListPush(PKLIBSZLIST *ppList, const char *text) {
    if (ppList == nullptr || *ppList == nullptr || text == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return KLIBCSzListInsert(ppList, (*ppList)->nItem, text);
}
