// The cluster compatibility check and the preparation of the cluster for an upgrade.
#include "updater/chores/ccc.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/safe_open.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/proc.h"
#include "updater/admission/version_keys.h"

namespace {

using kelo::SysPath;
using kelo::SysPathGet;

// The oldest running version that stays compatible with this release.
constexpr int kCompatibleBuild = 7333;
// When the builds are equal, the running small-fix number must reach this value to count as
// compatible.
constexpr int kCompatibleCrit = 0;
// From this build on the prepare tool comes with the virtualization package.
constexpr int kPackagePrepareToolBuild = 7145;

// The force marker and the override record lie in the shared /tmp, where any local user
// could put them to steer what root does to the cluster. Only a regular file owned by
// root and writable by nobody else counts; anything else is logged and ignored.
bool TrustedTmpFile(const char *path) {
    kelo::CheckedFd file = kelo::OpenExistingRegular(path, O_RDONLY);
    // A missing file is the usual case and is not logged.
    if (file.why == kelo::FileRefusal::Missing) return false;
    if (!file.ok()) {
        KELO_ERR("ignore %s: %s", path, kelo::FileRefusalText(file));
        return false;
    }
    if (!kelo::IsRootOwnedPrivate(file.st)) {
        KELO_ERR("ignore %s: not owned by root or writable by others", path);
        return false;
    }
    return true;
}

// Only existence is tested, so a marker of any type or owner counts.
bool IncompatibleUpgrading() {
    return ::access(SysPathGet(SysPath::CccIncompatibleUpgrading), F_OK) == 0;
}

}  // namespace

int CccIsEnabled() {
    // Any result of the lookup but 1, failures included, reads as disabled.
    return KLIBCFileCheckKeyValue(SysPathGet(SysPath::CccInfoConf), "runccc", "yes") == 1 ? 1 : 0;
}

