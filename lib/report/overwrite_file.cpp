#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/no_throw.h"
#include "internal/files/safe_open.h"
#include "kelo/report.h"

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

// The progress file sits in /tmp, where anyone may plant a link, a FIFO, a directory or
// a second name of a file, or hold a lock on root's file (anyone may open it read-only).
// Writing through such a name would hand the record to its maker, and refusing to write
// would leave the front end reading theirs: the record goes into a new root-owned file
// renamed over the name instead. The planted object itself is never written.
int Replace(const char *path, const char *content) {
    if (int err = kelo::ReplaceWithFreshFile(path, content, kelo::kFrontEndFileMode); err != 0) {
        KELO_ERR("%s cannot be replaced: %s", path, std::strerror(err));
        return err == EIO || err == ENOSPC || err == EDQUOT ? -3 : -1;
    }
    return 0;
}

int OverwriteFile(const char *path, const char *content, int retry) {
    kelo::CheckedFd opened = kelo::OpenOrCreateRegular(path, O_RDWR, kelo::kFrontEndFileMode);
    if (kelo::NeedsReplacing(path, opened)) {
        kelo::LogReplacing(path, opened);
        return Replace(path, content);
    }
    if (!opened.ok()) {
        kelo::LogFileRefusal(path, opened);
        return -1;
    }
    const int fd = opened.fd.get();
    // Root's own file, left by a run started with another umask (0600: the front end could
    // not read it): it gets the mode every new record file gets.
    if ((opened.st.st_mode & 07777) != kelo::kFrontEndFileMode &&
        ::fchmod(fd, kelo::kFrontEndFileMode) != 0) {
        KELO_ERR("%s: cannot set its mode: %s", path, std::strerror(errno));
    }

    int tries = retry != 0 ? kLockRetries : 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (tries-- == 0) {
            if (retry == 0) return -2;
            // Root's own writers hold the lock for one short write only; a lock held
            // through every retry is someone else's, and must not keep this run's record
            // from the front end.
            KELO_ERR("%s is locked by another process, replaced by a new file", path);
            return Replace(path, content);
        }
        ::usleep(kLockRetryPauseUs);
    }
    // Written at offset 0 and never truncated: a reader takes the fields between the
    // first two colons, and the blanks cover a shorter record's leftovers.
    size_t len = std::strlen(content);
    ssize_t written = ::pwrite(fd, content, len, 0);
    int result = written == static_cast<ssize_t>(len) ? 0 : -3;
    ::flock(fd, LOCK_UN);
    return result;
}

}  // namespace

int UPDTOverwriteFile(const char *path, const char *content, int retry) {
    if (path == nullptr || content == nullptr) return -1;
    return KELO_NO_THROW(-1, [&] { return OverwriteFile(path, content, retry); });
}
