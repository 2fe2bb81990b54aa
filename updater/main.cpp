#include "updater/modes/driver.h"
#include "updater/reboot/reboot.h"

int main(int argc, char **argv) {
    // Put in place of /sbin/reboot, the tool is started as "reboot" by whoever reboots the
    // unit: that must power-cycle it and never begin an upgrade.
    int hook = UPDTRebootHook(argc > 0 ? argv[0] : nullptr);
    if (hook != 1) return UPDTExitStatus(hook);
    return UPDTMain(argc, argv);
}
