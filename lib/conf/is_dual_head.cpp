#include <fcntl.h>

#include "internal/base/flag_cache.h"
#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/safe_open.h"
#include "kelo/conf.h"
#include "kelo/file.h"

namespace {

// A marker in /tmp counts only when root made it: anyone could create the name first.
bool TrustedMarker(const char *path) {
    kelo::CheckedFd r = kelo::OpenExistingRegular(path, O_RDONLY);
    if (r.ok() && kelo::IsRootOwnedPrivate(r.st)) return true;
    if (r.ok()) KELO_ERR("%s is not root's own, ignored", path);
    kelo::LogFileRefusal(path, r);
    return false;
}

}  // namespace

int KLIBCIsDualHead() {
    if (kelo::g_dualHeadCache >= 0) return kelo::g_dualHeadCache;
    // The markers let later processes skip the defaults file until the next boot.
    const char *yesMarker = kelo::SysPathGet(kelo::SysPath::DualHeadMarker);
    const char *noMarker = kelo::SysPathGet(kelo::SysPath::NotDualHeadMarker);
    int answer;
    if (TrustedMarker(yesMarker)) {
        answer = 1;
    } else if (TrustedMarker(noMarker)) {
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
