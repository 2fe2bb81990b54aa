/*
 * Fills szBuf with "<dir>/<service>.cfg", where dir is the base, override or runtime directory
 * that kind selects. Returns 0 on success, or -1 with an error set otherwise.
 */
#include <cstdio>

#include "internal/base/sys_paths.h"
#include "kelo/err.h"
#include "kelo/service.h"

int KELOServiceCfgConfigPathGet(int kind, const char *szService, char *szBuf, int cbBuf) {
    kelo::SysPath dir;
    switch (kind) {
        case KELO_SERVICE_CFG_BASE:
            dir = kelo::SysPath::ServiceBaseDir;
            break;
        case KELO_SERVICE_CFG_OVERRIDE:
            dir = kelo::SysPath::ServiceOverrideDir;
            break;
        case KELO_SERVICE_CFG_RUNTIME:
            dir = kelo::SysPath::ServiceRuntimeDir;
            break;
        default:
            KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
            return -1;
    }
    if (szService == nullptr || szBuf == nullptr || cbBuf <= 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A cut path would name another file, which a later write would then replace.
    int n = std::snprintf(szBuf, static_cast<size_t>(cbBuf), "%s/%s.cfg", kelo::SysPathGet(dir),
                          szService);
    // n is the full length wanted, not counting the terminator: a 20-character path needs a cbBuf
    // of at least 21, so n == cbBuf fails and szBuf is left empty.
    if (n < 0 || n >= cbBuf) {
        szBuf[0] = '\0';
        KLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
