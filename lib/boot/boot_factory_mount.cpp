/*
 * Mounts the factory boot device through KELOBootDeviceMount in mode 1.
 */
#include "internal/base/sys_paths.h"
#include "kelo/boot.h"

int KELOBootFactoryMount() {
    return KELOBootDeviceMount(kelo::SysPathGet(kelo::SysPath::DevKeloboot1), 1);
}
