// The boot device stage of the full upgrade: the package's kernel, ramdisk and companion
// files onto the boot device, verified, then the factory partition and the BIOS.
#pragma once

#include "updater/common/upgrade_run.h"

// How the stage ended, and so what the sequence does next.
enum class BootStageEnd {
    Finished,       // go on with the hand-over (the sequence clears its skip flag)
    FailureTail,    // run.error and run.stage set; nothing to undo beyond what the stage did
    Rollback,       // run.error and run.stage set; the boot files must be restored
    ReturnToStart,  // the factory update was abandoned in a group update: return to the
                    // start directory, then the failure tail if run.error is not 0
};

// Runs the stage in the package directory (UPDTSettings().szPackageDir). Reopens "." as
// run.startDir, as the sequence's later returns expect.
BootStageEnd UPDTBootDeviceStage(updt::UpgradeRun &run);

// KELOBootMount, tried again a few times when it fails (a device that failed one read,
// a file system that had not gone yet): 0 with the partition mounted under the lock, or
// -1 unmounted and unlocked.
int UPDTBootMountRetrying();

// Restores the boot files of the keloboot table that the stage filled, with the boot
// partition mounted by the caller: 0, or -1 when a file could not be restored.
int UPDTBootRestoreKeloBoot();

// Removes one file from the boot partition, mounting and unmounting it: 0 when the file
// is gone (or was never there), -1 when the partition cannot be mounted, or the raw wait
// status of a failed removal.
int UPDTRemoveBootFile(const char *name);

// -b: flashes the package's BIOS image with its flash tool, run in the package directory:
// 0, or -1 on failure.
int UPDTBiosUpdate();
