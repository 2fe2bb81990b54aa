#include <strings.h>

#include "internal/base/sys_paths.h"
#include "kelo/conf.h"
#include "kelo/file.h"

int KLIBCConfIsYes(const char *key) {
    if (key == nullptr) return 0;
    // Five bytes: values of up to four characters fit, so "yess" reads as not yes
    // and anything longer fails the lookup.
    char value[5] = {};
    if (KLIBCFileGetKeyValue(kelo::SysPathGet(kelo::SysPath::DefaultsConf), key, value,
                             sizeof value, 0) < 0) {
        return 0;
    }
    return ::strcasecmp(value, "yes") == 0 ? 1 : 0;
}
