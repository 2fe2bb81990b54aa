/*
 * Formats a list's closing line, "#", keyword and three totals, which the verifier compares
 * against the summed entries above it.
 */
#include <cinttypes>
#include <cstdio>

#include "kelo/checksum.h"

int KELOChecksumTrailerFormat(int64_t llSizeTotal, int64_t llPosTotal, int64_t llSumTotal,
                              char *szLine, size_t cbLine) {
    if (szLine == nullptr || cbLine == 0) return -1;
    int n = std::snprintf(szLine, cbLine, "# %s %" PRId64 " %" PRId64 " %" PRId64 "\n",
                          KELO_CHECKSUM_TRAILER_KEYWORD, llSizeTotal, llPosTotal, llSumTotal);
    // A cut trailer could never match its totals, so it is refused.
    if (n < 0 || static_cast<size_t>(n) >= cbLine) return -1;
    return n;
}
