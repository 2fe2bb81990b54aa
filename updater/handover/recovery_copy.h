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

// Flushes the new copy built in RecoveryStagingDir, puts it in place of the old one
// (one exchange of names where the file system offers it, else two renames) and removes
// the old one: 0, or errno (the old copy then stays).
[[nodiscard]] int SwapRecoveryCopy(const char *root);

// Finishes a swap a cut left between its two renames: when the copy's name is free,
// the new copy takes it if it is root's own and verifies, else the old one goes back
// under the same rule. Nothing to do otherwise.
void SettleRecoveryCopy(const char *root);

}  // namespace updt
