/*
 * Reads the system under root into *sysInfo. The unique identity and OS name come from the system
 * info file, and the version fields from the version file. Failing to build the path or read the
 * identity gives code 8; a version-file problem, including an invalid build and version pair,
 * gives 6. The fields are filled before that last check.
 */
#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "kelo/file.h"
#include "updater/admission/version_keys.h"
#include "updater/common/version_info.h"

int UPDTGetSysInfo(const char *root, UPDT_SYS_INFO *sysInfo, int *errOut) {
    if (root == nullptr || sysInfo == nullptr || errOut == nullptr) {
        KELO_ERR("bad parameters");
        return -1;
    }
    char path[128];
    // The version file's name is the shorter one: when this path fits, so does that.
    bool fits = updt::JoinPath(path, root, kelo::kSysInfoConfName);

    char unique[129] = {};
    // A path that did not fit is refused before any read, so a cut path is never opened.
    if (!fits || KLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) <= 0) {
        KELO_ERR("fail to read company in %s", path);
        *errOut = 8;
        return -1;
    }
    char osName[9] = {};
    // A missing or empty os_name falls back to "KOS".
    if (KLIBCFileGetKeyValue(path, "os_name", osName, sizeof osName, 0) <= 0) {
        kelo::CopyCut(osName, "KOS");
    }

    (void)updt::JoinPath(path, root, kelo::kSysVersionName);
    char major[5] = {};
    char minor[5] = {};
    char phase[17] = {};
    char product[33] = {};
    char build[9] = {};
    const updt::KeyRead versionKeys[] = {
        {"majorversion", major, sizeof major, "major version"},
        {"minorversion", minor, sizeof minor, "minor version"},
        {"buildphase", phase, sizeof phase, "buildphase"},
    };
    if (int bad = updt::ReadRequiredKeys(path, versionKeys, 3); bad >= 0) {
        KELO_ERR("fail to read %s in %s", versionKeys[bad].what, path);
        *errOut = 6;
        return -1;
    }
    // The display version is optional: an absent key leaves it empty.
    if (KLIBCFileGetKeyValue(path, "productversion", product, sizeof product, 0) < 0) {
        KELO_ERR("fail to read porduct version in %s", path);
        product[0] = '\0';
    }
    // The build number is required, and an empty value counts as missing.
    if (KLIBCFileGetKeyValue(path, "buildnumber", build, sizeof build, 0) <= 0) {
        KELO_ERR("fail to read buildnumber in %s", path);
        *errOut = 6;
        return -1;
    }

    sysInfo->majorVersion = updt::Decimal32(major);
    sysInfo->minorVersion = updt::Decimal32(minor);
    sysInfo->buildNumber = updt::Decimal32(build);
    sysInfo->buildPhase = updt::Decimal32(phase);
    sysInfo->versionNumber = updt::VersionNumber(sysInfo->majorVersion, sysInfo->minorVersion);
    kelo::CopyCut(sysInfo->unique, unique);
    kelo::CopyCut(sysInfo->osName, osName);
    kelo::CopyCut(sysInfo->productVersion, product);

    // The root is logged rather than the version file's path.
    if (!updt::VersionIsValid(sysInfo->buildNumber, sysInfo->versionNumber)) {
        KELO_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major,
                 minor);
        *errOut = 6;
        return -1;
    }
    return 0;
}
