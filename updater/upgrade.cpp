// The full upgrade: the order of its stages, the progress records between them and the
// failure tail every failed run ends in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/log.h"
#include "internal/owners.h"
#include "internal/sys_paths.h"
#include "internal/text_copy.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/report.h"
#include "updater/interrupted.h"
#include "updater/modes.h"
#include "updater/settings.h"
#include "updater/version_info.h"
#include "updater/version_keys.h"
#include "updater/version_rules.h"

namespace {

// The only system build whose service reasons are reset after a failed upgrade.
constexpr const char *kReasonResetBuild = "7135";

struct Run {
    kelo::UniqueFd startDir;  // where the tool was started; the tail returns there
    int error = 0;
    char stage = 'A';
};

// Returns to the start directory and closes it; a failed return is error 2.
void ReturnToStartDir(Run &run) {
    if (!run.startDir.valid()) return;
    if (::fchdir(run.startDir.get()) != 0) run.error = 2;
    run.startDir.reset();
}

std::string FailureText(int error) {
    return "Failed to accomplish the update! (errno = " + std::to_string(error) + ")";
}

void ResetServiceReasonsIfNeeded() {
    char build[16] = {};
    if (KLIBCFileGetKeyValue(kelo::SysPathGet(kelo::SysPath::DefaultsVersion), "buildnumber", build,
                             sizeof build, 0) < 0) {
        KELO_ERR("Failed to get build number " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    }
    if (std::strcmp(build, kReasonResetBuild) != 0) {
        KELO_ERR("No need to reset reason for v.%s ", build);
        return;
    }
    (void)UPDTNotInThisBuild("resetting the service reasons");
}

// Every failed run ends here: the start directory, the reason reset, the update log and
// the progress record with minus the error number.
int FailureTail(Run &run) {
    UPDTFinishWayOut();
    ReturnToStartDir(run);
    ResetServiceReasonsIfNeeded();
    std::string text = FailureText(run.error);
    KELO_ERR("%s", text.c_str());
    UPDTWriteUpdateLog(text.c_str());
    UPDTSetProgress(run.stage, -run.error);
    return run.error;
}

// The package directory is where the tool was started from (its first word up to the
// last "/"), or upd@te in the hand-over directory for a bare program name.
void PackageDirFromProgram(const char *program, char (&dir)[256]) {
    UPDT_SETTINGS &s = UPDTSettings();
    kelo::CopyCut(dir, program != nullptr ? program : "");
    if (char *slash = std::strrchr(dir, '/')) {
        // "/updater" lives in "/": cutting there must not leave an empty path.
        slash[slash == dir ? 1 : 0] = '\0';
    } else {
        std::snprintf(dir, sizeof dir, "%s/upd@te", s.szHandoverDir);
    }
}

// Small update: the package must be built for this very model.
int CheckSmallUpdateUnique() {
    UPDT_SETTINGS &s = UPDTSettings();
    UPDT_SYS_INFO sys{};
    int err = 0;
    bool ok = UPDTGetSysInfo(kelo::SysPathGet(kelo::SysPath::RunningRoot), &sys, &err) >= 0;
    if (ok) {
        char path[4096];
        if (!updt::JoinPath(path, s.szPackageDir, kelo::kPackageVersionName) ||
            !updt::IsReadableVersionFile(path)) {
            KELO_ERR("the file [%s] is not exist", path);
            ok = false;
        } else {
            char unique[129] = {};
            if (KLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) < 1) {
                KELO_ERR("Fail to Read Patch Unique");
                ok = false;
            } else if (std::strncmp(sys.unique, unique, 128) != 0) {
                KELO_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
                ok = false;
            }
        }
    }
    if (!ok) {
        KELO_ERR("fail to analyze smallupdate Unique");
        return 12;
    }
    return 0;
}

}  // namespace

int UPDTUpgrade(int argc, char **argv) {
    UPDT_SETTINGS &s = UPDTSettings();
    UPDTCatchTermination();
    Run run;
    run.startDir.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run.startDir.valid()) {
        int err = errno;
        KELO_ERR("fail to open current directory. errno=%d, %s", err, std::strerror(err));
        run.error = 1;
        return FailureTail(run);
    }

    PackageDirFromProgram(argc > 0 ? argv[0] : nullptr, s.szPackageDir);
    if (::chdir(s.szPackageDir) != 0) {
        int err = errno;
        KELO_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        run.error = 3;
        return FailureTail(run);
    }
    if (::getcwd(s.szPackageDir, sizeof s.szPackageDir) == nullptr) {
        s.szPackageDir[0] = '\0';
    }

    UPDT_PATCH_INFO patch{};
    if (s.smallUpdate) {
        run.error = CheckSmallUpdateUnique();
    } else if (!s.groupUpdate) {
        int result = UPDTAnalyzeUpgrade(s.networkInstall ? 1 : 0, &patch);
        if (result != 0) {
            KELO_ERR("fail to analyze, error = %d, %s", result, std::strerror(errno));
            run.error = result;
        }
    }
    // A step cut short by a termination request failed for that reason, whatever it
    // returned.
    if (UPDTInterrupted()) run.error = UPDT_ERR_INTERRUPTED;
    if (run.error != 0) return FailureTail(run);

    // The package was admitted; the stages that change the appliance are not part of
    // this build, so the run stops before any of them, reporting failure.
    ReturnToStartDir(run);
    UPDTWriteUpdateLog(FailureText(-1).c_str());
    return UPDTNotInThisBuild(
        "the rest of the full upgrade (cluster check, boot device, hand-over)");
}
