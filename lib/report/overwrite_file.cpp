#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "internal/owners.h"
#include "kelo/report.h"

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;
}  // namespace

int UPDTOverwriteFile(const char *path, const char *content, int retry) {
    if (path == nullptr || content == nullptr) return -1;
    // The progress file sits in /tmp, where anyone may plant a link: never follow one.
    kelo::UniqueFd fd(::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) fd.reset(::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return -1;

    int tries = retry != 0 ? kLockRetries : 0;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (tries-- == 0) return -2;
        ::usleep(kLockRetryPauseUs);
    }
    // Written at offset 0 and never truncated: a reader takes the fields between the
    // first two colons, and the blanks cover a shorter record's leftovers.
    size_t len = std::strlen(content);
    ssize_t written = ::pwrite(fd.get(), content, len, 0);
    int result = written == static_cast<ssize_t>(len) ? 0 : -3;
    ::flock(fd.get(), LOCK_UN);
    return result;
}
