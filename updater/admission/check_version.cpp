/*
 * Applies the version rules to an upgrade and, on success, logs the version line and returns 0.
 * Both major versions must exceed 1. Outside the installer environment the system must be new
 * enough for a direct upgrade and, if its build is old, free of enabled incompatible packages. The
 * package's build must not be older than the system's, nor equal in strict mode. Each failure
 * stores a code in *errOut and returns -1.
 */
#include <cstdio>

#include "internal/base/log.h"
#include "kelo/report.h"
#include "updater/admission/incompatible_packages.h"
#include "updater/admission/sz_list_owner.h"
#include "updater/admission/version_rules.h"

namespace {

// Uses the system's product version text when it has one, else its four numeric fields; snprintf
// cuts the line at 255 characters.
void WriteVersionLine(const UPDT_SYS_INFO *sys, const UPDT_PATCH_INFO *patch) {
    char line[256];
    if (sys->productVersion[0] != '\0') {
        std::snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d",
                      sys->productVersion, sys->buildNumber, patch->productVersion,
                      patch->buildNumber);
    } else {
        std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d",
                      sys->majorVersion, sys->minorVersion, sys->buildPhase, sys->buildNumber,
                      patch->productVersion, patch->buildNumber);
    }
    UPDTWriteUpdateLog(line);
}

}  // namespace

int UPDTCheckVersion(const UPDT_SYS_INFO *sysInfo, const UPDT_PATCH_INFO *patchInfo,
                     int networkInstall, int onDisk, int *errOut) {
    if (sysInfo == nullptr || patchInfo == nullptr || errOut == nullptr) {
        KELO_ERR("bad parameters");
        return -1;
    }
    // The list is allocated before any rule runs, so failing to allocate it refuses with 13 even
    // when it would not be used.
    updt::SzListOwner packages(512);
    if (!packages) {
        KELO_ERR("Failed to allocate list");
        *errOut = 13;
        return -1;
    }
    // A major version of 1 or less, on either side, refuses with 13.
    if (sysInfo->majorVersion <= 1 || patchInfo->majorVersion <= 1) {
        KELO_ERR("orgMajorVersion=%d, patch version: %d", sysInfo->majorVersion,
                 patchInfo->majorVersion);
        *errOut = 13;
        return -1;
    }

    // In the installer environment the running root is not the installed system, so
    // neither its age nor its add-on packages say anything.
    if (!networkInstall) {
        // Too old for a direct upgrade: code 20, and the user text names the release to install
        // first.
        if (sysInfo->buildNumber < updt::kFirstDirectBuild) {
            KELO_ERR("orgKOSVersion=%d", sysInfo->versionNumber);
            char msg[128];
            std::snprintf(msg, sizeof msg, "Please upgrade to KOS %s first.",
                          updt::RequiredVersion(sysInfo->versionNumber));
            UPDTWriteExtraMsg(msg);
            *errOut = 20;
            return -1;
        }
        if (sysInfo->buildNumber <= updt::kLastOldPackageBuild) {
            // Any enabled incompatible package refuses with 20, showing the heading and the names.
            UPDTListIncompatiblePackages(packages.address());
            if (packages.size() != 0) {
                char text[1024];
                UPDTComposeIncompatibleText(packages.get(), text, sizeof text);
                UPDTWriteExtraMsg(text);
                *errOut = 20;
                return -1;
            }
        }
    }

    // A package of the same build may be applied again only to repair an installed
    // system from the installer environment, or in the disk check.
    KELO_ERR("orgBuildNumber = %d, newBuildNumber=%d", sysInfo->buildNumber,
             patchInfo->buildNumber);
    // Strict when neither flag is set. With system build 42000, a package of 42000 is refused when
    // strict and admitted otherwise; 41999 is always refused, with code 10.
    bool strict = !networkInstall && !onDisk;
    if (strict ? patchInfo->buildNumber <= sysInfo->buildNumber
               : patchInfo->buildNumber < sysInfo->buildNumber) {
        *errOut = 10;
        return -1;
    }
    // The log line is written only when every rule passes.
    WriteVersionLine(sysInfo, patchInfo);
    return 0;
}
