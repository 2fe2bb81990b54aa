#include "internal/flag_cache.h"
#include "internal/log.h"
#include "internal/sys_paths.h"
#include "kelo/conf.h"
#include "kelo/file.h"

int KLIBCIsDualHead() {
    if (kelo::g_dualHeadCache >= 0) return kelo::g_dualHeadCache;
    // The markers let later processes skip the defaults file until the next boot.
    const char *yesMarker = kelo::SysPathGet(kelo::SysPath::DualHeadMarker);
    const char *noMarker = kelo::SysPathGet(kelo::SysPath::NotDualHeadMarker);
    int answer;
    if (KLIBCFileIsRegular(yesMarker)) {
        answer = 1;
    } else if (KLIBCFileIsRegular(noMarker)) {
        answer = 0;
    } else {
        answer = KLIBCFileCheckKeyValue(kelo::SysPathGet(kelo::SysPath::DefaultsConf),
                                        "support_dual_head", "yes");
        const char *marker = answer != 0 ? yesMarker : noMarker;
        if (KLIBCFileTouch(marker) != 0) KELO_ERR("Failed to touch '%s'", marker);
    }
    kelo::g_dualHeadCache = answer;
    return answer;
}
