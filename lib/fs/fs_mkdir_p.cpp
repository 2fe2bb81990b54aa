/*
 * Creates every missing directory along a path, walking a writable copy one component at a time.
 * Each prefix that is not a directory is created with the given mode (0777 filtered by the umask
 * when mode is -1) and, when uid or gid is given, handed to that owner. A non-directory in the way
 * makes the call fail or, with replaceNonDir, is unlinked first. pszFailedAt follows the end of
 * the component being worked on, so after a failure it points into path where the work stopped,
 * and after success it points at the end of path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "kelo/err.h"
#include "kelo/fs.h"

namespace {

// Clears the file-creation mask for the call when the caller gave an explicit mode.
class UmaskGuard {
  public:
    explicit UmaskGuard(bool clear) : active_(clear) {
        // With the mask cleared, mkdir applies the mode exactly; the destructor restores the old
        // mask on every return.
        if (active_) old_ = ::umask(0);
    }
    ~UmaskGuard() {
        if (active_) ::umask(old_);
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

  private:
    bool active_;
    mode_t old_ = 0;
};

// stat follows links, so a symbolic link to a directory counts as a directory and is left in
// place.
bool IsDirectory(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int KELOFSMkdirP(const char *path, const char **pszFailedAt, int replaceNonDir, uid_t uid,
                 gid_t gid, int mode) {
    if (path == nullptr) {
        KELO_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (*path == '\0') {
        KELO_ERR("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueMalloc<char> copy(::strdup(path));
    if (!copy) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    UmaskGuard umaskGuard(mode != -1);
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    // Ownership is changed only when the caller named an owner, and a -1 in either id becomes this
    // process's effective id before lchown.
    const bool setOwner = uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1);
    if (uid == static_cast<uid_t>(-1)) uid = ::geteuid();
    if (gid == static_cast<gid_t>(-1)) gid = ::getegid();

    char *work = copy.get();
    const size_t total = std::strlen(work);
    // For "/a/b", pos starts at 1, so the prefixes tested are "/a" and then "/a/b", never the
    // empty string.
    size_t pos = work[0] == '/' ? 1 : 0;
    while (true) {
        const char *slash = std::strchr(work + pos, '/');
        size_t end = slash != nullptr ? static_cast<size_t>(slash - work) : total;
        const bool last = end == total;
        if (pszFailedAt != nullptr) *pszFailedAt = path + end;
        const char saved = work[end];
        // Cutting the copy at end turns work into the prefix up to this component; the byte is put
        // back before the next step.
        work[end] = '\0';

        struct stat st;
        if (!IsDirectory(work)) {
            bool present = ::lstat(work, &st) == 0;
            if (present && !replaceNonDir) {
                // A non-directory in the last place reads as already existing, and anywhere
                // earlier as not a directory.
                errno = last ? EEXIST : ENOTDIR;
                KLIBC_ERR_SET(last ? ERR_ALREADY_EXISTS : ERR_NOT_DIRECTORY);
                return -1;
            }
            if (present && ::unlink(work) != 0) {
                KLIBC_ERR_SET(ERR_MKDIR_FAILED);
                return -1;
            }
            if (::mkdir(work, dirMode) == 0) {
                // The directory exists, which is what callers need; a wrong owner is not fatal.
                // lchown: a link swapped in after mkdir must not hand its target over.
                if (setOwner && ::lchown(work, uid, gid) != 0) {
                    KELO_DEBUG("chown %s failed (%m)", work);
                }
            } else if (errno != EEXIST || !IsDirectory(work)) {
                // EEXIST alone is a race with another creator, fine if it made a directory.
                KLIBC_ERR_SET(ERR_MKDIR_FAILED);
                return -1;
            }
        }

        work[end] = saved;
        if (last) break;
        pos = end + 1;
        if (pos >= total) break;  // a trailing "/"
    }
    if (pszFailedAt != nullptr) *pszFailedAt = path + total;
    return 0;
}
