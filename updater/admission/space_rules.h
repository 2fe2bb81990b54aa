// Space rules: the system partition's capacity, free space on the data volumes, and
// room for unpacking the system archive in the hand-over directory. Sizes in KiB.
#pragma once

#include <cstdint>
#include <string>

#include "updater/common/version_info.h"

namespace updt {

// What the analysis tells the user when the system partition is too small.
inline constexpr const char *kSystemVolumeShortText =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";

// KiB the system partition must hold for a system of extractSize KiB.
[[nodiscard]] int64_t SystemPartitionNeed(int64_t extractSize);

// KiB an internal data volume must have free (more than this) for the package's add-ons.
[[nodiscard]] int64_t DataVolumeNeed(int64_t packageExtractSize);

// What the analysis tells the user when no data volume has more than needed KiB free.
[[nodiscard]] std::string DataVolumeShortText(int64_t needed);

}  // namespace updt

// 1 when the system partition can take a system of extractSize KiB, else 0 (also
// when its size cannot be learnt).
int UPDTCheckSystemPartitionSize(int64_t extractSize);

// 1 when partition 1 of the system disk has one of the two layouts the next boot
// grows, with partition 3 placed beyond the growth.
int UPDTIsSystemPartitionResizeable(int64_t partition1Sectors);

// 0 when an internal data volume has more than twice packageExtractSize free (or there
// is none), else -1 with the user message written to the message file.
int CheckPackageSize(int64_t packageExtractSize);

// The same test for the precheck: 0 or -1, writes nothing.
int CheckPackageSizeFullVolume(int64_t packageExtractSize);

// 1 when volumePath has room for the unpacked system archive and its companions.
int UPDTCheckDecompressSpace(const char *volumePath, const UPDT_PATCH_INFO *patchInfo);
