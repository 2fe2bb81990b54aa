// The one record of a running full upgrade: which stage runs, the error number so far
// and the child being waited for. Whatever must end the run early (a failure, and later a
// termination request) reads it here and leaves through the same failure path.
#pragma once

#include <sys/types.h>

#include "internal/owners.h"
#include "updater/boot_patch.h"

namespace updt {

struct UpgradeRun {
    kelo::UniqueFd startDir;  // where the run returns to; reopened by the boot device stage
    int error = 0;
    char stage = 'A';
    bool skipFlash = false;  // the boot device stage was skipped: nothing to roll back
    pid_t child = -1;        // the child being waited for, -1 when none
    // The boot files of the boot partition as the boot device stage found and wrote them;
    // the rollback restores these.
    KELOBootPatchEntry keloBoot[KELO_BOOT_PATCH_COUNT]{};
};

// The running upgrade's record (one per process).
UpgradeRun &CurrentRun();

}  // namespace updt
