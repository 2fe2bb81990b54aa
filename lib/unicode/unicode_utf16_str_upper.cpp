#include <unicode/ustring.h>

#include <cstdlib>

#include "kelo/err.h"
#include "kelo/list.h"

int KLIBCUnicodeUTF16StrUpper(const UChar *source, UChar **ppBuffer, int capacity) {
    if (source == nullptr || ppBuffer == nullptr || *ppBuffer == nullptr || capacity <= 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*ppBuffer, capacity, source, -1, "", &status);
    // A result that fills the buffer exactly comes back unterminated (a warning, not an
    // error); the callers hand it on as a terminated text, so it needs the extra unit too.
    if (status == U_BUFFER_OVERFLOW_ERROR || (U_SUCCESS(status) && len >= capacity)) {
        auto *bigger = static_cast<UChar *>(std::realloc(*ppBuffer, sizeof(UChar) * (len + 1)));
        if (bigger == nullptr) {
            KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        *ppBuffer = bigger;
        status = U_ZERO_ERROR;
        len = u_strToUpper(*ppBuffer, len + 1, source, -1, "", &status);
    }
    if (U_FAILURE(status)) {
        KLIBC_ERR_SET(ERR_UNICODE_FAILED);
        return -1;
    }
    return len;
}
