// What changed in a set of files between two moments: a partition read file by file, or
// a directory tree (a data volume) seen by size and modification time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct FileState {
    uint64_t size = 0;
    std::string signature;  // equal signatures: the same file content
};
using TreeState = std::map<std::string, FileState>;  // by path relative to the top

// Files read whole (content is the signature).
[[nodiscard]] TreeState StateOfFiles(const std::map<std::string, std::string> &files);
// Files by their status (Appliance::TreeStatus): size, inode and times are the signature.
[[nodiscard]] TreeState StateOfStatus(const std::map<std::string, struct stat> &files);

struct TreeChange {
    std::string kind;  // "added", "changed", "removed"
    std::string name;
    uint64_t before = 0;  // sizes in bytes (0 for the side that has no file)
    uint64_t after = 0;
};

// Added and changed files in name order, then removed ones.
[[nodiscard]] std::vector<TreeChange> ChangesBetween(const TreeState &before,
                                                     const TreeState &after);

}  // namespace sim
