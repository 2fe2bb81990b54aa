// The cluster compatibility check: whether the running version counts as compatible
// with the cluster this host belongs to once the new release is in, and the
// preparation of the cluster for the upgrade.
#pragma once

// Results of CccUpgradePrepare (other values are the prepare tool's own exit status).
#define CCC_PREPARE_OK 0
#define CCC_PREPARE_ALREADY 1       // already incompatible-upgrading, or the tool said 1
#define CCC_PREPARE_REFUSED 2       // prepare tool exited with 2
#define CCC_PREPARE_REFUSED_3 3     // prepare tool exited with 3
#define CCC_PREPARE_NOT_RUN 4       // prepare tool could not be run
#define CCC_PREPARE_UNDECIDED (-1)  // versions unreadable, undecided, or no tool

// Results of CccCheckCompatible.
#define CCC_COMPATIBLE 0
#define CCC_UNDECIDED 1
#define CCC_INCOMPATIBLE 2

// 1 when cccinfo.conf says runccc="yes" (any case), else 0.
int CccIsEnabled();
// The running build and small-fix number: 0, or -1 when the build cannot be read.
int CccGetVersion(int *buildOut, int *smallFixOut);
// The oldest running version that stays compatible: 0, or -1 for missing pointers.
int CccGetCompatibleVersion(int *buildOut, int *critOut);
// CCC_COMPATIBLE, CCC_INCOMPATIBLE or CCC_UNDECIDED.
int CccCheckCompatible();
// Prepares the cluster for the upgrade; see the CCC_PREPARE_* results.
int CccUpgradePrepare();
// 0 for results 0 and 1, 56 for 2, 58 for 3, 57 for anything else.
int CccResultToExitCode(int result);
// The hard pre-upgrade hook: 0 when the check is off, else the mapped prepare result.
int CccPreHook();
