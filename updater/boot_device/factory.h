// The factory partition: the EFI loader with its checksum list and the GRUB version
// file, replaced when the package's loader is due.
#pragma once

// Decides whether the loader must be replaced and replaces it: 1 when it was replaced
// (the mask of replaced parts for KELOFactoryVerifyPatch), 0 when nothing was to be
// done or the decision data could not be read, -1 on failure. Runs in the package
// directory and mounts and unmounts the factory partition itself.
int UPDTGrubUpdate();

namespace updt {
// UPDTGrubUpdate; with redo the loader is replaced whatever the rules say. A retry after a
// failed verification needs that: the first replacement already installed the package's
// GRUB_VER, so the version rule alone would find nothing to do and report success for a
// loader that never verified. For the same reason a retry whose decision data cannot be
// read fails (-1).
int GrubUpdate(bool redo);

// Keeps the loader, its list and GRUB_VER of the mounted factory partition in the boot
// backup before the loader is replaced, so that a rollback can put them back: 0, or -1.
// Once per backup: the copy a run that did not complete made is kept, since the
// partition may hold the new loader by now. Nothing to do without a boot backup held by
// this run (a group update, the factory job).
[[nodiscard]] int BackUpFactoryLoader();

// Puts back the factory files kept in the boot backup, each whole, or removes those the
// partition did not have; mounts and unmounts the factory partition itself. 0 (also when
// the backup keeps none), or -1.
[[nodiscard]] int RestoreFactoryLoader();
}  // namespace updt

// UPDTGrubUpdate with verification and up to five tries (declared with the run modes).
int UPDTFactoryUpdate(int *abandoned);
