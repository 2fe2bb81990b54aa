/*
 * Sets up termination catching, holds it on the way out, and turns a caught signal into the run's
 * interrupted error.
 */
#include "updater/interrupted.h"

#include "internal/log.h"
#include "internal/private_mounts.h"
#include "internal/termination.h"

void UPDTCatchTermination() {
    kelo::TerminationCatch();
    if (!kelo::MountsDieWithProcess()) {
        KELO_ERR("no private mount namespace: a killed run may leave its mounts behind");
    }
}

void UPDTFinishWayOut() {
    kelo::TerminationHold();
}

namespace updt {

bool StopRequested(UpgradeRun &run) {
    // Process-wide: the signal is logged once, however often the run asks.
    static bool logged = false;
    int sig = kelo::TerminationRequested();
    if (sig == 0) return false;
    if (!logged) {
        logged = true;
        KELO_ERR("termination requested by signal %d, leaving through the failure path", sig);
    }
    run.error = UPDT_ERR_INTERRUPTED;
    return true;
}

}  // namespace updt
