// The one record of a running full upgrade: which stage runs and the error number so far.
// Whatever must end the run early (a failure or a termination request) sets it here and
// leaves through the same failure path.
#pragma once

#include "internal/base/owners.h"

namespace updt {

struct UpgradeRun {
    kelo::UniqueFd startDir;  // where the run returns to; reopened by the boot device stage
    int error = 0;
    char stage = 'A';
    bool skipFlash = false;  // the boot device stage was skipped: nothing to roll back
};

// The running upgrade's record (one per process).
UpgradeRun &CurrentRun();

}  // namespace updt
