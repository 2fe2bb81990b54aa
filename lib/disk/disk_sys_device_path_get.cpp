#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "kelo/boot.h"
#include "kelo/conf.h"

int KELODiskSysDevicePathGet(char *szDevPath, int length) {
    if (szDevPath == nullptr || length <= 0) {
        KELO_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // RAID models keep the system on the md array built over every disk.
    kelo::SysPath device = KLIBCIsSupportRAID() ? kelo::SysPath::DevMd0 : kelo::SysPath::DevSda1;
    kelo::CopyCut(szDevPath, static_cast<size_t>(length), kelo::SysPathGet(device));
    return 0;
}
