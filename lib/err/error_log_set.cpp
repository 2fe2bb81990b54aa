/*
 * Appends one line and a newline to a log file, creating it if needed, then flushes and syncs it.
 */
#include <unistd.h>

#include <cstdio>

#include "internal/base/owners.h"
#include "kelo/err.h"

int KLIBCErrorLogSet(const char *path, const char *line) {
    if (path == nullptr || line == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile file(std::fopen(path, "a+e"));
    if (!file) {
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    // The newline is added here, so callers pass the line without one.
    if (std::fprintf(file.get(), "%s", line) < 0 || std::fputc('\n', file.get()) == EOF) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    std::fflush(file.get());
    ::fsync(fileno(file.get()));
    return 0;
}
