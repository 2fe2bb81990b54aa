// The recovery copy of the boot files in the installed system ("<root>/.kelo/patch")
// is rebuilt beside the old one and swapped in, so that a cut at any moment leaves the
// previous complete copy or the new complete one.
#pragma once

#include <string>

namespace updt {

// The copy's directory under root, and the names a rebuild uses beside it: the new copy
// while it is built, and the old one between the two renames of the swap on a file
// system that cannot exchange two names at once.
[[nodiscard]] std::string RecoveryDir(const char *root);
[[nodiscard]] std::string RecoveryStagingDir(const char *root);
[[nodiscard]] std::string RecoveryOldDir(const char *root);

// Makes RecoveryStagingDir ("mkdir -p": <root>/.kelo too when there is none yet) and
// flushes root, so that a first copy's .kelo lasts: true, or false (logged, naming the
// copy's directory).
[[nodiscard]] bool MakeRecoveryStagingDir(const char *root);

// What became of a new copy built in RecoveryStagingDir.
enum class RecoveryPlaced {
    Usable,       // it verifies against its list, and took the copy's place
    EarlierKept,  // it lacks files or does not verify: the earlier copy, which verifies,
                  // stays and the new one is removed
    Unusable,     // it lacks files or does not verify, and took the place of a copy that
                  // did not verify either (or of none)
};

// Puts the new copy (complete: every file and its list were copied) in place of the old
// one, unless that would trade a copy that verifies for one that does not: 0, or errno
// of a failed swap (the old copy then stays, the new one is left for the caller).
[[nodiscard]] int PlaceRecoveryCopy(const char *root, bool complete, RecoveryPlaced *placed);

// Flushes the new copy built in RecoveryStagingDir, puts it in place of the old one
// (one exchange of names where the file system offers it, else two renames) and removes
// the old one: 0, or errno (the old copy then stays).
[[nodiscard]] int SwapRecoveryCopy(const char *root);

// Finishes a swap a cut left between its two renames: when the copy's name is free,
// the new copy takes it if it is root's own and verifies, else the old one goes back
// under the same rule. Nothing to do otherwise.
void SettleRecoveryCopy(const char *root);

}  // namespace updt
