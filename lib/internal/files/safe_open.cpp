/*
 * Opens, creates and replaces files by name in directories that others may write, without
 * following a link or hanging on a FIFO placed at the name. Each open returns a CheckedFd holding
 * the descriptor, its stat, a FileRefusal and errno. Classify and Fail build these, and
 * FileRefusalText and the log helpers turn them into messages. OpenOrCreateRegular and
 * CreateReplacing make two rounds of open or unlink followed by an exclusive create, for a name
 * that appears or vanishes between the two steps. NeedsReplacing decides when a file must be
 * swapped for a fresh one, which ReplaceWithFreshFile and RenameOverName then put in place.
 */
#include "internal/files/safe_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/files/durable_replace.h"
#include "internal/files/staged_file.h"

namespace kelo {

namespace {

// Once the type is checked, O_NONBLOCK is cleared so that later reads and writes block as usual.
[[nodiscard]] bool ClearNonBlock(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

[[nodiscard]] FileRefusal Classify(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return FileRefusal::Link;
    if (!S_ISREG(st.st_mode)) return FileRefusal::NotRegular;
    // ManyLinks is checked only after the type check passes. A second link means the same file is
    // reachable under another name.
    if (st.st_nlink != 1) return FileRefusal::ManyLinks;
    return FileRefusal::Ok;
}

// fd is left empty, so a refusal never carries a descriptor.
[[nodiscard]] CheckedFd Fail(FileRefusal why, int err) {
    CheckedFd r;
    r.why = why;
    r.err = err;
    return r;
}

}  // namespace

const char *FileRefusalText(const CheckedFd &r) {
    switch (r.why) {
        case FileRefusal::Ok:
            return "is usable";
        case FileRefusal::Missing:
            return "does not exist";
        case FileRefusal::Exists:
            return "already exists";
        case FileRefusal::Link:
            return "is a symbolic link";
        case FileRefusal::NotRegular:
            return "is not a regular file";
        case FileRefusal::ManyLinks:
            return "has more than one link";
        case FileRefusal::OpenFailed:
            break;
    }
    // OpenFailed falls through to this text.
    return "cannot be opened";
}

CheckedFd OpenExistingRegular(const char *path, int flags) {
    // O_NONBLOCK keeps a planted FIFO from hanging the open; the type check below then
    // refuses it before anything is read or written.
    int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return Fail(FileRefusal::Missing, err);
        if (err == ELOOP) return Fail(FileRefusal::Link, err);
        // Opening a FIFO write-only without a reader fails with ENXIO, a directory for
        // writing with EISDIR: both are names that are not regular files.
        if (err == ENXIO || err == EISDIR) return Fail(FileRefusal::NotRegular, err);
        return Fail(FileRefusal::OpenFailed, err);
    }
    CheckedFd r;
    r.fd.reset(fd);
    // Returning Fail drops r, which closes fd.
    if (::fstat(fd, &r.st) != 0) return Fail(FileRefusal::OpenFailed, errno);
    r.why = Classify(r.st);
    if (r.why != FileRefusal::Ok) {
        // On a refusal the descriptor is closed, but st is kept for the caller.
        r.fd.reset();
        return r;
    }
    if (!ClearNonBlock(fd)) return Fail(FileRefusal::OpenFailed, errno);
    return r;
}

CheckedFd CreateExclusive(const char *path, int flags, mode_t mode) {
    // O_EXCL fails on any existing name, a dangling link included.
    int fd = ::open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        return Fail(err == EEXIST ? FileRefusal::Exists : FileRefusal::OpenFailed, err);
    }
    CheckedFd r;
    r.fd.reset(fd);
    // fchmod gives the exact mode whatever the umask. On failure the name just made is unlinked.
    if (::fchmod(fd, mode) != 0 || ::fstat(fd, &r.st) != 0) {
        int err = errno;
        ::unlink(path);
        return Fail(FileRefusal::OpenFailed, err);
    }
    r.why = FileRefusal::Ok;
    return r;
}

