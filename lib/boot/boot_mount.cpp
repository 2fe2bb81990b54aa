/*
 * Mounts the regular boot device through KELOBootDeviceMount in mode 1.
 */
#include "internal/base/sys_paths.h"
#include "kelo/boot.h"

int KELOBootMount() {
    return KELOBootDeviceMount(kelo::SysPathGet(kelo::SysPath::DevKeloboot2), 1);
}
