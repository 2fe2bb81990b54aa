// How the full upgrade meets a termination request (SIGTERM, SIGINT, SIGHUP) from the
// upgrade framework or a user: the child it waits for is stopped and reaped, and the run
// leaves through the failure path of the step that was running, with this error number.
#pragma once

#include "updater/common/upgrade_run.h"

// Error number of an interrupted run: the progress record shows the running stage's
// letter with -4, the update log "Failed to accomplish the update! (errno = 4)", and
// the exit status is 4. No other failure of the tool uses it.
inline constexpr int UPDT_ERR_INTERRUPTED = 4;

// Called first in the full upgrade: catches termination requests from now on and gives
// the run a mount namespace of its own, so that a run killed outright leaves nothing
// mounted behind it.
void UPDTCatchTermination();

// The error number of a single-job mode (-f, -b, -k, -d, -a) that called UPDTCatchTermination()
// and has finished its own clean-up: UPDT_ERR_INTERRUPTED when a termination request came
// in meanwhile (logged once, with its signal), whatever the job returned; otherwise err.
int UPDTInterruptedOr(int err);

// The way out has begun: from now on children run to the end even though a request is
// pending, so that a rollback restores every file it starts on.
void UPDTFinishWayOut();

namespace updt {

// A step cut short by a termination request failed for that reason, whatever it
// returned: true, with the run's error number set to UPDT_ERR_INTERRUPTED (and the
// request logged once, with its signal), when the run must leave now.
bool StopRequested(UpgradeRun &run);

}  // namespace updt
