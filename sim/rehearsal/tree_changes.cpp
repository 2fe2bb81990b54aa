/*
 * Turns a set of files into a map from path to size and signature, either from whole contents or
 * from stat results, and compares two such maps into a list of added, changed and removed files.
 * Both builders feed ChangesBetween, which relies only on equal sizes and signatures meaning an
 * unchanged file.
 */
#include "sim/rehearsal/tree_changes.h"

#include <sys/stat.h>

namespace sim {

TreeState StateOfFiles(const std::map<std::string, std::string> &files) {
    TreeState state;
    // The whole content is the signature, so a rewrite that keeps the size but alters any byte
    // still shows as changed.
    for (const auto &[name, content] : files) state[name] = {content.size(), content};
    return state;
}

TreeState StateOfStatus(const std::map<std::string, struct stat> &files) {
    TreeState state;
    for (const auto &[name, st] : files) {
        // A rewrite gives a file a new change time or inode even when its size stays.
        std::string signature =
            std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
            std::to_string(st.st_ctim.tv_nsec);
        state[name] = {static_cast<uint64_t>(st.st_size), signature};
    }
    return state;
}

// A path in both maps with the same size and signature gives no entry; a difference in either one
// makes it "changed".
std::vector<TreeChange> ChangesBetween(const TreeState &before, const TreeState &after) {
    std::vector<TreeChange> changes;
    for (const auto &[name, now] : after) {
        auto it = before.find(name);
        if (it == before.end())
            changes.push_back({"added", name, 0, now.size});
        else if (it->second.size != now.size || it->second.signature != now.signature)
            changes.push_back({"changed", name, it->second.size, now.size});
    }
    // Removed files come after all added and changed ones, each group in the map's name order.
    for (const auto &[name, was] : before) {
        if (after.count(name) == 0) changes.push_back({"removed", name, was.size, 0});
    }
    return changes;
}

}  // namespace sim
