#include <cinttypes>
#include <cstdio>

#include "kelo/checksum.h"

int KELOChecksumEntryFormat(const KELOChecksumEntry *pEntry, char *szLine, size_t cbLine) {
    if (pEntry == nullptr || szLine == nullptr || cbLine == 0) return -1;
    int n = std::snprintf(szLine, cbLine, "%s %" PRId64 " %" PRId64 "\n", pEntry->szCksumLine,
                          pEntry->llPos, pEntry->llSum);
    // A cut line would no longer match its file: report it rather than write it.
    if (n < 0 || static_cast<size_t>(n) >= cbLine) return -1;
    return n;
}
