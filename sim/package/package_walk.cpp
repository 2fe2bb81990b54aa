/*
 * Walks a package tree depth first while holding one directory descriptor at a time. ReadLevel
 * lists a directory's entries into the tree and notes its subdirectories. WalkPackage keeps a
 * stack of Level records, enters each noted subdirectory with openat relative to the current
 * descriptor, and climbs back up through "..". Each Level keeps the device and inode of its
 * directory, so the climb can confirm it returned to the same directory. Every failure is recorded
 * under its relative path.
 */
#include "sim/package/package_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/owners.h"

namespace sim {
namespace {

// One directory on the walk's stack: its identity (dev, ino) for the check on the way back up, its
// path relative to the top, the subdirectory names ReadLevel found, and the index of the next one
// to enter.
struct Level {
    dev_t dev;
    ino_t ino;
    std::string rel;
    std::vector<std::string> subdirs;
    size_t next = 0;
};

std::string Join(const std::string &dir, const std::string &name) {
    return dir.empty() ? name : dir + "/" + name;
}

// Records the directory's entries and the names of its subdirectories; false with
// errno when it cannot be read.
bool ReadLevel(int fd, Level *level, PackageTree *tree) {
    // fdopendir takes the descriptor it is given and closedir closes it, so a duplicate is opened
    // here; fd itself stays usable for fstatat and for the caller.
    int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR *d = ::fdopendir(copy);
    if (d == nullptr) {
        int err = errno;
        ::close(copy);
        errno = err;
        return false;
    }
    // readdir returns null both at the end and on error, so errno is cleared before the loop and
    // after each entry; a nonzero errno after the loop then means a read error, not one left over
    // from fstatat.
    errno = 0;
    while (struct dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        WalkEntry entry{Join(level->rel, e->d_name), {}};
        // AT_SYMLINK_NOFOLLOW records a link as itself, never as its target, so a link is never
        // taken as a subdirectory. An entry that cannot be stat'ed goes to failures, not to
        // entries.
        if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
            tree->failures.push_back({entry.rel, std::strerror(errno)});
            continue;
        }
        if (S_ISDIR(entry.st.st_mode)) level->subdirs.push_back(e->d_name);
        tree->entries.push_back(std::move(entry));
        errno = 0;
    }
    // errno is saved across closedir so the caller's strerror reports the readdir failure.
    int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
}

}  // namespace

PackageTree WalkPackage(int dirFd) {
    PackageTree tree;
    // Reopening the caller's directory as "." means that moving cur down and up never closes or
    // moves dirFd.
    kelo::UniqueFd cur(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!cur.valid() || ::fstat(cur.get(), &st) != 0) {
        tree.failures.push_back({".", std::strerror(errno)});
        return tree;
    }
    std::vector<Level> stack;
    stack.push_back({st.st_dev, st.st_ino, "", {}, 0});
    if (!ReadLevel(cur.get(), &stack.back(), &tree)) {
        tree.failures.push_back({".", std::strerror(errno)});
        return tree;
    }
    while (!stack.empty()) {
        Level &top = stack.back();
        if (top.next < top.subdirs.size()) {
            const std::string &name = top.subdirs[top.next++];
            const std::string rel = Join(top.rel, name);
            // O_NOFOLLOW refuses a link swapped in after ReadLevel, and O_NONBLOCK keeps the open
            // from waiting on a FIFO or device.
            kelo::UniqueFd sub(
                ::openat(cur.get(), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!sub.valid() || ::fstat(sub.get(), &st) != 0) {
                tree.failures.push_back(
                    {rel, std::string("cannot be entered: ") + std::strerror(errno)});
                // A subdirectory that cannot be entered is named and skipped; cur still holds the
                // parent, so its remaining subdirectories are still walked.
                continue;
            }
            Level level{st.st_dev, st.st_ino, rel, {}, 0};
            // Entries read before a read failure stay in tree.entries.
            if (!ReadLevel(sub.get(), &level, &tree)) {
                tree.failures.push_back(
                    {rel, std::string("cannot be read: ") + std::strerror(errno)});
                continue;
            }
            // Moving sub into cur closes the parent, which is reached again through ".." later.
            // push_back may invalidate top, so the loop continues at once and takes back() afresh.
            cur = std::move(sub);
            stack.push_back(std::move(level));
            continue;
        }
        // Copied before pop_back destroys the Level that top refers to.
        const std::string left = top.rel;
        stack.pop_back();
        if (stack.empty()) break;
        // ".." of the child must match the parent's recorded dev and ino. If it does not, the
        // child was moved, and the rest of the parent cannot be reached through it, so the walk
        // ends with what it has.
        kelo::UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != stack.back().dev ||
            st.st_ino != stack.back().ino) {
            tree.failures.push_back(
                {left, "moved while it was checked; the rest of the package was not walked"});
            break;
        }
        cur = std::move(up);
    }
    return tree;
}

}  // namespace sim