CheckedFd OpenOrCreateRegular(const char *path, int flags, mode_t mode) {
    // Example: the name is missing, so a create is tried; it fails with EEXIST because someone
    // made the name in between, so the open is tried again. After two rounds the result is EAGAIN.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CheckedFd r = OpenExistingRegular(path, flags);
        if (r.why != FileRefusal::Missing) return r;
        r = CreateExclusive(path, flags, mode);
        if (r.why != FileRefusal::Exists) return r;
    }
    return Fail(FileRefusal::OpenFailed, EAGAIN);
}

CheckedFd OpenRegularForRead(const char *path) {
    // Outside a shared sticky directory, links are followed and the link count is not checked;
    // only the regular type is required.
    if (InSharedStickyDir(path)) return OpenExistingRegular(path, O_RDONLY);
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return Fail(err == ENOENT ? FileRefusal::Missing : FileRefusal::OpenFailed, err);
    }
    CheckedFd r;
    r.fd.reset(fd);
    if (::fstat(fd, &r.st) != 0) return Fail(FileRefusal::OpenFailed, errno);
    // err is 0 because nothing failed; Fail's result closes the descriptor.
    if (!S_ISREG(r.st.st_mode)) return Fail(FileRefusal::NotRegular, 0);
    if (!ClearNonBlock(fd)) return Fail(FileRefusal::OpenFailed, errno);
    r.why = FileRefusal::Ok;
    return r;
}

void LogReplacing(const char *path, const CheckedFd &r) {
    // Here the file itself was usable, but NeedsReplacing refused its owner or mode.
    if (r.ok()) {
        KELO_ERR("%s belongs to uid %u or others may write it, replaced by a new file", path,
                 static_cast<unsigned>(r.st.st_uid));
    } else {
        KELO_ERR("%s %s, replaced by a new file", path, FileRefusalText(r));
    }
}

void LogFileRefusal(const char *path, const CheckedFd &r) {
    // A usable file and a missing one log nothing.
    if (r.why == FileRefusal::Ok || r.why == FileRefusal::Missing) return;
    if (r.why == FileRefusal::OpenFailed) {
        KELO_ERR("%s %s: %s", path, FileRefusalText(r), std::strerror(r.err));
    } else {
        KELO_ERR("%s %s, refused", path, FileRefusalText(r));
    }
}

mode_t DefaultFileMode() {
    // umask can only be read by setting it; the tool is single-threaded.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // Example: a umask of 022 gives 0644.
    return 0666 & ~mask;
}

CheckedFd CreateReplacing(const char *path, int flags, mode_t mode) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // EISDIR and EPERM, as unlink reports for a directory, count as not a regular file. If the
        // name is made again before the exclusive create, the loop runs once more.
        if (::unlink(path) != 0 && errno != ENOENT) {
            int err = errno;
            return Fail(
                err == EISDIR || err == EPERM ? FileRefusal::NotRegular : FileRefusal::OpenFailed,
                err);
        }
        CheckedFd r = CreateExclusive(path, flags, mode);
        if (r.why != FileRefusal::Exists) return r;
    }
    return Fail(FileRefusal::OpenFailed, EAGAIN);
}

bool NeedsReplacing(const char *path, const CheckedFd &r) {
    switch (r.why) {
        case FileRefusal::Link:
        case FileRefusal::NotRegular:
        case FileRefusal::ManyLinks:
            return true;
        case FileRefusal::Ok:
            // In a shared sticky directory, a regular single-link file not owned by root, or
            // writable by group or others, is replaced; elsewhere an Ok file is kept.
            return InSharedStickyDir(path) && !IsRootOwnedPrivate(r.st);
        default:
            return false;
    }
}

