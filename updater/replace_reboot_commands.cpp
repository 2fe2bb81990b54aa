#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/proc.h"
#include "updater/reboot.h"
#include "updater/reboot_paths.h"

namespace {

int CopyKeepingAll(const char *from, const char *to) {
    return KLIBCExecl(kelo::SysPathGet(kelo::SysPath::BinCp), KLIBC_EXEC_KEEP_CWD_OPTIONS, "-af",
                      from, to, static_cast<char *>(nullptr));
}

}  // namespace

int UPDTReplaceRebootCommands() {
    const UPDTRebootPaths paths;
    const char *reboot = paths.reboot;
    const char *poweroff = paths.poweroff;
    const char *halt = paths.halt;
    const std::string &saved = paths.saved;

    // A second replacement before the restore would rename the tool over the saved
    // original, and the original would be gone for good.
    if (::access(saved.c_str(), F_OK) == 0) {
        KELO_ERR("%s exists: the reboot commands are replaced already", saved.c_str());
        return -1;
    }
    if (std::rename(reboot, saved.c_str()) != 0) {
        KELO_ERR("failed to backup reboot binary.");
        return -1;
    }
    // In the installer's ramdisk halt and poweroff are links to reboot: they must keep
    // running the original, not the tool.
    if (::access(kelo::SysPathGet(kelo::SysPath::Initrd), F_OK) == 0) {
        if (::unlink(poweroff) != 0) {
            KELO_ERR("failed to remove original poweroff.");
            return -1;
        }
        if (::unlink(halt) != 0) {
            KELO_ERR("failed to remove original halt.");
            return -1;
        }
        if (int ret = CopyKeepingAll(saved.c_str(), poweroff); ret != 0) {
            KELO_ERR("failed to create new poweroff.");
            return ret;
        }
        if (int ret = CopyKeepingAll(saved.c_str(), halt); ret != 0) {
            KELO_ERR("failed to create new halt.");
            return ret;
        }
    }
    if (int ret = CopyKeepingAll("updater", reboot); ret != 0) {
        KELO_ERR("failed to create new reboot.");
        // Without a new reboot the original goes back under its name: a system whose
        // reboot command is missing cannot be restarted by its own tools.
        (void)::unlink(reboot);
        if (std::rename(saved.c_str(), reboot) != 0) KELO_ERR("failed to restore reboot binary.");
        return ret;
    }
    return 0;
}
