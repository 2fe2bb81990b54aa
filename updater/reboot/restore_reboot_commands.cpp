#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "kelo/proc.h"
#include "updater/reboot/reboot.h"
#include "updater/reboot/reboot_paths.h"

namespace {

// The link to reboot is made beside its name and renamed over it: the name never goes
// missing in between.
int LinkToReboot(const char *reboot, const char *link) {
    const std::string staged = kelo::DurableScratchName(link);
    // A scratch name only: what stays there makes ln fail, which is reported.
    (void)::unlink(staged.c_str());
    int ret = KLIBCExecl(kelo::SysPathGet(kelo::SysPath::BinLn), KLIBC_EXEC_KEEP_CWD_OPTIONS, "-s",
                         reboot, staged.c_str(), static_cast<char *>(nullptr));
    if (ret != 0) return ret;
    if (std::rename(staged.c_str(), link) != 0) {
        // The failure is reported; a scratch link left behind runs nothing.
        (void)::unlink(staged.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTRestoreRebootCommands() {
    const UPDTRebootPaths paths;
    const char *reboot = paths.reboot;
    const char *poweroff = paths.poweroff;
    const char *halt = paths.halt;
    const std::string &saved = paths.saved;

    if (::access(saved.c_str(), F_OK) != 0) {
        KELO_ERR("backup file does not exist.");
        return -1;
    }
    // Renamed over whatever reboot holds (nothing, after a replacement that failed half
    // way): there is never a moment without a reboot.
    if (std::rename(saved.c_str(), reboot) != 0) {
        KELO_ERR("failed to restore reboot binary.");
        return -1;
    }
    // Still there when it was reboot's second name (a replacement killed before its
    // copy): a rename between two names of one file leaves both.
    (void)::unlink(saved.c_str());
    if (::access(kelo::SysPathGet(kelo::SysPath::Initrd), F_OK) == 0) {
        if (int ret = LinkToReboot(reboot, poweroff); ret != 0) {
            KELO_ERR("failed to restore poweroff.");
            return ret;
        }
        if (int ret = LinkToReboot(reboot, halt); ret != 0) {
            KELO_ERR("failed to restore halt.");
            return ret;
        }
    }
    if (int err = kelo::SyncDir(reboot); err != 0) {
        errno = err;
        KELO_ERR("failed to flush %s [%m]", reboot);
        return -1;
    }
    return 0;
}
