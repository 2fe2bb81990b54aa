#include <string>

#include "internal/log.h"
#include "internal/sys_paths.h"
#include "kelo/boot.h"
#include "kelo/checksum.h"

int KELOFactoryVerifyPatch(int mask) {
    if (mask == 0) {
        KELO_LOG_OP(LOG_ERR, "invalid parameters.");
        return -1;
    }
    const std::string top = kelo::SysPathGet(kelo::SysPath::BootMountPoint);
    // The EFI loader's list first: it is what the firmware starts.
    if ((mask & 1) != 0 && KELOChecksumVerify((top + "/EFI/boot/").c_str()) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to verify checksum.");
        return -1;
    }
    if (mask >= 2 && KELOChecksumVerify(top.c_str()) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to verify checksum.");
        return -1;
    }
    return 0;
}
