/*
 * Opens the BIOS device read-write; the caller closes the returned descriptor, -1 on failure.
 */
#include <fcntl.h>

#include "internal/base/sys_paths.h"
#include "kelo/err.h"
#include "kelo/external.h"

int KELOBiosOpen() {
    int fd = ::open(kelo::SysPathGet(kelo::SysPath::DevKeloBios), O_RDWR | O_CLOEXEC);
    if (fd < 0) KLIBC_ERR_SET(ERR_OPEN_FAILED);
    return fd;
}
