// Credential switching shared by the public credential operations and by children
// that run a program as its owner. Messages go to syslog's authorisation facility.
#pragma once

#include <pwd.h>

#include <cstddef>

#include "internal/base/owners.h"

namespace kelo {

// Makes the effective group and then user id 0 again; false (logged as
// "ERROR: You shall not pass by <operation>!") when either fails.
[[nodiscard]] bool RegainRoot(const char *operation);

// Supplementary groups, then group ids, then user ids of user: only the effective ids,
// or real, effective and saved alike.
[[nodiscard]] bool SwitchToUser(const struct passwd *user, bool effectiveOnly);

// Switches to the owner of the file at path (effective ids only when the file's group
// id is 1), without regaining root first.
[[nodiscard]] bool SwitchToExecutableOwner(const char *path, bool followLinks);

// A buffer of the size the system suggests for password-database lookups, with that
// size; empty (logged) when there is no memory.
[[nodiscard]] UniqueMalloc<char> PasswdBuffer(size_t &size);

// Re-entrant error text of errnum.
[[nodiscard]] const char *ErrorText(int errnum, char *buffer, size_t size);

}  // namespace kelo

#define KELO_AUTH_ERR(fmt, ...) \
    ::kelo::LogPrintf(LOG_AUTH | LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
