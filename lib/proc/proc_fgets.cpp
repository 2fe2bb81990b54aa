/*
 * Line read through fgets, retried up to three times on EINTR; errno is put back afterwards, so it
 * never explains a null result.
 */
#include <cerrno>

#include "kelo/err.h"
#include "kelo/proc.h"

char *KLIBCProcFgets(char *buffer, int size, FILE *stream) {
    if (buffer == nullptr || stream == nullptr || size <= 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const int savedErrno = errno;
    char *line = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        line = std::fgets(buffer, size, stream);
        if (line != nullptr || errno != EINTR) break;
        // Clears the error flag the interrupted call set.
        std::clearerr(stream);
    }
    errno = savedErrno;
    return line;
}
