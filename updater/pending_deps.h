// TEMPORARY, NOT FOR MAIN: operations of the boot file module that the hand-over calls,
// declared here until that module lands.
#pragma once

#include "kelo/boot.h"
#include "updater/upgrade_run.h"

// The boot device stage and what the rollback needs of it.
enum class BootStageEnd { Finished, FailureTail, Rollback, ReturnToStart };
BootStageEnd UPDTBootDeviceStage(updt::UpgradeRun &run);

// Cluster check and chores.
int CccIsEnabled();
int CccUpgradePrepare();
void UPDTPgsqlDump();
void UPDTResetServiceReason();
