/*
 * Regains root, then hands path and followLinks to SwitchToExecutableOwner; false if regaining
 * root fails.
 */
#include "internal/proc/credentials.h"
#include "kelo/proc.h"

bool ResetCredentialsByExecutable(const char *path, bool followLinks) {
    if (!kelo::RegainRoot("ResetCredentialsByExecutable")) return false;
    return kelo::SwitchToExecutableOwner(path, followLinks);
}
