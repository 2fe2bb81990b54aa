#include <fcntl.h>
#include <unistd.h>

#include "internal/log.h"
#include "kelo/conf.h"
#include "kelo/err.h"

int KLIBCFileTouch(const char *path) {
    if (path == nullptr) {
        KELO_ERR("Bad parameters");
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (KLIBCFileIsRegular(path)) return 0;
    // Markers live in /tmp: never follow a link planted there.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        KELO_ERR("file exist: %s, errno=%m", path);
        return -1;
    }
    ::close(fd);
    return 0;
}
