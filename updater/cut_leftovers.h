// What a run cut short by a power loss or a kill can leave on a boot or factory
// partition, and its removal by the next run.
#pragma once

#include <string>
#include <vector>

#include "updater/boot_patch.h"

namespace updt {

// Removes the staged copies (".<name>.kelo-new") a cut run left in dir.
void ClearStagingLeftovers(const std::string &dir);

// Removes the entries the file system check put in "lost+found" under mountPoint that
// hold exactly the bytes of one of the given files: old boot files whose unlinking did
// not reach the device before the cut. Anything else there is left alone.
void ClearLostCopies(const std::string &mountPoint, const std::vector<std::string> &copies);

// Both of the above on the mounted boot partition, with the boot files of the table as
// found in the backup, on the partition and in the package.
void ClearBootPartitionLeftovers(const KELOBootPatchEntry *pEntries, int nEntries);

}  // namespace updt
