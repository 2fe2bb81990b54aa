/*
 * Strings live inside the one block, so one free releases everything.
 */
#include <cstdlib>

#include "kelo/list.h"

void KLIBCSzListFree(PKLIBSZLIST pList) {
    std::free(pList);
}
