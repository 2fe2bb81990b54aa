/*
 * Compares two UTF-8 texts ignoring case: each is upper-cased into UTF-16 and ordered by the
 * collator KLIBCUnicodeOpenCollator gives; the result is -1, 0 or 1, and -2 for null input or any
 * failure.
 */
#include "internal/text/unicode_text.h"
#include "kelo/err.h"
#include "kelo/list.h"

int KLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -2;
    }
    UCollator *collator = KLIBCUnicodeOpenCollator();
    if (collator == nullptr) return -2;
    kelo::UniqueMalloc<UChar> upperA;
    kelo::UniqueMalloc<UChar> upperB;
    if (kelo::Utf8ToUpperUtf16(a, upperA) < 0 || kelo::Utf8ToUpperUtf16(b, upperB) < 0) return -2;
    switch (ucol_strcoll(collator, upperA.get(), -1, upperB.get(), -1)) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
    }
}
