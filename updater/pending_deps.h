// TEMPORARY, NOT FOR MAIN: operations of the boot file module that the hand-over calls,
// declared here until that module lands.
#pragma once

int KELOSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[64], int cbCapacity,
                           int *pnCount);
void UPDTCleanUpgradeFiles();

#include "kelo/boot.h"
#include "updater/upgrade_run.h"

// The boot device stage and what the rollback needs of it.
enum class BootStageEnd { Finished, FailureTail, Rollback, ReturnToStart };
BootStageEnd UPDTBootDeviceStage(updt::UpgradeRun &run);
// Restores the boot files of the keloboot table that the stage filled: 0 or -1.
int UPDTBootRestoreKeloBoot();

// Cluster check and chores.
int CccIsEnabled();
int CccUpgradePrepare();
void UPDTPgsqlDump();
void UPDTResetServiceReason();
