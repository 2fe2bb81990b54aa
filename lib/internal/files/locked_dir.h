// Directories of one's own in a shared parent (a temporary directory), held by a lock for
// as long as their maker lives, so that a later maker tells a directory left by a killed
// one (nobody holds its lock) from a live one and removes the leftover.
//
// A directory is made under a "fresh" name with mkdtemp, locked, and only then renamed
// to its live name: a leftover scan never meets a live directory that is not locked yet.
// The live name's suffix is drawn anew, not derived from the fresh name, which anyone
// watching the parent sees appear: a name learnt from that could be taken first.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace kelo {

// The names of one kind of locked directory.
struct LockedDirKind {
    const char *live;   // prefix of a live directory's name
    const char *fresh;  // prefix of its name while it is made
    // A file made in every directory of this kind before it goes live; a live-named
    // directory without it is an older maker's, which never locked it, and is never
    // removed. nullptr: no such file.
    const char *mark = nullptr;
};

// Makes a directory of this kind in parent, locked while *lockFd stays open; *live is its
// path. onTaken hears of each live name found taken (another is then drawn, a bounded
// number of times). False with errno set, nothing left behind.
[[nodiscard]] bool MakeLockedDir(const std::string &parent, const LockedDirKind &kind,
                                 std::string *live, int *lockFd,
                                 const std::function<void(const std::string &)> &onTaken = {});

// Removes the directories of this kind in parent that nobody holds and that ours accepts
// (a real directory, never a link, is all ours is shown), entering no other file system
// and following no link; a fresh one only once it is older than a maker needs to lock it.
// removed hears each name removed. Returns how many were.
int ClearLockedLeftovers(const std::string &parent, const LockedDirKind &kind,
                         const std::function<bool(const struct stat &)> &ours,
                         const std::function<void(const std::string &)> &removed);

}  // namespace kelo
