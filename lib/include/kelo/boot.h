// Boot partition access and the platform queries the boot code needs.
#pragma once

// 1 on this platform: the boot partitions sit on a disk (x86).
int KELOPlatformIsX86();

// Writes the device of the system (root) partition into szDevPath, cut to its length:
// 0, or -1 for a missing buffer or a length of 0.
int KELODiskSysDevicePathGet(char *szDevPath, int length);

// Reads the hardware model from the kernel into szHwVersion (size bytes, the line end
// kept, cut at the first "-j"): 0, or -1 when it cannot be read.
int KELOHwVersionGet(char *szHwVersion, int size);
