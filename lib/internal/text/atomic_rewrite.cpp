#include "internal/text/atomic_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/files/durable_replace.h"
#include "internal/files/safe_open.h"
#include "internal/text/key_value_text.h"
#include "kelo/err.h"

namespace kelo {

int AtomicRewrite::Begin(const char *path, PlantedDir dirAside) {
    path_ = path;
    CheckedFd opened = OpenRegularForRead(path);
    missing_ = opened.why == FileRefusal::Missing;
    // In a shared sticky directory whatever is at the name may be another user's: a link,
    // a FIFO, a second name of some file, a file of theirs, a directory. It is never read,
    // so its maker cannot choose what root writes or who owns the result; the new file
    // then takes the name of the object itself (a directory is moved aside, not entered).
    const bool shared = !missing_ && InSharedStickyDir(path);
    if (shared && S_ISDIR(opened.st.st_mode) && dirAside == PlantedDir::Refuse) {
        KELO_ERR("%s cannot be replaced: %s", path, std::strerror(EISDIR));
        return ERR_OPEN_FAILED;
    }
    if (shared && NeedsReplacing(path, opened)) {
        LogReplacing(path, opened);
        st_ = {};
        st_.st_uid = ::geteuid();
        st_.st_gid = ::getegid();
        st_.st_mode = S_IFREG | DefaultFileMode();
        return OpenTemp();
    }
    if (!opened.ok()) {
        LogFileRefusal(path, opened);
        return ERR_OPEN_FAILED;
    }
    st_ = opened.st;
    if (int code = ReadOpenedKeyValueFile(opened, &old_); code != 0) return code;
    return OpenTemp();
}

int AtomicRewrite::BeginReplace(const char *path, mode_t newFileMode) {
    path_ = path;
    if (::stat(path, &st_) == 0) {
        if (!S_ISREG(st_.st_mode)) return ERR_OPEN_FAILED;
    } else if (errno == ENOENT) {
        st_ = {};
        st_.st_uid = ::geteuid();
        st_.st_gid = ::getegid();
        st_.st_mode = S_IFREG | newFileMode;
    } else {
        return ERR_OPEN_FAILED;
    }
    return OpenTemp();
}

int AtomicRewrite::OpenTemp() {
    if (path_.size() > 4095 - 7) return ERR_OPEN_FAILED;
    return staged_.Create(path_, StagedFile::Name::Random) == 0 ? 0 : ERR_OPEN_FAILED;
}

int AtomicRewrite::Commit(std::string_view content) {
    int fd = staged_.fd();
    // Owner and mode before the flush: what a cut leaves under the name once the rename
    // lasts is the final file, never the staged one's private mode.
    if (!WriteAll(fd, content) || ::fchown(fd, st_.st_uid, st_.st_gid) != 0 ||
        ::fchmod(fd, forcedMode_ ? *forcedMode_ : st_.st_mode & 07777) != 0 ||
        staged_.Flush() != 0) {
        return ERR_WRITE_FAILED;
    }
    if (staged_.Close() != 0) return ERR_WRITE_FAILED;
    if (int err = staged_.PutInPlace(StagedFile::Rename::OverName); err != 0) {
        KELO_ERR("%s cannot be replaced: %s", path_.c_str(), std::strerror(err));
        return ERR_RENAME_FAILED;
    }
    // The new name lasts only once its directory is on the device.
    if (int err = SyncDir(path_); err != 0) {
        KELO_ERR("%s replaced, but its directory cannot be flushed: %s", path_.c_str(),
                 std::strerror(err));
        return ERR_WRITE_FAILED;
    }
    return 0;
}

}  // namespace kelo
