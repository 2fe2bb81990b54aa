// The power commands the tool can stand in for, and the name the original reboot
// command is kept under meanwhile.
#pragma once

#include <string>

#include "internal/base/sys_paths.h"

struct UPDTRebootPaths {
    const char *reboot = kelo::SysPathGet(kelo::SysPath::SbinReboot);
    const char *poweroff = kelo::SysPathGet(kelo::SysPath::SbinPoweroff);
    const char *halt = kelo::SysPathGet(kelo::SysPath::SbinHalt);
    std::string saved = std::string(reboot) + ".bak";
};
