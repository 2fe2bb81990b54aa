/*
 * Fills an MTD info structure for a device path. Each failure is logged with errno and recorded in
 * the error status.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/dev/mtd_device.h"
#include "kelo/err.h"
#include "kelo/mtd.h"

int KELOMTDGetDeviceInfo(const char *path, struct mtd_info_user *info, int size) {
    // size lets a caller pass a structure with a different layout; anything smaller than this one
    // is rejected.
    if (path == nullptr || info == nullptr || size < static_cast<int>(sizeof *info)) {
        KELO_LOG_OP(LOG_ERR, "parameter error");
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Zeroing first means a failed call leaves no partial data.
    std::memset(info, 0, sizeof *info);
    // O_CLOEXEC keeps the descriptor out of programs started by exec, and UniqueFd closes it on
    // every return.
    kelo::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        KELO_LOG_OP(LOG_ERR, "fail to open mtd device, errno = %d", errno);
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    if (kelo::MtdGetInfo(fd.get(), info) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to get mtd size, errno = %d", errno);
        KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
        return -1;
    }
    return 0;
}
