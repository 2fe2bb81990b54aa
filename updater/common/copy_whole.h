// Copies a file onto a mounted boot or factory partition so that the target is whole
// after a power cut at any moment: the old file or the complete new one, never half.
#pragma once

#include <string>

namespace updt {

// Runs "/bin/cp <option> source .target.kelo-new" (no shell), syncs the copy, renames it over
// target and syncs the directory. Returns 0; cp's exit status when cp failed (-1 when it
// could not run); or -1 when syncing or renaming failed. A failed call leaves target as
// it was and removes the partial copy.
[[nodiscard]] int CopyWhole(const char *cpOption, const std::string &source,
                            const std::string &target);

}  // namespace updt
