/*
 * Checks that two files agree over their first expected bytes. UPDTForEachChunk gets the first
 * file's descriptor, expected and bufSize. For each offset, data and length it passes, the
 * callback reads as many bytes from the second file into its own buffer and compares them. A short
 * read, a read error or a mismatch makes the callback log and return -1.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_chunks.h"

namespace {

// Reads exactly length bytes unless the file ends first; the count read, or -1.
ssize_t ReadFull(int fd, char *buf, size_t length) {
    size_t have = 0;
    while (have < length) {
        ssize_t n = ::read(fd, buf + have, length - have);
        // An interrupted read is retried rather than failing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of file ends the loop, so the count may be less than length.
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

}  // namespace

int UPDTVerifyFile(const char *first, const char *second, int64_t expected, size_t bufSize) {
    if (first == nullptr || second == nullptr || expected <= 0 || bufSize == 0) return -1;
    kelo::UniqueFd a(::open(first, O_RDONLY | O_CLOEXEC));
    kelo::UniqueFd b;
    // b is opened only after a succeeds, so errno and the logged path belong to the open that
    // failed.
    if (a.valid()) b.reset(::open(second, O_RDONLY | O_CLOEXEC));
    if (!a.valid() || !b.valid()) {
        int err = errno;
        UPDT_FLASH_ERR(__func__, "open [%s] error: (%d) %s.", a.valid() ? second : first, err,
                       std::strerror(err));
        return -1;
    }
    std::unique_ptr<char[]> other(new (std::nothrow) char[bufSize]);
    if (!other) {
        UPDT_FLASH_ERR(__func__, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(bufSize),
                       ENOMEM, std::strerror(ENOMEM));
        return -1;
    }
    return UPDTForEachChunk(
        __func__, first, a.get(), expected, bufSize,
        [&](int64_t offset, const char *data, size_t length) {
            ssize_t n = ReadFull(b.get(), other.get(), length);
            if (n != static_cast<ssize_t>(length)) {
                // A short read at end of file leaves no errno from the read, so error 0 is logged.
                int err = n < 0 ? errno : 0;
                UPDT_FLASH_ERR("UPDTVerifyFile", "read file [%s] error: (%d) %s.", second, err,
                               std::strerror(err));
                return -1;
            }
            if (std::memcmp(data, other.get(), length) != 0) {
                UPDT_FLASH_ERR("UPDTVerifyFile", "compare file [%s] vs [%s] error at offset 0x%ld",
                               first, second, static_cast<long>(offset));
                return -1;
            }
            return 0;
        });
}
