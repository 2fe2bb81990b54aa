// Walks a package directory that someone else may have made, without following a link,
// blocking on a FIFO or device, or stopping silently: whatever cannot be entered is
// named. Only one directory is held open at a time, so a tree of any depth is walked
// whole; going back up checks that each directory is still the one that was entered.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace sim {

struct WalkEntry {
    std::string rel;  // relative to the package directory, "a/b/name"
    struct stat st;   // the entry itself (lstat)
};

struct WalkFailure {
    std::string rel;  // the directory that could not be read or entered
    std::string why;
};

struct PackageTree {
    std::vector<WalkEntry> entries;  // every entry below the top, in walk order
    std::vector<WalkFailure> failures;
};

// dirFd: the package directory, opened by the caller (it stays open and unmoved).
[[nodiscard]] PackageTree WalkPackage(int dirFd);

}  // namespace sim
