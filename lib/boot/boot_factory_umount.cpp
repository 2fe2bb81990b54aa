/*
 * Unmounts the factory boot device through KELOBootDeviceMount in mode 0, which also gives back
 * the boot lock.
 */
#include "internal/base/sys_paths.h"
#include "kelo/boot.h"

int KELOBootFactoryUmount() {
    return KELOBootDeviceMount(kelo::SysPathGet(kelo::SysPath::DevKeloboot1), 0);
}
