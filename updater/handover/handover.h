// The hand-over of the new system to the next boot: the migration backup of the boot
// files into the installed system, the system archive in the hand-over directory with its
// checksum list, and the companions next to it.
#pragma once

#include <cstdint>

#include "updater/common/version_info.h"

// The whole stage: 0, 26 (archive or its checksum failed; the leftovers are already
// removed) or 61 (migration backup failed on a dual-head model). Progress letter C.
int UPDTSystemArchiveHandover(const UPDT_PATCH_INFO *patchInfo);

// Undoes the hand-over of a failed or interrupted run, exactly as far as this run did it:
// what it moved out of the package directory (the archive kept packed, the companions)
// goes back there, what it made in the hand-over directory (the unpacked archive, the
// list) is removed. A name whose move back fails is kept wherever it is. With cleanUp,
// UPDTCleanUpgradeFiles then removes the hand-over leftovers, an earlier run's included,
// and their list with them.
void UPDTTakeBackHandover(bool cleanUp);

namespace updt {

// True for a hand-over name (KeloUpgrade.tar.gz ...) whose move back into the package
// failed in this run: no clean-up removes it.
[[nodiscard]] bool HandoverHeld(const char *name);

// The recovery copy of the package's boot files in /tmpRoot/.kelo/patch: 0, or 61 when
// it failed on a dual-head model (elsewhere a failed backup does not stop the upgrade).
[[nodiscard]] int MigrationBackup();

// Unpacks the xz archive source into target, writing progress records C 0..70 about once
// a second while xz runs, and returns as soon as xz ends: true when it exited with 0.
[[nodiscard]] bool UnpackArchive(const char *source, const char *target, int64_t extractSizeKiB);

// The progress value while unpacking. With a known unpacked size (KiB), the share of it
// written so far; without one (extractSizeKiB <= 0), the share of the compressed archive
// that xz has read, which is the honest measure then, kept below 70 (70 means done).
// With a size, the share written, 70 at most.
[[nodiscard]] int UnpackProgress(int64_t targetBytes, int64_t extractSizeKiB, int64_t sourceRead,
                                 int64_t sourceBytes);

// Writes the one-line checksum list of the archive into its directory: 0 or -1.
[[nodiscard]] int WriteArchiveChecksum(const char *archivePath);

}  // namespace updt
