// The driver's two operations for external commands.
#pragma once

#include "internal/proc/spawn.h"

// Runs one command and waits for it: 0 when it exited with status 0, otherwise -1
// (also when it could not start or was ended by a signal), logged with its text.
int UPDTExecute(const kelo::Command &cmd);

// Unmounts a mount point ("umount -R", or "umount -f" in the installer environment)
// and returns umount's exit status; callers ignore it.
int UPDTUmount(const char *mountPoint);
