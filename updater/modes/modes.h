// The run modes the driver chooses between; the operations of other stages that the
// command line reaches directly (-p, -b, -f) are declared by their rooms and gathered
// here. Each returns the error number of its mode.
#pragma once

#include "updater/admission/precheck.h"
#include "updater/boot_device/boot_device_stage.h"
#include "updater/boot_device/factory.h"
#include "updater/chores/chores.h"
#include "updater/chores/hooks.h"

// Full upgrade: the whole sequence from admission to the completion report.
int UPDTUpgrade(int argc, char **argv);

// -d: checks the package at the hand-over directory against the system on disk.
int UPDTDiskCheck();

// -a: verifies the recovery copy under the root mount point.
int UPDTRecoverCheck();