int ReplaceWithFreshFile(const char *path, std::string_view content, mode_t mode) {
    StagedFile staged;
    if (int err = staged.Create(path, StagedFile::Name::Random); err != 0) return err;
    if (::fchmod(staged.fd(), mode) != 0) return errno;
    // EIO stands in when WriteAll leaves errno at 0.
    if (!WriteAll(staged.fd(), content.data(), content.size())) return errno != 0 ? errno : EIO;
    if (int err = staged.Close(); err != 0) return err;
    return staged.PutInPlace(StagedFile::Rename::OverName);
}

int RenameOverName(const std::string &from, const char *path) {
    if (::rename(from.c_str(), path) == 0) return 0;
    const int err = errno;
    // Only the errors of a rename onto a directory go on; ExchangeNames puts the directory under
    // from's name in one step.
    if (err != EISDIR && err != ENOTEMPTY && err != EEXIST) return err;
    int xerr = ExchangeNames(from.c_str(), path);
    if (xerr == 0) {
        KELO_ERR("%s is a directory, moved aside to %s", path, from.c_str());
        return 0;
    }
    if (!CannotExchange(xerr)) return xerr;
    // Two steps: for a moment the name is free, and a reader finds no file rather than
    // someone else's.
    std::string holder = std::string(path) + ".XXXXXX";
    // The holder is made beside path, so the moved directory stays on the same file system as
    // path.
    if (::mkdtemp(holder.data()) == nullptr) return errno;
    // Only root can add names in it; its owner may still reach the moved directory.
    (void)::chmod(holder.c_str(), 0755);
    const char *slash = std::strrchr(path, '/');
    const std::string aside = holder + "/" + (slash != nullptr ? slash + 1 : path);
    // If the move fails, the empty holder is removed and from is left as it is.
    if (::rename(path, aside.c_str()) != 0) {
        const int moveErr = errno;
        (void)::rmdir(holder.c_str());
        return moveErr;
    }
    KELO_ERR("%s is a directory, moved aside to %s", path, aside.c_str());
    // If this rename fails, the name stays free with the directory inside the holder, and errno is
    // returned.
    return ::rename(from.c_str(), path) == 0 ? 0 : errno;
}

// Only the parent components of rel are checked; its last one is not. Example: "a/./b/f" opens a
// then b, "a/../f" is false, and "f" is true without opening dir. Empty parts, as from a leading
// or doubled slash, are skipped.
bool ParentsBeneathWithoutLinks(const char *dir, std::string_view rel) {
    size_t last = rel.rfind('/');
    if (last == std::string_view::npos) return true;
    UniqueFd at(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return false;
    std::string_view parents = rel.substr(0, last);
    while (!parents.empty()) {
        size_t slash = parents.find('/');
        std::string part(parents.substr(0, slash));
        // With no slash left, the whole remainder is taken as the last part.
        parents.remove_prefix(slash == std::string_view::npos ? parents.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        // O_NOFOLLOW|O_DIRECTORY: a link fails with ELOOP, anything else with ENOTDIR.
        int next = ::openat(at.get(), part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next < 0) return false;
        at.reset(next);
    }
    return true;
}

bool IsRootOwnedPrivate(const struct stat &st) {
    // Read bits may be set; only write bits for group and others are refused.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool InSharedStickyDir(const char *path) {
    const char *slash = std::strrchr(path, '/');
    // Examples: "a" gives ".", "/x" gives "/", "/tmp/x" gives "/tmp".
    std::string dir = slash == nullptr ? std::string(".")
                      : slash == path  ? std::string("/")
                                       : std::string(path, static_cast<size_t>(slash - path));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    // stat follows links, and a directory that cannot be stat'ed counts as not shared. The
    // directory must be both sticky and writable by others.
    return (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

bool IsPlainRootDir(const char *path) {
    struct stat st {};
    // lstat: a link to a directory is not plain.
    if (::lstat(path, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && IsRootOwnedPrivate(st);
}

bool ReadBounded(int fd, size_t maxBytes, std::string *out) {
    return ReadAll(fd, out, maxBytes);
}

}  // namespace kelo
