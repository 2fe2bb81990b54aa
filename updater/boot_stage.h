// The boot device stage of the full upgrade: the package's boot files onto the boot
// device, verified, the factory partition and the BIOS, and where a failure leads.
#pragma once

#include "updater/upgrade_run.h"

// How the stage ended, and so where the sequence goes on.
enum class BootStageEnd {
    Finished,       // the hand-over comes next
    FailureTail,    // nothing to undo on the boot partition (or undone already)
    Rollback,       // the boot partition was rewritten: restore run.keloBoot first
    ReturnToStart,  // group update whose factory verification was abandoned: no rollback
};

// Runs the stage. On any end but Finished, run.error and run.stage say what failed. The
// stage reopens run.startDir in the package directory and fills run.keloBoot.
BootStageEnd UPDTBootDeviceStage(updt::UpgradeRun &run);
