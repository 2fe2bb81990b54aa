/*
 * Regains root, looks userName up with getpwnam_r in a buffer from PasswdBuffer, and switches to
 * that entry. A failed lookup is logged and gives false.
 */
#include <cerrno>

#include "internal/base/log.h"
#include "internal/proc/credentials.h"
#include "kelo/proc.h"

bool ResetCredentialsByName(const char *userName, bool effectiveOnly) {
    if (!kelo::RegainRoot("ResetCredentialsByName")) return false;
    if (userName == nullptr) return false;
    size_t size = 0;
    kelo::UniqueMalloc<char> buffer = kelo::PasswdBuffer(size);
    if (!buffer) return false;
    struct passwd entry;
    struct passwd *found = nullptr;
    int rc = ::getpwnam_r(userName, &entry, buffer.get(), size, &found);
    // A zero rc with no entry means the name is unknown; a nonzero rc is a lookup error.
    if (found == nullptr) {
        char err[256];
        KELO_AUTH_ERR("ERROR: getpwnam(%s) [%s]", userName,
                      rc == 0 ? "Name not found" : kelo::ErrorText(rc, err, sizeof err));
        return false;
    }
    return kelo::SwitchToUser(found, effectiveOnly);
}
