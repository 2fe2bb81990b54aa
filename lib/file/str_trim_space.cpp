/*
 * Copies source into destination, or back into source when destination is null, with leading and
 * trailing tabs, line ends and spaces removed and then one pair of enclosing double quotes;
 * returns the new length.
 */
#include <cstring>

#include "kelo/err.h"
#include "kelo/file.h"

namespace {
bool IsTrimmed(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
}  // namespace

int KLIBCStrTrimSpace(char *source, char *destination) {
    if (source == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t len = std::strlen(source);
    // A destination inside the source (past its first byte) would be overwritten
    // while it is still being read.
    if (destination != nullptr && destination > source && destination <= source + len) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char *out = destination != nullptr ? destination : source;
    const char *begin = source;
    const char *end = source + len;
    while (begin < end && IsTrimmed(*begin)) ++begin;
    while (end > begin && IsTrimmed(end[-1])) --end;
    // For the text  "a b"  the spaces go first and then the quotes, leaving a b with length 3;
    // spaces just inside the quotes are kept.
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    size_t n = static_cast<size_t>(end - begin);
    // memmove, because destination may be source itself or may overlap it from before.
    std::memmove(out, begin, n);
    out[n] = '\0';
    return static_cast<int>(n);
}
