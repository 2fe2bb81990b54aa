#include "updater/common/interrupted.h"

#include "internal/base/log.h"
#include "internal/proc/private_mounts.h"
#include "internal/proc/termination.h"

void UPDTCatchTermination() {
    kelo::TerminationCatch();
    if (!kelo::MountsDieWithProcess()) {
        if (kelo::OwnMountNamespace()) {
            // A root that is no mount point (a chroot, say) keeps its propagation.
            KELO_ERR("own mount namespace, but its propagation cannot be changed [%m]: "
                     "mounts under shared mounts still show outside the run");
        } else {
            KELO_ERR("no private mount namespace: a killed run may leave its mounts behind");
        }
    }
}

namespace {

// The signal of a pending request, logged the first time it is seen; 0 when none.
int RequestLoggedOnce() {
    static bool logged = false;
    int sig = kelo::TerminationRequested();
    if (sig != 0 && !logged) {
        logged = true;
        KELO_ERR("termination requested by signal %d, leaving through the failure path", sig);
    }
    return sig;
}

}  // namespace

int UPDTInterruptedOr(int err) {
    return RequestLoggedOnce() != 0 ? UPDT_ERR_INTERRUPTED : err;
}

void UPDTFinishWayOut() {
    kelo::TerminationHold();
}

namespace updt {

bool StopRequested(UpgradeRun &run) {
    if (RequestLoggedOnce() == 0) return false;
    run.error = UPDT_ERR_INTERRUPTED;
    return true;
}

}  // namespace updt
