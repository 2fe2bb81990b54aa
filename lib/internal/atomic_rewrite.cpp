#include "internal/atomic_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kelo/err.h"

namespace kelo {

int AtomicRewrite::Begin(const char *path) {
    path_ = path;
    in_.reset(std::fopen(path, "re"));
    if (!in_) return ERR_OPEN_FAILED;
    if (::fstat(fileno(in_.get()), &st_) != 0) return ERR_STAT_FAILED;
    if (S_ISDIR(st_.st_mode)) return ERR_OPEN_FAILED;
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
    std::string tmpl = path_ + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return ERR_OPEN_FAILED;
    temp_.reset(tmpl);
    out_.reset(::fdopen(fd, "w"));
    if (!out_) {
        ::close(fd);
        return ERR_OPEN_FAILED;
    }
    return 0;
}

int AtomicRewrite::Commit() {
    FILE *out = out_.get();
    if (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0 ||
        ::fchown(fileno(out), st_.st_uid, st_.st_gid) != 0 ||
        ::fchmod(fileno(out), st_.st_mode & 07777) != 0) {
        return ERR_WRITE_FAILED;
    }
    if (std::fclose(out_.release()) != 0) return ERR_WRITE_FAILED;
    if (::rename(temp_.path().c_str(), path_.c_str()) != 0) return ERR_RENAME_FAILED;
    temp_.release();
    return 0;
}

}  // namespace kelo
