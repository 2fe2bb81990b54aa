#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/base/no_throw.h"
#include "internal/files/durable_replace.h"
#include "internal/files/safe_open.h"
#include "kelo/checksum.h"
#include "kelo/err.h"

namespace {

int ListWrite(const char *szDir, const KELOChecksumEntry *pEntries, int nEntries, int fTrailer) {
    if (szDir == nullptr || szDir[0] == '\0' || nEntries < 0 ||
        (nEntries > 0 && pEntries == nullptr)) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return ERR_BAD_PARAMETERS;
    }
    // Every line is formed before the file is touched, so a line that does not fit
    // leaves an existing list as it was.
    std::string text;
    int64_t sizeTotal = 0;
    int64_t posTotal = 0;
    int64_t sumTotal = 0;
    // Readers of a list take lines of at most 511 characters with the line end.
    char line[512];
    for (int i = 0; i < nEntries; ++i) {
        if (KELOChecksumEntryFormat(&pEntries[i], line, sizeof line) < 0) {
            KLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return ERR_BUFFER_TOO_SMALL;
        }
        text += line;
        sizeTotal += pEntries[i].llSize;
        posTotal += pEntries[i].llPos;
        sumTotal += pEntries[i].llSum;
    }
    if (fTrailer != 0) {
        if (KELOChecksumTrailerFormat(sizeTotal, posTotal, sumTotal, line, sizeof line) < 0) {
            KLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return ERR_BUFFER_TOO_SMALL;
        }
        text += line;
    }

    // Written whole: a reader (the next boot stage) finds the old list or the new one,
    // never a truncated one, whatever moment the power goes.
    std::string path = std::string(szDir) + "/" + KELO_CHECKSUM_LIST_NAME;
    if (int err = kelo::ReplaceFileWithText(text, path.c_str(), kelo::DefaultFileMode());
        err != 0) {
        bool opened = kelo::IsNoRoom(err) || err == EIO;
        KLIBC_ERR_SET(opened ? ERR_WRITE_FAILED : ERR_OPEN_FAILED);
        return opened ? ERR_WRITE_FAILED : ERR_OPEN_FAILED;
    }
    return 0;
}

}  // namespace

int KELOChecksumListWrite(const char *szDir, const KELOChecksumEntry *pEntries, int nEntries,
                          int fTrailer) {
    return KELO_NO_THROW(static_cast<int>(ERR_OUT_OF_MEMORY),
                         [&] { return ListWrite(szDir, pEntries, nEntries, fTrailer); });
}
