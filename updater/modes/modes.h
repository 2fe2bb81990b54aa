// The run modes the driver chooses between, and the operations of other stages
// that the command line reaches directly. Each returns the error number of its mode.
#pragma once

#include "updater/chores/chores.h"
#include "updater/chores/hooks.h"

// Full upgrade: the whole sequence from admission to the completion report.
int UPDTUpgrade(int argc, char **argv);

// -d: checks the package at the hand-over directory against the system on disk.
int UPDTDiskCheck();

// -a: verifies the recovery copy under the root mount point.
int UPDTRecoverCheck();

// -p: the precheck the web front end runs before an upgrade.
int UPDTPrecheck(const char *programPath, const char *language);

// -b and -f, run in the package directory.
int UPDTBiosUpdate();
int UPDTFactoryUpdate(int *abandoned);
