#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/fd_io.h"
#include "internal/no_throw.h"
#include "internal/owners.h"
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

    std::string path = std::string(szDir) + "/" + KELO_CHECKSUM_LIST_NAME;
    kelo::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return ERR_OPEN_FAILED;
    }
    if (!kelo::WriteAll(fd.get(), text)) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return ERR_WRITE_FAILED;
    }
    return 0;
}

}  // namespace

int KELOChecksumListWrite(const char *szDir, const KELOChecksumEntry *pEntries, int nEntries,
                          int fTrailer) {
    return KELO_NO_THROW(static_cast<int>(ERR_OUT_OF_MEMORY),
                         [&] { return ListWrite(szDir, pEntries, nEntries, fTrailer); });
}
