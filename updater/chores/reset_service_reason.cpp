/*
 * On build 7135 only, removes one "kos-upgrade" entry from the custom setting list of each package
 * service. The build is read from the defaults version file and compared as text. The services are
 * enumerated once, and a single tag list is reused for all of them and cleared before each read. A
 * failure on one service is logged, and the loop goes on to the next.
 */
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/text/sz_list_owner.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/service.h"
#include "updater/chores/chores.h"

namespace {

// The only system build whose failed upgrades leave the reason behind.
constexpr const char *kResetBuild = "7135";
constexpr const char *kUpgradeReason = "kos-upgrade";

void ResetOne(const char *service, PKLIBSZLIST *tags) {
    // Clearing first keeps the previous service's entries out of this service's list.
    KLIBCSzListRemoveAll(*tags);
    if (KELOServiceCfgConfigInfoGet(service, KELO_SERVICE_SETTING_CUSTOM, tags) != 0) {
        KELO_ERR("Failed to get info of %s " KLIBC_ERR_FMT, service, KLIBC_ERR_ARGS);
        return;
    }
    int at = KLIBCSzListFind(*tags, kUpgradeReason);
    // A service whose list lacks the reason is never written back; only the first match is
    // removed.
    if (at < 0) return;
    if (KLIBCSzListRemove(*tags, at) == nullptr ||
        KELOServiceCfgConfigInfoSet(service, KELO_SERVICE_SETTING_CUSTOM, *tags) != 0) {
        KELO_ERR("Failed to reset %s " KLIBC_ERR_FMT, service, KLIBC_ERR_ARGS);
    }
}

}  // namespace

void UPDTResetServiceReason() {
    char build[16] = {};
    if (KLIBCFileGetKeyValue(kelo::SysPathGet(kelo::SysPath::DefaultsVersion), "buildnumber", build,
                             sizeof build, 0) < 0) {
        KELO_ERR("Failed to get build number " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        return;
    }
    // A text comparison: "07135" is another build.
    if (std::strcmp(build, kResetBuild) != 0) {
        KELO_ERR("No need to reset reason for v.%s ", build);
        return;
    }
    KELO_ERR("Start reset reason for v.%s ", build);

    kelo::SzListOwner services(1024);
    kelo::SzListOwner tags(1024);
    if (!services || !tags) {
        KELO_ERR("Failed to alloc list " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        return;
    }
    if (KELOServiceEnum(services.address()) != 0) {
        KELO_ERR("Failed to enum service " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        return;
    }
    for (int i = 0; i < services.size(); ++i) {
        const char *service = KLIBCSzListGet(services.get(), i);
        if (service == nullptr || service[0] == '\0' || KELOServiceIsPackage(service) != 1)
            continue;
        ResetOne(service, tags.address());
    }
}
