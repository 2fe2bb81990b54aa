/*
 * Converts UTF-8 to UTF-16 with ICU, upper-cases the UTF-16, then converts it back to UTF-8. Each
 * stage hands its malloc'd buffer to a UniqueMalloc, so every return path frees it.
 */
#include "internal/text/unicode_text.h"

#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>

#include "kelo/err.h"
#include "kelo/list.h"

namespace kelo {

int Utf8ToUtf16(const char *source, UniqueMalloc<UChar> &out) {
    size_t len = std::strlen(source);
    // This bound keeps 2 * len + 1 within int32_t, which ICU needs for the capacity.
    if (len > static_cast<size_t>(INT32_MAX / 2 - 1)) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A UTF-8 byte never yields more than one UTF-16 unit, so this capacity holds the text and its
    // terminator.
    int32_t capacity = static_cast<int32_t>(2 * len + 1);
    out.reset(static_cast<UChar *>(std::malloc(sizeof(UChar) * capacity)));
    if (!out) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // A source length of -1 tells ICU the input ends at its NUL.
    u_strFromUTF8(out.get(), capacity, &units, source, -1, &status);
    if (U_FAILURE(status)) {
        KLIBC_ERR_SET(ERR_UNICODE_FAILED);
        return -1;
    }
    return units;
}

int Utf8ToUpperUtf16(const char *source, UniqueMalloc<UChar> &out) {
    UniqueMalloc<UChar> wide;
    int units = Utf8ToUtf16(source, wide);
    if (units < 0) return -1;
    // Full case mapping can lengthen text (ß becomes SS), so the upper-case buffer gets twice the
    // units.
    int capacity = 2 * units + 1;
    UChar *upper = static_cast<UChar *>(std::malloc(sizeof(UChar) * capacity));
    if (upper == nullptr) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The callee is given the buffer's address, so out takes the pointer as it stands after the
    // call.
    int upperUnits = KLIBCUnicodeUTF16StrUpper(wide.get(), &upper, capacity);
    out.reset(upper);
    return upperUnits;
}

int Utf8Upper(const char *source, std::string &out) {
    UniqueMalloc<UChar> upper;
    int upperUnits = Utf8ToUpperUtf16(source, upper);
    if (upperUnits < 0) return -1;

    // A UTF-16 unit never needs more than three UTF-8 bytes, so six per unit always fits.
    int32_t bytesCap = 6 * upperUnits + 1;
    UniqueMalloc<char> narrow(static_cast<char *>(std::malloc(bytesCap)));
    if (!narrow) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(narrow.get(), bytesCap, &bytes, upper.get(), upperUnits, &status);
    if (U_FAILURE(status)) {
        KLIBC_ERR_SET(ERR_UNICODE_FAILED);
        return -1;
    }
    // The UTF-8 text is taken by byte count, not up to a terminator.
    out.assign(narrow.get(), static_cast<size_t>(bytes));
    return bytes;
}

}  // namespace kelo
