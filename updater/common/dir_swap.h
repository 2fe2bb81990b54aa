// Puts a directory built beside another in its place whole: a cut at any moment leaves
// the previous complete directory or the new one.
#pragma once

#include <string>

namespace updt {

// Flushes the files of staged (a flat directory) and the directory itself, puts it in
// place of target (one exchange of names where the file system offers it; else two
// renames, target briefly at old) or under target's name when there is none yet, flushes
// the directory that names them and removes what held target's name before (a link is
// removed, never followed): 0, or errno (target then stays as it was).
[[nodiscard]] int SwapDirWhole(const std::string &staged, const std::string &target,
                               const std::string &old);

// Removes a copy ("/bin/rm -rf"); a failure is logged only.
void RemoveCopy(const std::string &dir);

}  // namespace updt
