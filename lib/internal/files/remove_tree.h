// Removing a directory tree that others may have put links or mounts in: nothing is
// followed, and no other file system is entered.
#pragma once

#include <sys/types.h>

namespace kelo {

// Removes name under parentFd and everything beneath it, never following a link and
// never entering another file system than dev (a mount point stays, and so does the
// directory above it). True when the name is gone.
[[nodiscard]] bool RemoveTreeAt(int parentFd, const char *name, dev_t dev);

}  // namespace kelo
