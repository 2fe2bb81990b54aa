// The full upgrade: the order of its stages, the progress records between them and the
// failure tail every failed run ends in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "internal/proc/spawn.h"
#include "kelo/boot.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/report.h"
#include "updater/admission/version_keys.h"
#include "updater/admission/version_rules.h"
#include "updater/boot_device/boot_device_stage.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/boot_device/factory.h"
#include "updater/chores/ccc.h"
#include "updater/chores/chores.h"
#include "updater/handover/handover.h"
#include "updater/common/interrupted.h"
#include "updater/common/journal.h"
#include "updater/modes/modes.h"
#include "updater/modes/package_jobs.h"
#include "updater/common/package_files.h"
#include "updater/common/settings.h"
#include "updater/common/version_info.h"

namespace {

constexpr const char *kCompletedText = "Congratulations!! The update has been completed!!";
constexpr const char *kBackupDirName = "kelob@ckup";
constexpr const char *kManutilName = "updater_manutil";
constexpr const char *kNoFlashMarker = "noflashupdate";

// Returns to the start directory and closes it; a failed return is error 2.
void ReturnToStartDir(updt::UpgradeRun &run) {
    if (!run.startDir.valid()) return;
    if (::fchdir(run.startDir.get()) != 0) run.error = 2;
    run.startDir.reset();
}

std::string FailureText(int error) {
    return "Failed to accomplish the update! (errno = " + std::to_string(error) + ")";
}

// Every failed run ends here: the start directory, the reason reset, the update log and
// the progress record with minus the error number.
int FailureTail(updt::UpgradeRun &run) {
    UPDTFinishWayOut();
    ReturnToStartDir(run);
    UPDTResetServiceReason();
    std::string text = FailureText(run.error);
    KELO_ERR("%s", text.c_str());
    UPDTWriteUpdateLog(text.c_str());
    // A negative error (a stage missing from the build) must not read as progress either.
    UPDTSetProgress(run.stage, run.error > 0 ? -run.error : run.error);
    return run.error;
}

// Puts the old boot files back after the boot partition was rewritten and takes back
// the hand-over, then ends the run in the failure tail.
int Rollback(updt::UpgradeRun &run) {
    UPDTFinishWayOut();
    const UPDT_SETTINGS &s = UPDTSettings();
    bool flashed = !run.skipFlash && !s.groupUpdate;
    bool restored = true;
    if (flashed) {
        (void)updt::AdvanceJournal(updt::UpgradePhase::RollingBack);
        // The list vouches for the new system: it goes, for good, before any boot file
        // goes back, so that no moment leaves the old boot set beside a hand-over that
        // verifies.
        (void)updt::RetireHandoverList();
        if (UPDTBootMountRetrying() != 0) {
            KELO_ERR("fail to rollback flash (mount)");
            // Nothing more can be undone; say what the unit is left with. The backup stays,
            // and so does a hand-over, which belongs with the new boot files.
            KELO_ERR(
                "the boot partition cannot be mounted: it keeps the new boot files, "
                "the old ones are in %s/%s",
                s.szHandoverDir, kBackupDirName);
            return FailureTail(run);
        }
        if (UPDTBootRestoreKeloBoot() != 0) {
            KELO_ERR("fail to rollback flash (restore)");
            restored = false;
            if (updt::RestoreReadBackFailed()) run.error = updt::kRestoreNotReadBack;
        }
        if (KELOBootUmount() != 0) KELO_ERR("fail to rollback flash (unmount)");
        // The factory loader this run (or an interrupted one) replaced goes back too.
        if (updt::RestoreFactoryLoader() != 0) {
            KELO_ERR("fail to rollback factory partition (restore)");
            restored = false;
        }
    }
    // What this run handed over goes back in every case: left in place, the next boot
    // would apply the system of a run that reported failure. The leftovers of an earlier
    // hand-over go only where the boot partition was rolled back.
    UPDTTakeBackHandover(flashed);
    // After a failed restore the backup is the only whole copy of the old boot files left.
    if (restored) updt::DropBootBackup();
    ReturnToStartDir(run);
    return FailureTail(run);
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

// Cluster check: 0, or 56, 57, 58.
int CheckCluster() {
    if (CccIsEnabled() != 1) return 0;
    int result = CccUpgradePrepare();
    int error = CccResultToExitCode(result);
    if (error != 0) KELO_ERR("fail to analyze ccc, error = %d", error);
    return error;
}

// The package's manufacturing utility, when it brings one. Its outcome changes nothing.
void RunManufacturingUtility() {
    const UPDT_SETTINGS &s = UPDTSettings();
    char path[256];
    if (!updt::JoinPath(path, s.szPackageDir, kManutilName) || ::access(path, F_OK) != 0) return;
    KELO_ERR("%s exist, execute %s", kManutilName, kManutilName);
    kelo::Command cmd;
    cmd.argv = {path, s.szPackageDir, s.szHandoverDir};
    cmd.inCallerMounts = true;  // what it mounts is for the system, not for this run
    if (!kelo::RunCommand(cmd).Succeeded()) KELO_ERR("Fail to execute %s", path);
}

}  // namespace

int UPDTUpgrade(int argc, char **argv) {
    UPDT_SETTINGS &s = UPDTSettings();
    UPDTCatchTermination();
    updt::UpgradeRun &run = updt::CurrentRun();
    run.startDir.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    run.error = 0;
    run.stage = 'A';
    run.skipFlash = false;
    if (!run.startDir.valid()) {
        int err = errno;
        KELO_ERR("fail to open current directory. errno=%d, %s", err, std::strerror(err));
        run.error = 1;
        return FailureTail(run);
    }

    // A package directory that cannot be named exactly is never guessed at: a cut
    // program path names another directory, and an empty one would make every package
    // file an absolute path of the running system.
    char packageDir[sizeof s.szPackageDir];
    if (!updt::PackageDirOf(argc > 0 ? argv[0] : nullptr, packageDir) ||
        !updt::EnterPackageDir(packageDir)) {
        int err = errno;
        KELO_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        run.error = 3;
        return FailureTail(run);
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
    if (run.error == 0) run.error = CheckCluster();
    // Before anything is written or run: a package file that is a link, a FIFO or a
    // device fails the run as a boot file table that cannot be set up.
    if (run.error == 0 && !updt::PackageFilesUsable(updt::PackageJob::Upgrade)) run.error = 19;
    if (updt::StopRequested(run) || run.error != 0) return FailureTail(run);

    RunManufacturingUtility();
    if (updt::StopRequested(run)) return FailureTail(run);

    char marker[256];
    if (updt::JoinPath(marker, s.szPackageDir, kNoFlashMarker) && ::access(marker, F_OK) == 0) {
        KELO_ERR("==== Skip flash update ====");
        run.skipFlash = true;
    } else {
        BootStageEnd end = UPDTBootDeviceStage(run);
        // The stage itself leaves early on a request; one that came in during its last
        // step still finds a rewritten boot partition, which is put back.
        if (updt::StopRequested(run) &&
            (end == BootStageEnd::Finished || end == BootStageEnd::ReturnToStart))
            end = BootStageEnd::Rollback;
        switch (end) {
            case BootStageEnd::Finished:
                run.skipFlash = false;
                break;
            case BootStageEnd::FailureTail:
                return FailureTail(run);
            case BootStageEnd::Rollback:
                return Rollback(run);
            case BootStageEnd::ReturnToStart:
                ReturnToStartDir(run);
                if (run.error != 0) return FailureTail(run);
                UPDTSetProgress(run.stage, 0);
                return 0;
        }
    }

    run.stage = 'C';
    UPDTSetProgress('C', 0);
    if (!s.smallUpdate && !s.groupUpdate) {
        if (int err = UPDTSystemArchiveHandover(&patch); err != 0) {
            run.error = err;
            (void)updt::StopRequested(run);
            return Rollback(run);
        }
    }
    if (updt::StopRequested(run)) return Rollback(run);
    UPDTSetProgress('C', 100);
    KELO_ERR("==== Finish updater post-action ====");

    UPDTPgsqlDump();
    // The last moment a request can still undo the run; after the completion report the
    // upgrade stands.
    if (updt::StopRequested(run)) return Rollback(run);

    run.stage = s.sCompletion ? 'S' : 'R';
    UPDTSetProgress(run.stage, 0);
    KELO_ERR("%s", kCompletedText);
    UPDTWriteUpdateLog(kCompletedText);

    updt::DropBootBackup();
    if (::fchdir(run.startDir.get()) != 0) {
        run.startDir.reset();
        run.error = 2;
        return FailureTail(run);
    }
    run.startDir.reset();
    UPDTSetProgress(run.stage, 0);
    return 0;
}
