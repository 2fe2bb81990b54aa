/*
 * Opens the mount table read-only and close-on-exec (the "re" mode); the closer ends it.
 */
#include "internal/dev/mount_table.h"

#include "internal/base/sys_paths.h"

namespace kelo {

UniqueMountTable OpenMountTable() {
    return UniqueMountTable(::setmntent(SysPathGet(SysPath::ProcMounts), "re"));
}

}  // namespace kelo
