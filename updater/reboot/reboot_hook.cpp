/*
 * When started under the name "reboot", schedules the next power-on and then runs poweroff, so the
 * unit switches off and the controller brings it back. Any other name returns 1.
 */
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "updater/reboot/reboot.h"

int UPDTRebootHook(const char *invocationName) {
    if (invocationName == nullptr) {
        KELO_ERR("Invalid parameter.");
        return -1;
    }
    const char *slash = std::strrchr(invocationName, '/');
    // Only the last path part counts, so "/sbin/reboot" and "reboot" both match.
    const char *base = slash != nullptr ? slash + 1 : invocationName;
    if (std::strcmp(base, "reboot") != 0) return 1;

    // Without a scheduled power-on the unit would stay off: then it is not powered off.
    if (UPDTSetNextPowerOn() != 0) return 0;
    kelo::Command poweroff;
    poweroff.argv = {kelo::SysPathGet(kelo::SysPath::SbinPoweroff)};
    poweroff.out = kelo::Redirect::Inherit();
    poweroff.err = kelo::Redirect::Inherit();
    kelo::ChildStatus st = kelo::RunCommand(poweroff);
    if (!st.Succeeded()) KELO_ERR("failed to execute cmd=[%s]", poweroff.Text().c_str());
    return 0;
}
