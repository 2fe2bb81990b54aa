// Boot partition access and the platform queries the boot code needs.
//
// Every program of the appliance that mounts a boot partition first takes the boot
// lock: a System V semaphore with a fixed key, taken and given back with the undo flag
// so that the kernel releases the hold of a process that dies. While it holds the lock
// a program also counts itself in the kernel's install flag.
//
// Calling order: one of the mount operations, work under /tmp/bootmnt, the matching
// unmount operation. Each successful mount is undone by exactly one unmount; a failed
// mount has already released the lock and is followed by none.
#pragma once

// The key every program of the appliance uses for the boot semaphore; never change it.
#define KELO_BOOT_SEM_KEY 0x09335808
// Where the boot and the factory partition are mounted, one at a time.
#define KELO_BOOT_MOUNT_POINT "/tmp/bootmnt"

// 1 on this platform: the boot partitions sit on a disk (x86).
int KELOPlatformIsX86();

// Writes the device of the system (root) partition into szDevPath, cut to its length:
// 0, or -1 for a missing buffer or a length of 0.
int KELODiskSysDevicePathGet(char *szDevPath, int length);

// Gets the boot semaphore, creating it with the value 1 on first use; its id goes to
// *pSemId. 1, or 0 on failure.
int KELOBootSemGet(int *pSemId);

// Gives back a hold of the boot semaphore that this process took: 1, or 0. A process
// never gives back more than it took, so the semaphore never rises above one.
int KELOBootSemSignal();

// Waits for the boot semaphore, then counts this process in the install flag: 1, or 0
// (logged; nothing is held then). Taking it again while this process holds it does not
// wait: the hold is counted and needs one more unlock.
int KELOBootLock();

// Takes this process out of the install flag and gives the semaphore back: 1, or 0
// when the install flag could not be written. Releases only what KELOBootLock took.
int KELOBootUnlock();

// Mode 1: locks and mounts szDevice (null: /dev/keloboot2) at /tmp/bootmnt, as ext2 or
// else vfat; 0 with the lock held, or -1 with it released. Any other mode: unmounts
// /tmp/bootmnt (asked again a few times when the file system refuses) and unlocks; 0, or
// -1 when it stayed mounted (the lock is released all the same).
int KELOBootDeviceMount(const char *szDevice, int mode);

// KELOBootDeviceMount with /dev/keloboot1 (factory) or /dev/keloboot2 (boot partition).
int KELOBootFactoryMount();
int KELOBootFactoryUmount();
int KELOBootMount();
int KELOBootUmount();

// Verifies the checksum list of szDir (KELOChecksumVerify): 0, or -1 (logged).
int KELOBootVerifyPatch(const char *szDir);

// With the factory partition mounted: bit 0 verifies the list of EFI/boot/, a mask of 2
// or more the list of the partition's top, in that order. 0, or -1 (logged).
int KELOFactoryVerifyPatch(int mask);

// Reads the hardware model from the kernel into szHwVersion (size bytes, the line end
// kept, cut at the first "-j"): 0, or -1 when it cannot be read.
int KELOHwVersionGet(char *szHwVersion, int size);
