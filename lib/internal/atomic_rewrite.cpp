/*
 * Replaces a file through a temporary sibling: Begin or BeginReplace records the owner, group and
 * mode to give the new file and opens the temporary, then Commit writes and renames it.
 */
#include "internal/atomic_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/fd_io.h"
#include "internal/key_value_text.h"
#include "internal/log.h"
#include "internal/safe_open.h"
#include "kelo/err.h"

namespace kelo {

int AtomicRewrite::Begin(const char *path) {
    path_ = path;
    CheckedFd opened = OpenRegularForRead(path);
    // Set before the check, so it stays readable after a failed Begin.
    missing_ = opened.why == FileRefusal::Missing;
    if (!opened.ok()) {
        LogFileRefusal(path, opened);
        return ERR_OPEN_FAILED;
    }
    st_ = opened.st;
    // Such a file is not read: the replacement gets the process's owner and the default mode
    // instead of the old ones.
    if (InSharedStickyDir(path) && !IsRootOwnedPrivate(st_)) {
        KELO_ERR("%s belongs to uid %u or others may write it, replaced by a new file", path,
                 static_cast<unsigned>(st_.st_uid));
        st_.st_uid = ::geteuid();
        st_.st_gid = ::getegid();
        st_.st_mode = S_IFREG | DefaultFileMode();
    } else if (int code = ReadOpenedKeyValueFile(opened, &old_); code != 0) {
        return code;
    }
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
    // The template is the path plus 7 characters, so a 4088-byte path gives 4095, the most that
    // fits with its terminator.
    if (path_.size() > 4095 - 7) return ERR_OPEN_FAILED;
    std::string tmpl = path_ + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return ERR_OPEN_FAILED;
    temp_.reset(tmpl);
    out_.reset(fd);
    return 0;
}

int AtomicRewrite::Commit(std::string_view content) {
    int fd = out_.get();
    // fsync precedes rename so the name never shows unsynced data; chmod follows chown, which can
    // clear set-id bits.
    if (!WriteAll(fd, content) || ::fsync(fd) != 0 || ::fchown(fd, st_.st_uid, st_.st_gid) != 0 ||
        ::fchmod(fd, st_.st_mode & 07777) != 0) {
        return ERR_WRITE_FAILED;
    }
    if (::close(out_.release()) != 0) return ERR_WRITE_FAILED;
    if (::rename(temp_.path().c_str(), path_.c_str()) != 0) return ERR_RENAME_FAILED;
    temp_.release();
    return 0;
}

}  // namespace kelo
