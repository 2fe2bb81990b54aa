/*
 * Returns 1 only when the service's merged config holds is_package as the string "yes"; a null
 * name, a missing key, any other value or a read failure gives 0.
 */
#include <cstring>

#include "internal/base/log.h"
#include "kelo/err.h"
#include "kelo/service.h"

int KELOServiceIsPackage(const char *szService) {
    if (szService == nullptr) {
        KELO_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[32] = {};
    return KELOServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                   std::strcmp(value, "yes") == 0
               ? 1
               : 0;
}
