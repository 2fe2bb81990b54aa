/*
 * Verifies the checksum list in szDir; returns 0 on success, else -1.
 */
#include "internal/base/log.h"
#include "kelo/boot.h"
#include "kelo/checksum.h"

int KELOBootVerifyPatch(const char *szDir) {
    if (KELOChecksumVerify(szDir) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}
