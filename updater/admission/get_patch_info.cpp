/*
 * Reads a package's version record under packageDir into *patchInfo: identity, version fields,
 * build number and four extract sizes. Each value is read into a fixed buffer. ReadRequiredKeys
 * returns the index of the first key that failed, or a negative value when all were read. A
 * missing unique key gives code 9; any other problem gives 7. The fields are filled before the
 * last checks, so a refused record still leaves parsed values in *patchInfo.
 */
#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "kelo/file.h"
#include "updater/admission/version_keys.h"
#include "updater/common/version_info.h"

int UPDTGetPatchInfo(const char *packageDir, UPDT_PATCH_INFO *patchInfo, int *errOut) {
    if (packageDir == nullptr || patchInfo == nullptr || errOut == nullptr) {
        KELO_ERR("bad parameters");
        return -1;
    }
    char path[512];
    // A path that does not fit in 512 bytes is refused like an unreadable record, with code 7.
    if (!updt::JoinPath(path, packageDir, kelo::kPackageVersionName) ||
        !updt::IsReadableVersionFile(path)) {
        KELO_ERR("the file [%s]", path);
        *errOut = 7;
        return -1;
    }

    char unique[129] = {};
    // An empty value counts as missing, as well as an absent key.
    if (KLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) <= 0) {
        *errOut = 9;
        return -1;
    }
    char major[5] = {};
    char minor[5] = {};
    char phase[17] = {};
    char product[33] = {};
    char build[9] = {};
    char extract[128] = {};
    char package[128] = {};
    char indexdb[128] = {};
    char hdpack[128] = {};
    const updt::KeyRead versionKeys[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
    };
    // The index of the failed key picks its log message.
    if (int bad = updt::ReadRequiredKeys(path, versionKeys, 3); bad >= 0) {
        KELO_ERR("%s", versionKeys[bad].what);
        *errOut = 7;
        return -1;
    }
    // Only a read error clears the product version; an empty value is accepted.
    if (KLIBCFileGetKeyValue(path, "productversion", product, sizeof product, 0) < 0) {
        KELO_ERR("Fail to read new product version");
        product[0] = '\0';
    }
    // Every size key must be present, even for parts the package does not carry.
    const updt::KeyRead sizeKeys[] = {
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", extract, sizeof extract, "Fail to get patch size"},
        {"packageextractsize", package, sizeof package, "Fail to get package size"},
        {"indexdbextractsize", indexdb, sizeof indexdb, "Fail to get indexdb size"},
        {"kelohdpackimgextractsize", hdpack, sizeof hdpack, "Fail to get kelohdpack size"},
    };
    // The order matters: entries 1 to 4 line up with the sizes checked below.
    if (int bad = updt::ReadRequiredKeys(path, sizeKeys, 5); bad >= 0) {
        KELO_ERR("%s", sizeKeys[bad].what);
        *errOut = 7;
        return -1;
    }

    kelo::CopyCut(patchInfo->unique, unique);
    kelo::CopyCut(patchInfo->productVersion, product);
    patchInfo->majorVersion = updt::Decimal32(major);
    patchInfo->minorVersion = updt::Decimal32(minor);
    patchInfo->buildPhase = updt::Decimal32(phase);
    patchInfo->buildNumber = updt::Decimal32(build);
    // Derived from major and minor alone; the build number is checked against it later.
    patchInfo->versionNumber =
        updt::VersionNumber(patchInfo->majorVersion, patchInfo->minorVersion);
    patchInfo->extractSize = updt::Decimal64(extract);
    patchInfo->packageExtractSize = updt::Decimal64(package);
    patchInfo->indexdbExtractSize = updt::Decimal64(indexdb);
    patchInfo->hdpackExtractSize = updt::Decimal64(hdpack);
    // A negative size would pass every space rule: such a record is malformed.
    const int64_t sizes[] = {patchInfo->extractSize, patchInfo->packageExtractSize,
                             patchInfo->indexdbExtractSize, patchInfo->hdpackExtractSize};
    for (int i = 0; i < 4; ++i) {
        if (sizes[i] < 0) {
            // i + 1 skips the build number, so a negative packageextractsize (i = 1) logs "Fail to
            // get package size".
            KELO_ERR("%s", sizeKeys[i + 1].what);
            *errOut = 7;
            return -1;
        }
    }

    // On failure *patchInfo keeps the values parsed above.
    if (!updt::VersionIsValid(patchInfo->buildNumber, patchInfo->versionNumber)) {
        KELO_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major,
                 minor);
        *errOut = 7;
        return -1;
    }
    return 0;
}
