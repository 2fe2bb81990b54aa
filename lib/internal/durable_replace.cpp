#include "internal/durable_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/fd_io.h"
#include "internal/log.h"
#include "internal/owners.h"

namespace kelo {
namespace {

// Copies srcFd from offset 0 to dst and flushes dst to the device: 0 or errno.
int CopyAndSync(int srcFd, int dst) {
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(srcFd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        errno = 0;
        if (!WriteAll(dst, buf.data(), static_cast<size_t>(n))) return errno != 0 ? errno : EIO;
        at += n;
    }
    if (::fsync(dst) != 0) return errno;
    return 0;
}

bool NoRoom(int err) {
    return err == ENOSPC || err == EDQUOT;
}

}  // namespace

std::string DirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncDir(const std::string &path) {
    UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return errno;
    return 0;
}

std::string DurableScratchName(const char *path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    return p.substr(0, base) + "." + p.substr(base) + ".kelo-new";
}

int ReplaceFileDurably(int srcFd, const char *path, ReplaceHow *how) {
    struct stat src;
    if (::fstat(srcFd, &src) != 0) return errno;
    struct stat old;
    bool hadOld = ::lstat(path, &old) == 0 && S_ISREG(old.st_mode);
    mode_t mode = (hadOld ? old.st_mode : src.st_mode) & 07777;

    // One fixed scratch name per file: a copy cut short by a crash is reused, not
    // left to fill the partition.
    const std::string scratch = DurableScratchName(path);
    (void)::unlink(scratch.c_str());
    UniqueFd out(
        ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int err = out.valid() ? CopyAndSync(srcFd, out.get()) : errno;
    if (err == 0 && hadOld &&
        (::fchown(out.get(), old.st_uid, old.st_gid) != 0 || ::fchmod(out.get(), mode) != 0))
        err = errno;
    if (err == 0 && !hadOld && ::fchmod(out.get(), mode) != 0) err = errno;
    out.reset();
    if (err == 0) {
        if (::rename(scratch.c_str(), path) != 0) {
            err = errno;
            (void)::unlink(scratch.c_str());
            return err;
        }
        if (how != nullptr) *how = ReplaceHow::Renamed;
        return SyncDir(path);
    }
    (void)::unlink(scratch.c_str());
    if (!NoRoom(err)) return err;

    // Too small a partition for both copies: overwriting is the only way left. A crash
    // now leaves a cut file, which the checksum list and the backup are there for.
    KELO_ERR("no room for [%s] beside the old file, copying it in place", path);
    UniqueFd inPlace(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!inPlace.valid()) return errno;
    if (int e = CopyAndSync(srcFd, inPlace.get()); e != 0) return e;
    if (how != nullptr) *how = ReplaceHow::InPlace;
    return SyncDir(path);
}

int ReplaceFileDurably(const char *srcPath, const char *path, ReplaceHow *how) {
    UniqueFd src(::open(srcPath, O_RDONLY | O_CLOEXEC));
    if (!src.valid()) return errno;
    return ReplaceFileDurably(src.get(), path, how);
}

int RemoveFileDurably(const char *path) {
    if (::unlink(path) != 0) return errno == ENOENT ? 0 : errno;
    return SyncDir(path);
}

}  // namespace kelo
