/*
 * Implements the chunk pass. A heap buffer of bufSize is filled by read, and each non-empty chunk
 * goes to the sink with its offset. The run-wide copy counter and the progress advance only after
 * the sink accepts a chunk.
 */
#include "updater/flash/flash_chunks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "internal/base/log.h"
#include "kelo/report.h"
#include "updater/flash/flash.h"

int UPDTForEachChunk(const char *who, const char *source, int sourceFd, int64_t expected,
                     size_t bufSize, const UPDTChunkSink &sink) {
    // The nothrow form lets a buffer that cannot be had end in a logged -1 instead of an
    // exception.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[bufSize]);
    if (!buf) {
        UPDT_FLASH_ERR(who, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(bufSize), ENOMEM,
                       std::strerror(ENOMEM));
        return -1;
    }
    int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(sourceFd, buf.get(), bufSize);
        // A read interrupted by a signal is retried, not treated as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            UPDT_FLASH_ERR(who, "read file [%s] error: (%d) %s.", source, err, std::strerror(err));
            return -1;
        }
        if (n == 0) break;
        if (sink(total, buf.get(), static_cast<size_t>(n)) != 0) return -1;
        total += n;
        gCopyDoneBytes += n;
        if (gCopyTotalBytes != 0) {
            // Progress spans 60 to 100: with 50 of 100 bytes done it reports 60 + 50*40/100 = 80.
            UPDTSetProgress('P', static_cast<int>(60 + gCopyDoneBytes * 40 / gCopyTotalBytes));
        }
    }
    // Running out of data before expected and reading past it both fail here.
    if (total != expected) {
        int err = errno;
        UPDT_FLASH_ERR(who, "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", source,
                       static_cast<long>(total), static_cast<long>(expected), err,
                       std::strerror(err));
        return -1;
    }
    return 0;
}
