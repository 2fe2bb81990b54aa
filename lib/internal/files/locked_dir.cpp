/*
 * MakeLockedDir gets a directory from mkdtemp, opens and flocks it, and makes the mark file when
 * the kind has one. Only then does it rename the directory to a random live name with
 * RENAME_NOREPLACE, and the caller keeps the lock by keeping the descriptor. ClearLockedLeftovers
 * walks the parent and picks entries by prefix, type, the ours test and age. It removes each one
 * whose lock it can take without waiting, and it holds that lock during the removal. Both depend
 * on the flock lasting exactly as long as the maker's descriptor stays open.
 */
#include "internal/files/locked_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/base/owners.h"
#include "internal/files/remove_tree.h"

namespace kelo {
namespace {

// An unlocked fresh directory older than this was left by a maker killed between making
// and renaming it; a younger one may be another's, a moment from its lock.
constexpr time_t kFreshLeftoverAge = 60;

// Twelve random bytes, each mapped to one of the 62 letters and digits by b % 62; sizeof kChars -
// 1 leaves out the terminating NUL. The function returns false when getrandom yields fewer than 12
// bytes.
[[nodiscard]] bool RandomSuffix(std::string *out) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    out->clear();
    for (unsigned char b : bytes) out->push_back(kChars[b % (sizeof kChars - 1)]);
    return true;
}

// The rename never replaces what is there; a taken name is answered with another.
[[nodiscard]] bool RenameToLiveName(const std::string &made, const std::string &parent,
                                    const char *prefix, std::string *live,
                                    const std::function<void(const std::string &)> &onTaken) {
    // Up to 16 names are tried, and onTaken hears each one already taken. After the 16th the call
    // fails with errno EEXIST; any other rename error fails at once with renameat2's errno.
    constexpr int kTries = 16;
    for (int i = 0; i < kTries; ++i) {
        std::string suffix;
        if (!RandomSuffix(&suffix)) return false;
        *live = parent + "/" + prefix + suffix;
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, live->c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) return false;
        if (onTaken) onTaken(*live);
    }
    errno = EEXIST;
    return false;
}

bool HasPrefix(const char *name, const char *prefix) {
    // strncmp stops at the name's NUL, so a name shorter than the prefix never matches.
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool MakeLockedDir(const std::string &parent, const LockedDirKind &kind, std::string *live,
                   int *lockFd, const std::function<void(const std::string &)> &onTaken) {
    std::string made = parent + "/" + kind.fresh + "XXXXXX";
    // mkdtemp rewrites the six X's inside made's own buffer, so made then holds the real path.
    if (::mkdtemp(made.data()) == nullptr) return false;
    // mkdtemp made it 0700 and the caller's; nobody else can have put anything inside.
    UniqueFd fd{::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    // A blocking LOCK_EX is used because nobody else should hold a directory that was just made.
    bool ok = fd.valid() && ::flock(fd.get(), LOCK_EX) == 0;
    bool marked = false;
    if (ok && kind.mark != nullptr) {
        UniqueFd mark{::openat(fd.get(), kind.mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        ok = marked = mark.valid();
    }
    // The lock and the mark come before the live name, so no directory is ever live, unlocked and
    // unmarked.
    if (ok && RenameToLiveName(made, parent, kind.live, live, onTaken)) {
        *lockFd = fd.release();
        return true;
    }
    // errno is saved before unlinkat and rmdir can change it. The rmdir succeeds because only the
    // mark was put inside; fd closes at scope exit and drops the lock.
    const int error = errno;
    if (marked) (void)::unlinkat(fd.get(), kind.mark, 0);
    (void)::rmdir(made.c_str());
    errno = error;
    return false;
}

int ClearLockedLeftovers(const std::string &parent, const LockedDirKind &kind,
                         const std::function<bool(const struct stat &)> &ours,
                         const std::function<void(const std::string &)> &removed) {
    UniqueFd parentFd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A parent that cannot be opened counts as nothing to clear, not as an error.
    if (!parentFd.valid()) return 0;
    // fdopendir takes over the descriptor it is given, so the listing gets a copy and parentFd
    // stays free for fstatat and openat. Once the stream exists, it closes the copy.
    UniqueFd listFd{::dup(parentFd.get())};
    UniqueDir d{listFd.valid() ? ::fdopendir(listFd.get()) : nullptr};
    if (d == nullptr) return 0;
    (void)listFd.release();
    int count = 0;
    const time_t now = ::time(nullptr);
    while (struct dirent *e = ::readdir(d.get())) {
        const bool live = HasPrefix(e->d_name, kind.live);
        const bool fresh = HasPrefix(e->d_name, kind.fresh);
        struct stat st;
        // Skips names of neither kind, links, non-directories, entries ours rejects, and fresh
        // ones whose ctime is under 60 s old. For example, one made 30 s ago is skipped and one
        // made 90 s ago is considered.
        if ((!live && !fresh) ||
            ::fstatat(parentFd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || !ours(st) || (fresh && now - st.st_ctime < kFreshLeftoverAge))
            continue;
        // Held while it is removed: nobody makes it live again meanwhile.
        UniqueFd dir{::openat(parentFd.get(), e->d_name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        // A live name without the kind's mark is never touched. LOCK_NB skips a directory whose
        // lock is held rather than waiting, and dir keeps the lock until this iteration ends.
        if (!dir.valid() ||
            (live && kind.mark != nullptr &&
             ::faccessat(dir.get(), kind.mark, F_OK, AT_SYMLINK_NOFOLLOW) != 0) ||
            ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // st.st_dev comes from the entry itself, so the removal stays on that directory's file
        // system. Only a name that is wholly gone is counted.
        if (RemoveTreeAt(parentFd.get(), e->d_name, st.st_dev)) {
            removed(e->d_name);
            ++count;
        }
    }
    return count;
}

}  // namespace kelo
