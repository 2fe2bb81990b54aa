/*
 * Tells whether a key of a key-value file holds an expected value, compared without regard to
 * case; bad arguments, a failed read and a lookup result of 0 all answer 0.
 */
#include <strings.h>

#include "internal/base/log.h"
#include "kelo/err.h"
#include "kelo/file.h"

int KLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected) {
    if (path == nullptr || key == nullptr || expected == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[512] = {};
    int ret = KLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (ret < 0) {
        KELO_DEBUG("KLIBCFileGetKeyValue(%s) failed " KLIBC_ERR_FMT, key, KLIBC_ERR_ARGS);
        return 0;
    }
    // A lookup that succeeded but returned 0 is treated as no match without reaching the
    // comparison.
    if (ret == 0) return 0;
    return ::strcasecmp(value, expected) == 0 ? 1 : 0;
}
