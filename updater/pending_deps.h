// TEMPORARY, NOT FOR MAIN: operations of the boot file module that the hand-over calls,
// declared here until that module lands.
#pragma once

#include "kelo/boot.h"
#include "updater/upgrade_run.h"

// Cluster check and chores.
int CccIsEnabled();
int CccUpgradePrepare();
void UPDTPgsqlDump();
void UPDTResetServiceReason();
