// The factory partition update with verification and retries.
#include <syslog.h>

#include "internal/base/log.h"
#include "internal/proc/termination.h"
#include "kelo/boot.h"
#include "updater/boot_device/factory.h"
#include "updater/common/interrupted.h"
#include "updater/common/settings.h"

namespace {

constexpr int kTries = 5;
constexpr int kBootDeviceFailure = 21;

}  // namespace

int UPDTFactoryUpdate(int *abandoned) {
    if (abandoned == nullptr) {
        KELO_ERR("Error parameter");
        return kBootDeviceFailure;
    }
    *abandoned = 0;
    int result = 0;
    bool unverified = false;  // a replaced loader failed its verification
    for (int tries = 0; tries < kTries;) {
        // A try cut short by a termination request is not retried: the run is leaving.
        if (kelo::TerminationRequested() != 0) return UPDT_ERR_INTERRUPTED;
        int replaced = updt::GrubUpdate(unverified);
        if (replaced == 0) return 0;
        if (replaced < 0) {
            KELO_LOG(LOG_INFO, "failed to update factory partition, retry %d", tries);
            result = replaced;
            ++tries;
            continue;
        }
        if (KELOBootFactoryMount() != 0) {
            KELO_ERR("Failed to mount factory partition");
            result = kBootDeviceFailure;
            ++tries;
            continue;
        }
        int verified = KELOFactoryVerifyPatch(replaced);
        (void)KELOBootFactoryUmount();
        if (verified == 0) return 0;
        KELO_ERR("failed to verify images, retry %d", tries);
        if (UPDTSettings().groupUpdate) {
            // A group update gives up on the first bad copy and leaves the rest to the
            // framework; the caller must not roll the boot partition back.
            *abandoned = 1;
            return kBootDeviceFailure;
        }
        result = kBootDeviceFailure;
        unverified = true;
        ++tries;
    }
    return result;
}
