// Boot partition access and the platform queries the boot code needs.
#pragma once

// 1 on this platform: the boot partitions sit on a disk (x86).
int KELOPlatformIsX86();
