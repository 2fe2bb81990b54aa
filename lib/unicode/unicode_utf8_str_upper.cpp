#include <string>

#include "internal/base/no_throw.h"
#include "internal/base/text_copy.h"
#include "internal/text/unicode_text.h"
#include "kelo/err.h"
#include "kelo/list.h"

int KLIBCUnicodeUTF8StrUpper(const char *source, char *destination, int size) {
    if (source == nullptr || size < 0 || (size > 0 && destination == nullptr)) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (*source == '\0') {
        if (size > 0) *destination = '\0';
        return 0;
    }
    std::string upper;
    int len = KELO_NO_THROW(-1, [&] { return kelo::Utf8Upper(source, upper); });
    if (len < 0) return -1;
    if (size > 0) {
        // All or nothing: a cut text could end inside a character. A return value of
        // size or more tells the caller it did not fit.
        if (len < size)
            kelo::CopyCut(destination, static_cast<size_t>(size), upper);
        else
            *destination = '\0';
    }
    return len;
}
