// What a run cut short by a power loss or a kill can leave on a boot or factory
// partition, and its removal by the next run.
#pragma once

#include <string>
#include <vector>

#include "updater/boot_device/boot_patch.h"

namespace updt {

// Removes the staged copies (".<name>.kelo-new") a cut run left in the directory rel
// ("" for the top) under mountPoint. No link on the way from mountPoint is followed.
void ClearStagingLeftovers(const std::string &mountPoint, const std::string &rel = "");

// Removes the entries the file system check put in "lost+found" under mountPoint that
// hold exactly the bytes of one of the given files: old boot files whose unlinking did
// not reach the device before the cut. Anything else there is left alone, and a
// "lost+found" that is not a directory of the partition itself is not looked into.
void ClearLostCopies(const std::string &mountPoint, const std::vector<std::string> &copies);

// Both of the above on the mounted boot partition. An entry of lost+found goes only when
// its bytes stay elsewhere for the rest of the run: in a backup this run made or kept, in
// the package, or in a partition file the install leaves alone.
void ClearBootPartitionLeftovers(const KELOBootPatchEntry *pEntries, int nEntries);

}  // namespace updt
