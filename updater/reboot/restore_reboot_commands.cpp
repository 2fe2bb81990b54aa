#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/proc.h"
#include "updater/reboot/reboot.h"
#include "updater/reboot/reboot_paths.h"

namespace {

int LinkToReboot(const char *reboot, const char *link) {
    return KLIBCExecl(kelo::SysPathGet(kelo::SysPath::BinLn), KLIBC_EXEC_KEEP_CWD_OPTIONS, "-s",
                      reboot, link, static_cast<char *>(nullptr));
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
    // A replacement that failed half way may have left no reboot at all: the saved
    // original still goes back.
    if (::unlink(reboot) != 0 && errno != ENOENT) {
        KELO_ERR("failed to remove replaced reboot.");
        return -1;
    }
    if (std::rename(saved.c_str(), reboot) != 0) {
        KELO_ERR("failed to restore reboot binary.");
        return -1;
    }
    if (::access(kelo::SysPathGet(kelo::SysPath::Initrd), F_OK) == 0) {
        if (::unlink(poweroff) != 0) {
            KELO_ERR("failed to remove replaced poweroff.");
            return -1;
        }
        if (::unlink(halt) != 0) {
            KELO_ERR("failed to remove replaced halt.");
            return -1;
        }
        if (int ret = LinkToReboot(reboot, poweroff); ret != 0) {
            KELO_ERR("failed to restore poweroff.");
            return ret;
        }
        if (int ret = LinkToReboot(reboot, halt); ret != 0) {
            KELO_ERR("failed to restore halt.");
            return ret;
        }
    }
    return 0;
}
