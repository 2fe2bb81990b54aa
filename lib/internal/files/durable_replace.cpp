/*
 * Replaces or removes files so that a power cut leaves each name with its whole old or whole new
 * content. A source, either a descriptor or a string, becomes a Writer. Replace has WriteStaged
 * put that content beside path in a StagedFile with the old owner and mode, flushes it and renames
 * it over path, then flushes the directory. Only when that fails for lack of room is path
 * truncated and written in place. StagedFiles batches several staged files and removals: Stage
 * writes each one now, and Swap later renames them all and flushes each directory once. The two
 * test switches observe every flush and force exchanges to fail.
 */
#include "internal/files/durable_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/files/staged_file.h"

namespace kelo {
namespace {

// Called with each fd and its path just before SyncFd flushes it; empty unless a test sets it.
std::function<void(int, const std::string &)> &FlushObserver() {
    static std::function<void(int, const std::string &)> observer;
    return observer;
}

// When true, ExchangeNames fails with EINVAL without calling renameat2, which CannotExchange
// treats as an unsupported exchange.
bool &NoRenameExchange() {
    static bool none = false;
    return none;
}

// Writes a content source to dst: 0 or errno.
using Writer = std::function<int(int dst)>;

// Reads with pread from offset 0, so the fd's own position is neither used nor moved. For example,
// a 2.5 MiB source, when each read fills the buffer, is read at 0, 1 MiB and 2 MiB, and the read
// at 2.5 MiB returns 0 and ends the copy.
Writer FromFd(int srcFd) {
    return [srcFd](int dst) {
        std::vector<char> buf(1 << 20);
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(srcFd, buf.data(), buf.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return 0;
            // Cleared so that a WriteAll failure which sets no errno is reported as EIO rather
            // than as a stale value.
            errno = 0;
            if (!WriteAll(dst, buf.data(), static_cast<size_t>(n))) return errno != 0 ? errno : EIO;
            at += n;
        }
    };
}

// The lambda holds a reference to text, so the Writer must not outlive the caller's string.
Writer FromText(const std::string &text) {
    return [&text](int dst) {
        errno = 0;
        if (WriteAll(dst, text)) return 0;
        return errno != 0 ? errno : EIO;
    };
}

// Writes the staged file beside path under its fixed name: owner and mode first, so
// that they reach the device in the same flush as the data and the name never shows
// the staged file's own 0600 after a cut. The old file's owner and mode are kept; a new
// file gets newMode. 0 or errno.
int WriteStaged(const Writer &write, const char *path, mode_t newMode, StagedFile *staged) {
    struct stat old;
    // lstat does not follow a link: only a regular file at path counts as an old file, and
    // anything else gets newMode and no chown.
    bool hadOld = ::lstat(path, &old) == 0 && S_ISREG(old.st_mode);
    mode_t mode = (hadOld ? old.st_mode : newMode) & 07777;

    if (int err = staged->Create(path, StagedFile::Name::Fixed); err != 0) return err;
    const int out = staged->fd();
    int err = 0;
    // A failure here stops before any data is written, and the error goes back to Replace.
    if (hadOld && ::fchown(out, old.st_uid, old.st_gid) != 0) err = errno;
    if (err == 0 && ::fchmod(out, mode) != 0) err = errno;
    if (err == 0) err = write(out);
    if (err == 0) err = staged->Flush();
    return err;
}

// In the in-place fallback the mode is looked up again, because the staged attempt's stat is gone
// by then.
int Replace(const Writer &write, const char *path, mode_t newMode, ReplaceHow *how) {
    int err = 0;
    {
        StagedFile staged;
        err = WriteStaged(write, path, newMode, &staged);
        if (err == 0) {
            // A failed rename is returned as it is and is never retried in place.
            if (int e = staged.PutInPlace(StagedFile::Rename::Plain); e != 0) return e;
            if (how != nullptr) *how = ReplaceHow::Renamed;
            return SyncDir(path);
        }
    }  // a staged file that failed is gone, and its room free, before any write in place
    // Only ENOSPC or EDQUOT fall through to writing in place; any other error is returned before
    // path is opened here.
    if (!IsNoRoom(err)) return err;

    // Too small a partition for both copies: overwriting is the only way left. A crash
    // now leaves a cut file, which the checksum list and the backup are there for.
    KELO_ERR("no room for [%s] beside the old file, copying it in place", path);
    struct stat old;
    // Without a file at path the new one gets newMode; the open mode only applies when O_CREAT
    // creates the file, and O_NOFOLLOW makes a link fail.
    mode_t mode = (::lstat(path, &old) == 0 ? old.st_mode : newMode) & 07777;
    UniqueFd inPlace(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!inPlace.valid()) return errno;
    // After a failed write path stays truncated or partly written; the error is returned without
    // restoring it.
    if (int e = write(inPlace.get()); e != 0) return e;
    if (int e = SyncFd(inPlace.get(), path); e != 0) return e;
    if (how != nullptr) *how = ReplaceHow::InPlace;
    return SyncDir(path);
}

// Falls back to 0600 when fstat fails; WriteStaged keeps only the permission bits.
mode_t SourceMode(int srcFd) {
    struct stat src;
    return ::fstat(srcFd, &src) == 0 ? src.st_mode : 0600;
}

}  // namespace

// Swaps the two names in one step with RENAME_EXCHANGE: 0 or errno.
int ExchangeNames(const char *a, const char *b) {
    if (NoRenameExchange()) return EINVAL;
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// The errors with which the kernel or file system refuses an exchange, EINVAL also being what the
// test switch returns.
bool CannotExchange(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

bool IsNoRoom(int err) {
    return err == ENOSPC || err == EDQUOT;
}

std::string DirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushing the directory makes a rename or unlink in it survive a power cut. For example,
// "/boot/a.bin" flushes "/boot" and "a.bin" flushes ".".
int SyncDir(const std::string &path) {
    const std::string dir = DirOf(path);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return SyncFd(fd.get(), dir);
}

int SyncFile(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return SyncFd(fd.get(), path);
}

// The observer runs before fsync, so a test sees each flush in order even when fsync then fails.
int SyncFd(int fd, const std::string &path) {
    if (FlushObserver()) FlushObserver()(fd, path);
    return ::fsync(fd) == 0 ? 0 : errno;
}

// For example, "/boot/kernel.img" gives "/boot/.kernel.img.kelo-new": the same directory keeps the
// rename within one file system.
std::string DurableScratchName(const char *path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    return p.substr(0, base) + "." + p.substr(base) + ".kelo-new";
}

// The source's mode is used only when path holds no regular file yet.
int ReplaceFileDurably(int srcFd, const char *path, ReplaceHow *how) {
    struct stat src;
    if (::fstat(srcFd, &src) != 0) return errno;
    return Replace(FromFd(srcFd), path, src.st_mode, how);
}

int ReplaceFileDurably(const char *srcPath, const char *path, ReplaceHow *how) {
    UniqueFd src(::open(srcPath, O_RDONLY | O_CLOEXEC));
    if (!src.valid()) return errno;
    return ReplaceFileDurably(src.get(), path, how);
}

int ReplaceFileWithText(const std::string &text, const char *path, mode_t newMode) {
    return Replace(FromText(text), path, newMode, nullptr);
}

int RemoveFileDurably(const char *path) {
    if (::unlink(path) != 0) return errno == ENOENT ? 0 : errno;
    return SyncDir(path);
}

// Writes and flushes the staged file now, then calls Keep, leaving it for Swap to rename or
// Discard to remove. key defaults to path and is what Swap's callback receives.
int StagedFiles::Stage(int srcFd, const char *path, std::string key) {
    StagedFile staged;
    if (int err = WriteStaged(FromFd(srcFd), path, SourceMode(srcFd), &staged); err != 0)
        return err;
    staged.Keep();
    items_.push_back(Item{path, key.empty() ? path : std::move(key), false, true});
    return 0;
}

int StagedFiles::Stage(const char *srcPath, const char *path, std::string key) {
    UniqueFd src(::open(srcPath, O_RDONLY | O_CLOEXEC));
    if (!src.valid()) return errno;
    return Stage(src.get(), path, std::move(key));
}

// Nothing is touched until Swap; a removal has no staged file for Discard to delete.
void StagedFiles::StageRemoval(const char *path, std::string key) {
    items_.push_back(Item{path, key.empty() ? path : std::move(key), true, true});
}

int StagedFiles::Swap(const std::function<void(const std::string &key)> &done) {
    // Keyed by directory, so each directory is flushed once: three files in /boot and one in /data
    // give two flushes.
    std::map<std::string, std::string> dirs;  // directory -> a name in it
    for (Item &it : items_) {
        if (it.removal) {
            // A name that is already gone counts as removed.
            if (::unlink(it.path.c_str()) != 0 && errno != ENOENT) return errno;
        } else if (::rename(DurableScratchName(it.path.c_str()).c_str(), it.path.c_str()) != 0) {
            return errno;
        }
        it.pending = false;
        dirs.emplace(DirOf(it.path), it.path);
        // done runs once an item is in place, before its directory is flushed.
        if (done) done(it.key);
    }
    // Directories are flushed only after every rename and unlink, so none is made durable before
    // the whole batch has been applied.
    for (const auto &[dir, path] : dirs) {
        if (int err = SyncDir(path); err != 0) return err;
    }
    return 0;
}

// Deletes the scratch files of items Swap has not put in place, then empties the list so a new
// batch can start.
void StagedFiles::Discard() {
    for (Item &it : items_) {
        if (it.pending && !it.removal) (void)::unlink(DurableScratchName(it.path.c_str()).c_str());
        it.pending = false;
    }
    items_.clear();
}

namespace test {
// Test-only: an empty observer turns the hook off.
void SetFlushObserver(std::function<void(int fd, const std::string &path)> observer) {
    FlushObserver() = std::move(observer);
}

// Test-only: true makes every ExchangeNames call fail as unsupported.
void SetNoRenameExchange(bool none) {
    NoRenameExchange() = none;
}
}  // namespace test

}  // namespace kelo