int CccGetVersion(int *buildOut, int *smallFixOut) {
    if (buildOut == nullptr || smallFixOut == nullptr) {
        KELO_ERR("error parameter");
        return -1;
    }
    const char *path = SysPathGet(SysPath::DefaultsVersion);
    char build[64] = {};
    char smallFix[16] = {};
    // Without a build the versions cannot be compared, so this is the only read that fails the
    // call.
    if (KLIBCFileGetKeyValue(path, "buildnumber", build, sizeof build, 0) < 0) {
        KELO_ERR("Get buildnumber fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        return -1;
    }
    if (KLIBCFileGetKeyValue(path, "smallfixnumber", smallFix, sizeof smallFix, 0) < 0) {
        KELO_ERR("Get smallfixnumber fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        // A missing small-fix number is logged but not fatal: the call goes on with an empty text.
        smallFix[0] = '\0';
    }
    *buildOut = updt::Decimal32(build);
    *smallFixOut = updt::Decimal32(smallFix);
    return 0;
}

int CccGetCompatibleVersion(int *buildOut, int *critOut) {
    if (buildOut == nullptr || critOut == nullptr) {
        KELO_ERR("error parameter");
        return -1;
    }
    *buildOut = kCompatibleBuild;
    *critOut = kCompatibleCrit;
    const char *path = SysPathGet(SysPath::CccRecordOverride);
    if (!TrustedTmpFile(path)) return 0;
    char build[64] = {};
    char crit[16] = {};
    // Checked above: root-owned in a sticky directory, so nobody else can swap it now.
    if (KLIBCFileGetKeyValue(path, "vernum_compatible", build, sizeof build, 0) <= 0 ||
        KLIBCFileGetKeyValue(path, "critnum_compatible", crit, sizeof crit, 0) <= 0) {
        // Both keys must read, and the outputs are assigned only afterwards, so an override never
        // mixes its build with the built-in crit number.
        return 0;
    }
    *buildOut = updt::Decimal32(build);
    *critOut = updt::Decimal32(crit);
    KELO_ERR("use compatibility.record.overwrite.qc %d:%d", *buildOut, *critOut);
    return 0;
}

int CccCheckCompatible() {
    int build = 0, smallFix = 0, compatibleBuild = 0, compatibleCrit = 0;
    if (CccGetVersion(&build, &smallFix) != 0 ||
        CccGetCompatibleVersion(&compatibleBuild, &compatibleCrit) != 0) {
        return CCC_UNDECIDED;
    }
    // The build decides unless the builds are equal; then the small-fix number is weighed against
    // crit. Example against 7333:0: running 7332 is incompatible, 7334 is compatible, and 7333
    // with small fix 0 is compatible.
    if (build != compatibleBuild)
        return build < compatibleBuild ? CCC_INCOMPATIBLE : CCC_COMPATIBLE;
    return smallFix < compatibleCrit ? CCC_INCOMPATIBLE : CCC_COMPATIBLE;
}

int CccUpgradePrepare() {
    int build = 0, smallFix = 0;
    // With no readable build the tool cannot be chosen, yet an upgrade already under way still
    // reports CCC_PREPARE_ALREADY.
    if (CccGetVersion(&build, &smallFix) != 0) {
        KELO_ERR("CCC host upgrade preparing...");
        if (IncompatibleUpgrading()) {
            KELO_ERR("Cluster is already under incompatible upgrading...");
            return CCC_PREPARE_ALREADY;
        }
        KELO_ERR("Failed to get kelocccupdateprepare location");
        return CCC_PREPARE_UNDECIDED;
    }
    // Example: build 7144 picks the system tool, and 7145 or later picks the package tool.
    const char *prepareTool = SysPathGet(
        build < kPackagePrepareToolBuild ? SysPath::CccPrepareSystem : SysPath::CccPreparePackage);
    KELO_ERR("CCC host upgrade preparing...");
    if (IncompatibleUpgrading()) {
        KELO_ERR("Cluster is already under incompatible upgrading...");
        return CCC_PREPARE_ALREADY;
    }

    int verdict = CccCheckCompatible();
    // The force marker sends even an undecided verdict down the incompatible path.
    if (TrustedTmpFile(SysPathGet(SysPath::CccForceIncompatible)) || verdict == CCC_INCOMPATIBLE) {
        KELO_ERR("New version KOS is INCOMPATIBLE");
        if (KLIBCFileIsRegular(prepareTool) != 1) {
            KELO_ERR("Failed to exec %s, file not exist", prepareTool);
            return CCC_PREPARE_UNDECIDED;
        }
        int status = KLIBCExec(prepareTool, nullptr, nullptr, nullptr, nullptr);
        if (status < 0) {
            KELO_ERR("CCC upgrade prepare failed");
            return CCC_PREPARE_NOT_RUN;
        }
        KELO_ERR("CCC upgrade prepare result[%d]", status);
        // A nonzero tool status is returned as it is, so 1, 2 and 3 become CCC_PREPARE_ALREADY,
        // CCC_PREPARE_REFUSED and CCC_PREPARE_REFUSED_3, and the cluster tool step below is
        // skipped.
        if (status != 0) return status;
    } else if (verdict == CCC_COMPATIBLE) {
        KELO_ERR("New version KOS is compatible with current cluster");
        KELO_ERR("Start to shutdown guests before upgrading");
        const char *guestTool = SysPathGet(SysPath::CccGuestTool);
        // A missing guest tool or a failed shutdown is only logged; preparation goes on.
        if (KLIBCFileIsRegular(guestTool) != 1) {
            KELO_ERR("Failed to exec %s, file not exist",
                     "/var/packages/Virtualization/target/bin/kelocccguest");
        } else if (KLIBCExec(guestTool, "-S", nullptr, nullptr, nullptr) < 0) {
            // The guests' own state is the virtualization package's business.
            KELO_ERR("Failed to shutdown guests before upgrading");
        }
    } else {
        // Reached only when the check is undecided and no force marker is present; the cluster
        // tool is not run.
        KELO_ERR("Failed to check compatible version");
        return CCC_PREPARE_UNDECIDED;
    }

    const char *clusterTool = SysPathGet(SysPath::CccClusterTool);
    // Runs after a prepare tool that exited 0 or after the guest step; its result is ignored, and
    // a missing tool is skipped.
    if (KLIBCFileIsRegular(clusterTool) == 1) {
        (void)KLIBCExec(clusterTool, "--bootup-init-flag-remove", nullptr, nullptr, nullptr);
    }
    return CCC_PREPARE_OK;
}

int CccResultToExitCode(int result) {
    // Example: CCC_PREPARE_NOT_RUN, CCC_PREPARE_UNDECIDED and any other tool status, such as 5,
    // all map to 57.
    switch (result) {
        case CCC_PREPARE_OK:
        case CCC_PREPARE_ALREADY:
            return 0;
        case CCC_PREPARE_REFUSED:
            return 56;
        case CCC_PREPARE_REFUSED_3:
            return 58;
        default:
            return 57;
    }
}

int CccPreHook() {
    // When the check is off, the hard pre-hook succeeds without any cluster step.
    if (CccIsEnabled() == 0) return 0;
    return CccResultToExitCode(CccUpgradePrepare());
}
