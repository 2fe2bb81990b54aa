#include "kelo/err.h"
#include "kelo/list.h"

namespace {
// Opened once for the life of the process and never closed.
UCollator *g_rootCollator = nullptr;
}  // namespace

UCollator *KLIBCUnicodeOpenCollator() {
    if (g_rootCollator != nullptr) return g_rootCollator;
    UErrorCode status = U_ZERO_ERROR;
    UCollator *collator = ucol_open("", &status);
    if (U_FAILURE(status) || collator == nullptr) {
        if (collator != nullptr) ucol_close(collator);
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return nullptr;
    }
    g_rootCollator = collator;
    return g_rootCollator;
}
