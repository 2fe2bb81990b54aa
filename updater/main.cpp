#include <sys/stat.h>

#include "updater/modes/driver.h"
#include "updater/reboot/reboot.h"

int main(int argc, char **argv) {
    // Started by the framework, a shell or the front end with whatever umask they had:
    // with 0 or 002 every file and directory made here or by the programs started here
    // would be writable by others (the front end's files, the boot mount point).
    ::umask(022);
    // Put in place of /sbin/reboot, the tool is started as "reboot" by whoever reboots the
    // unit: that must power-cycle it and never begin an upgrade.
    int hook = UPDTRebootHook(argc > 0 ? argv[0] : nullptr);
    if (hook != 1) return UPDTExitStatus(hook);
    return UPDTMain(argc, argv);
}
