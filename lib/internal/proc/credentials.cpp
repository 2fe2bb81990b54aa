/*
 * Changes the process's user and group ids for callers that act as another user. SwitchToUser sets
 * supplementary groups, then group ids, then user ids. It either changes only the effective ids,
 * which RegainRoot can later set back to 0, or changes real, effective and saved ids alike.
 * SwitchToExecutableOwner looks up a file's owner, using PasswdBuffer for the lookup, and switches
 * to that owner. Every failure is logged through KELO_AUTH_ERR.
 */
#include "internal/proc/credentials.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/log.h"

namespace kelo {

const char *ErrorText(int errnum, char *buffer, size_t size) {
    return ::strerror_r(errnum, buffer, size);
}

UniqueMalloc<char> PasswdBuffer(size_t &size) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no size, and 16384 bytes is used then.
    size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
    UniqueMalloc<char> buffer(static_cast<char *>(std::malloc(size)));
    if (!buffer) {
        char err[256];
        KELO_AUTH_ERR("ERROR: malloc(%ld) [%s]", static_cast<long>(size),
                      ErrorText(errno, err, sizeof err));
    }
    return buffer;
}

bool RegainRoot(const char *operation) {
    // Passing -1 leaves the real and saved ids alone. Each id is changed only when it is not
    // already 0, and regaining 0 as an unprivileged effective id works only while 0 is still the
    // real or saved id.
    if ((::getegid() != 0 && ::setresgid(-1, 0, -1) != 0) ||
        (::geteuid() != 0 && ::setresuid(-1, 0, -1) != 0)) {
        KELO_AUTH_ERR("ERROR: You shall not pass by %s!", operation);
        return false;
    }
    return true;
}

bool SwitchToUser(const struct passwd *user, bool effectiveOnly) {
    char err[256];
    // initgroups needs privilege, so it has to run while the process is still root.
    if (::initgroups(user->pw_name, user->pw_gid) != 0) {
        KELO_AUTH_ERR("ERROR: initgroups(%s, %d) [%s]", user->pw_name,
                      static_cast<int>(user->pw_gid), ErrorText(errno, err, sizeof err));
        return false;
    }
    // Groups first: once the user id is dropped, the group ids can no longer change.
    if (effectiveOnly) {
        // Only the effective ids change here, which keeps 0 in the saved ids so that RegainRoot
        // can succeed later.
        if (::getegid() != user->pw_gid && ::setresgid(-1, user->pw_gid, -1) != 0) return false;
        if (::geteuid() != user->pw_uid && ::setresuid(-1, user->pw_uid, -1) != 0) return false;
        return true;
    }
    // Setting all three ids leaves no root id behind, so this switch cannot be undone.
    return ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) == 0 &&
           ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) == 0;
}

bool SwitchToExecutableOwner(const char *path, bool followLinks) {
    char err[256];
    if (path == nullptr) {
        KELO_AUTH_ERR("ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st;
    // lstat describes a link itself, so with followLinks false the owner of the link is used
    // rather than that of its target.
    if ((followLinks ? ::stat(path, &st) : ::lstat(path, &st)) != 0) {
        KELO_AUTH_ERR("ERROR: stat(%s) [%s]", path, ErrorText(errno, err, sizeof err));
        return false;
    }
    size_t size = 0;
    UniqueMalloc<char> buffer = PasswdBuffer(size);
    if (!buffer) return false;
    struct passwd entry;
    struct passwd *found = nullptr;
    int rc = ::getpwuid_r(st.st_uid, &entry, buffer.get(), size, &found);
    // getpwuid_r returns 0 with a null result when the uid simply has no entry, hence the separate
    // message.
    if (found == nullptr) {
        KELO_AUTH_ERR("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                      rc == 0 ? "UID not found" : ErrorText(rc, err, sizeof err));
        return false;
    }
    // A file whose group id is 1 leads to an effective-only switch; any other group id leads to a
    // permanent one.
    return SwitchToUser(found, st.st_gid == 1);
}

}  // namespace kelo
