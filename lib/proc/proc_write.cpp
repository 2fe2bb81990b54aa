/*
 * Single write to fd, retried up to three times when a signal interrupts it. A short count is
 * returned as is, and errno is restored, so errno never explains a -1.
 */
#include <unistd.h>

#include <cerrno>

#include "kelo/err.h"
#include "kelo/proc.h"

ssize_t KLIBCProcWrite(int fd, const void *data, size_t length) {
    if (data == nullptr || length == 0 || fd < 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int savedErrno = errno;
    ssize_t written = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        written = ::write(fd, data, length);
        if (written >= 0 || errno != EINTR) break;
    }
    errno = savedErrno;
    return written;
}
