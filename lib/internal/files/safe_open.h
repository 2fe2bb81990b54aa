// Opening files whose names another local user may have planted first (the shared /tmp,
// files the front end reads). Nothing here follows a symbolic link, blocks on a FIFO or
// device, or writes through a second name of someone else's file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/owners.h"

namespace kelo {

// Why a name was refused; Ok when the descriptor is usable.
enum class FileRefusal {
    Ok,
    Missing,     // nothing there (only from OpenExistingRegular)
    Exists,      // something already there (only from CreateExclusive)
    Link,        // a symbolic link
    NotRegular,  // a FIFO, directory, device or socket
    ManyLinks,   // a regular file with another name elsewhere (hard link)
    OpenFailed,  // any other open/fstat failure; errno in CheckedFd::err
};

struct CheckedFd {
    UniqueFd fd;
    FileRefusal why = FileRefusal::OpenFailed;
    int err = 0;  // errno of the failing call
    struct stat st {};
    [[nodiscard]] bool ok() const { return why == FileRefusal::Ok; }
};

// A short text for log lines: "is a symbolic link", "is not a regular file", ...
[[nodiscard]] const char *FileRefusalText(const CheckedFd &r);

// Opens an existing file (accmode O_RDONLY, O_WRONLY or O_RDWR, plus O_APPEND if wanted)
// without following a link and without blocking, and requires a regular file with
// exactly one link. The descriptor is returned in blocking mode.
[[nodiscard]] CheckedFd OpenExistingRegular(const char *path, int flags);

// Creates a new file that nobody else can have opened: O_CREAT|O_EXCL|O_NOFOLLOW.
// The mode is applied with fchmod afterwards, so the umask does not change it.
[[nodiscard]] CheckedFd CreateExclusive(const char *path, int flags, mode_t mode);

// OpenExistingRegular, or CreateExclusive when the name is free (one retry when the
// name appears or vanishes in between).
[[nodiscard]] CheckedFd OpenOrCreateRegular(const char *path, int flags, mode_t mode);

// A new, empty file at a fixed scratch name that the tool rewrites whenever it likes:
// whatever is at the name (a link, a FIFO, someone else's file) is unlinked, never
// followed or opened, and the file is then created exclusively. A directory there is
// not removed and the call fails (NotRegular).
[[nodiscard]] CheckedFd CreateReplacing(const char *path, int flags, mode_t mode);

// Whether a file found in a shared directory may steer what root does: owned by root
// and not writable by group or others.
[[nodiscard]] bool IsRootOwnedPrivate(const struct stat &st);

// Whether path's directory is world-writable with the sticky bit (like /tmp), where any
// user may have created the name first.
[[nodiscard]] bool InSharedStickyDir(const char *path);

// Whether path is a plain directory (not a link) owned by root and not writable by group
// or others: the only kind of mount point the tool mounts on.
[[nodiscard]] bool IsPlainRootDir(const char *path);

// Opens an existing file to read it (or to read it before a rewrite) without blocking,
// and requires a regular file. In a shared sticky directory the rule of
// OpenExistingRegular holds (no link, one name); elsewhere only root can have placed the
// name, and the platform's own files may be links, so a link is followed there.
[[nodiscard]] CheckedFd OpenRegularForRead(const char *path);

// Whether a name the front end reads must be replaced rather than written in place: it
// is a link, a FIFO, a device, a directory or a second name of some file, or (in a shared
// sticky directory) a file that is not root's own and private to it.
[[nodiscard]] bool NeedsReplacing(const char *path, const CheckedFd &r);

// Puts content under path as a new root-owned file of the given mode: written whole
// beside it under a random exclusive name, then put in place with RenameOverName.
// Returns 0 or the errno of the failure; the temporary file never stays behind.
[[nodiscard]] int ReplaceWithFreshFile(const char *path, std::string_view content, mode_t mode);

// Renames from (a complete file of the run's own, beside path) over path. A rename
// replaces a link, a FIFO or a file itself, never what it points to. A directory at path
// (a rename cannot replace one) is exchanged with the new file in one step, so that it
// keeps everything in it under from's name; where the file system cannot exchange names
// it is first moved into a new private directory beside path. Either way it is never
// entered, and the log names where it went. 0 or errno.
[[nodiscard]] int RenameOverName(const std::string &from, const char *path);

// Whether every directory on the way from dir to rel's last component (rel is relative,
// "a/b/name") is a real directory beneath dir and not a symbolic link to one: a list of
// names kept in dir must not reach outside it through a link. The last component itself
// is not looked at (the caller treats a link there as a link).
[[nodiscard]] bool ParentsBeneathWithoutLinks(const char *dir, std::string_view rel);

// Logs why a name was refused, once, with the path; a missing name is not logged.
void LogFileRefusal(const char *path, const CheckedFd &r);

// Logs why a name that NeedsReplacing is replaced by a new file rather than written.
void LogReplacing(const char *path, const CheckedFd &r);

// The mode of a file created the ordinary way: 0666 less the process umask.
[[nodiscard]] mode_t DefaultFileMode();

// The files the front end reads (progress, message, verdict): root's, readable by the
// web server's user, writable by nobody else. Fixed, not taken from the umask: started
// with umask 0, anyone could rewrite the record the front end trusts after the run.
inline constexpr mode_t kFrontEndFileMode = 0644;

// Reads a whole regular file opened with OpenExistingRegular; false when it holds more
// than maxBytes (nothing beyond that is read) or a read fails.
[[nodiscard]] bool ReadBounded(int fd, size_t maxBytes, std::string *out);

}  // namespace kelo
