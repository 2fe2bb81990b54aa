// Moving a hand-over name (a file or a directory tree) between the package directory and
// the hand-over directory, so that a power cut at any moment leaves at least one whole
// copy, and an earlier run's copy at the target is replaced, never entered.
#pragma once

#include <string>

namespace updt {

enum class MoveResult {
    NotMoved,  // from is as it was; to is unchanged, or an earlier copy there is gone
    Moved,     // to holds the whole of from, whose name is gone
};

// On one file system, one rename. Across file systems, from is copied ("cp -a") to the
// scratch name beside to (".<name>.kelo-new", a leftover there removed first), every
// file and directory of the copy is flushed, the copy is renamed to to and that flushed,
// and only then does from go: renamed to ".<name>.kelo-old" beside it, flushed, and
// removed ("rm -rf"; a failure there leaves only that name behind). Either way, what
// holds to's name is replaced whole: unless both are plain files (one rename replaces
// the other) it is removed first, so from never lands inside a directory there.
[[nodiscard]] MoveResult MoveWhole(const std::string &from, const std::string &to);

}  // namespace updt
