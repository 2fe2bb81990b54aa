#include <fcntl.h>

#include "internal/base/log.h"
#include "internal/files/safe_open.h"
#include "kelo/conf.h"
#include "kelo/err.h"

int KLIBCFileTouch(const char *path) {
    if (path == nullptr) {
        KELO_ERR("Bad parameters");
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Markers live in /tmp: a link, FIFO or second name planted there is refused rather
    // than followed, opened blocking or truncated.
    kelo::CheckedFd existing = kelo::OpenRegularForRead(path);
    if (existing.ok()) return 0;
    if (existing.why == kelo::FileRefusal::Missing) {
        kelo::CheckedFd created = kelo::CreateExclusive(path, O_WRONLY, kelo::DefaultFileMode());
        if (created.ok()) return 0;
        errno = created.err;
        KELO_ERR("file exist: %s, errno=%m", path);
        return -1;
    }
    kelo::LogFileRefusal(path, existing);
    return -1;
}
