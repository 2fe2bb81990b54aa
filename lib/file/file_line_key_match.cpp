/*
 * Tells whether a config line's key equals key exactly: the key is the first non-empty text before
 * an "=", trimmed of spaces and one pair of enclosing quotes, and lines starting with "#" or ";"
 * never match.
 */
#include <cstdlib>
#include <cstring>

#include "internal/base/owners.h"
#include "kelo/err.h"
#include "kelo/file.h"

int KLIBCFileLineKeyMatch(char *line, const char *key) {
    if (line == nullptr || key == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    // Holds the trimmed key; the length of line plus one byte fits any part of it.
    kelo::UniqueMalloc<char> work(static_cast<char *>(std::malloc(std::strlen(line) + 1)));
    if (!work) return 0;
    if (line[0] == '#' || line[0] == ';') return 0;
    char *cursor = line;
    // KLIBCStrSep writes a terminator into line at the "=", so the caller's line is changed.
    char *keyPart = KLIBCStrSep(&cursor, "=");
    if (keyPart == nullptr) return 0;
    if (KLIBCStrTrimSpace(keyPart, work.get()) < 0) return 0;
    return std::strcmp(work.get(), key) == 0 ? 1 : 0;
}
