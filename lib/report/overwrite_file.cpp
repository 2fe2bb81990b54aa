#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/fd_io.h"
#include "internal/log.h"
#include "internal/no_throw.h"
#include "internal/owners.h"
#include "internal/safe_open.h"
#include "kelo/report.h"

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

// A progress file in /tmp that is not root's own was made by someone else: writing into
// it would let them keep it (or read what root writes), so the record goes into a new
// root-owned file renamed over the name; the planted file itself is never written.
int ReplaceWithFreshFile(const char *path, const char *content) {
    std::string tmpl = std::string(path) + ".XXXXXX";
    int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (raw < 0) return -1;
    kelo::UniqueFd fd(raw);
    kelo::TempFileGuard temp(tmpl);
    if (::fchmod(fd.get(), kelo::DefaultFileMode()) != 0) return -1;
    if (!kelo::WriteAll(fd.get(), content, std::strlen(content))) return -3;
    if (::rename(tmpl.c_str(), path) != 0) return -1;
    temp.release();
    return 0;
}

int OverwriteFile(const char *path, const char *content, int retry) {
    // The progress file sits in /tmp, where anyone may plant a link, a FIFO or a second
    // name of a file of root's: only a regular file with one name is written.
    kelo::CheckedFd opened = kelo::OpenOrCreateRegular(path, O_RDWR, kelo::DefaultFileMode());
    if (!opened.ok()) {
        kelo::LogFileRefusal(path, opened);
        return -1;
    }
    if (kelo::InSharedStickyDir(path) && !kelo::IsRootOwnedPrivate(opened.st)) {
        KELO_ERR("%s belongs to uid %u or others may write it, replaced by a new file", path,
                 static_cast<unsigned>(opened.st.st_uid));
        return ReplaceWithFreshFile(path, content);
    }
    const int fd = opened.fd.get();

    int tries = retry != 0 ? kLockRetries : 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (tries-- == 0) return -2;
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
