/*
 * Regains root, then switches to user via SwitchToUser; a null user, checked only after that,
 * gives false.
 */
#include "internal/proc/credentials.h"
#include "kelo/proc.h"

bool ResetCredentials(bool effectiveOnly, const struct passwd *user) {
    if (!kelo::RegainRoot("ResetCredentials")) return false;
    if (user == nullptr) return false;
    return kelo::SwitchToUser(user, effectiveOnly);
}
