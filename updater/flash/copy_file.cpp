/*
 * Copies a source file onto a flash device through the shared chunk pass. Each chunk is written
 * whole, and the copy fails unless the source held exactly the expected length.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_chunks.h"

int UPDTCopyFile(const char *source, const char *target, int64_t expected, size_t bufSize) {
    if (source == nullptr || target == nullptr || expected <= 0 || bufSize == 0) return -1;
    // The target is a flash device: it is written as it is, never created or cut.
    kelo::UniqueFd in(::open(source, O_RDONLY | O_CLOEXEC));
    kelo::UniqueFd out;
    // The target is opened only after the source has opened, so the errno read below belongs to
    // whichever open failed, and the log names that file.
    if (in.valid()) out.reset(::open(target, O_WRONLY | O_CLOEXEC));
    if (!in.valid() || !out.valid()) {
        int err = errno;
        UPDT_FLASH_ERR(__func__, "open [%s] error: (%d) %s.", in.valid() ? target : source, err,
                       std::strerror(err));
        return -1;
    }
    return UPDTForEachChunk(__func__, source, in.get(), expected, bufSize,
                            [&](int64_t, const char *data, size_t length) {
                                // WriteAll must put out all length bytes; any failure ends the
                                // pass with -1.
                                if (kelo::WriteAll(out.get(), data, length)) return 0;
                                int err = errno;
                                UPDT_FLASH_ERR("UPDTCopyFile", "write file [%s] error: (%d) %s.",
                                               target, err, std::strerror(err));
                                return -1;
                            });
}
