#include "updater/modes/driver.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "kelo/boot.h"
#include "kelo/conf.h"
#include "kelo/report.h"
#include "updater/common/interrupted.h"
#include "updater/modes/modes.h"
#include "updater/modes/package_jobs.h"
#include "updater/common/package_files.h"

namespace {

constexpr const char *kOptions = "hgxspv:r:d:a:f:b:k:l:";
constexpr int kProgressBadOption = -21;

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to KeloUpgrade.tar, default to mv hda1.tgz to KeloUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

void PrintUsage() {
    KLIBCPrintBuildBanner();
    for (const char *line : kUsage) std::printf("%s\n", line);
}

// -b and -f take their directory from the second command-line word, not from the
// option argument: the framework always calls them as "updater -b <dir>".
int EnterSecondWord(int argc, char **argv) {
    if (!updt::EnterPackageDir(argc > 2 && argv[2] != nullptr ? argv[2] : "")) {
        int err = errno;
        KELO_ERR("fail to chdir, errno = %d, %s", err, std::strerror(err));
        return 3;
    }
    return 0;
}

// The single-job modes that mount, raise the install flag, load modules or run children
// (-b, -f, -k, -d, -a) meet a termination request the way the full upgrade does: the
// running child is stopped (a firmware writer runs to its end), the job's own clean-up
// unmounts, lowers the flag and unloads, and the mode ends with error 4 whatever the job
// returned.
int RunCatching(int (*job)()) {
    UPDTCatchTermination();
    int err = job();
    return UPDTInterruptedOr(err);
}

int BiosJob() {
    bool done = updt::PackageFilesUsable(updt::PackageJob::Bios) && UPDTBiosUpdate() != -1;
    // A flash ended by a termination request is not reported as a failed one.
    if (done || UPDTInterruptedOr(0) != 0) return 0;
    KELO_ERR("fail to upgrade BIOS");
    return 21;
}

int FactoryJob() {
    if (!updt::PackageFilesUsable(updt::PackageJob::Factory)) return 21;
    int abandoned = 0;
    return UPDTFactoryUpdate(&abandoned);
}

int RunBiosMode(int argc, char **argv) {
    if (int err = EnterSecondWord(argc, argv); err != 0) return err;
    return RunCatching(BiosJob);
}

int RunFactoryMode(int argc, char **argv) {
    if (int err = EnterSecondWord(argc, argv); err != 0) return err;
    return RunCatching(FactoryJob);
}

int RejectOption() {
    UPDTSetProgress('A', kProgressBadOption);
    return -1;
}

// Reads the options in order. Returns 1 to go on to the mode choice, or 0 with
// *errorNumber set when an option ended the run.
int ReadOptions(int argc, char **argv, int *errorNumber) {
    UPDT_SETTINGS &s = UPDTSettings();
    opterr = 0;
    int opt;
    while ((opt = ::getopt(argc, argv, kOptions)) != -1) {
        switch (opt) {
            case 'h':
                PrintUsage();
                *errorNumber = 0;
                return 0;
            case 'g':
                s.groupUpdate = true;
                if (s.emmcBoot) kelo::CopyCut(s.szHandoverDir, "/tmp");
                break;
            case 'x':
                s.decompress = true;
                break;
            case 's':
                s.sCompletion = true;
                break;
            case 'p':
                s.reqPrecheck = true;
                kelo::CopyCut(s.szProgramPath, argv[0] != nullptr ? argv[0] : "");
                break;
            case 'v':
                kelo::CopyCut(s.szHandoverDir, optarg);
                break;
            case 'r':
                kelo::CopyCut(s.szHandoverDir, optarg);
                s.smallUpdate = true;
                break;
            case 'd':
                kelo::CopyCut(s.szHandoverDir, optarg);
                s.reqDiskCheck = true;
                break;
            case 'a':
                kelo::CopyCut(s.szRootMountPoint, optarg);
                s.reqRecoverCheck = true;
                break;
            case 'f':
                *errorNumber = RunFactoryMode(argc, argv);
                return 0;
            case 'b':
                *errorNumber = RunBiosMode(argc, argv);
                return 0;
            case 'k':
                if (std::strcmp(optarg, "pre") == 0) {
                    s.reqPreHooks = true;
                } else if (std::strcmp(optarg, "post") == 0) {
                    s.reqPostHooks = true;
                } else {
                    KELO_ERR("updater: invalid option for -k [pre/post]");
                    *errorNumber = RejectOption();
                    return 0;
                }
                break;
            case 'l':
                if (optarg[0] != '\0') kelo::CopyCut(s.szLanguage, optarg);
                break;
            default:
                KELO_ERR("updater: invalid option [%c]", opt);
                *errorNumber = RejectOption();
                return 0;
        }
    }
    return 1;
}

int ChooseMode(int argc, char **argv) {
    UPDT_SETTINGS &s = UPDTSettings();
    if (::access(kelo::SysPathGet(kelo::SysPath::Initrd), F_OK) != 0) s.networkInstall = true;

    if (s.networkInstall) {
        UPDTDisableNcq();
        if (s.reqDiskCheck) return RunCatching(UPDTDiskCheck);
        if (s.reqRecoverCheck) return RunCatching(UPDTRecoverCheck);
        return UPDTUpgrade(argc, argv);
    }
    if (s.reqDiskCheck) {
        KELO_ERR("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (s.reqRecoverCheck) return RunCatching(UPDTRecoverCheck);
    if (s.reqPrecheck) return UPDTPrecheck(s.szProgramPath, s.szLanguage);
    if (s.reqPreHooks) return RunCatching([] { return UPDTRunVersionHooks(1); });
    if (s.reqPostHooks) return RunCatching([] { return UPDTRunVersionHooks(0); });
    return UPDTUpgrade(argc, argv);
}

}  // namespace

UPDT_SETTINGS &UPDTSettings() {
    static UPDT_SETTINGS settings;
    return settings;
}

int UPDTMain(int argc, char **argv) {
    UPDT_SETTINGS &s = UPDTSettings();
    s = UPDT_SETTINGS{};
    s.keloBootLayout = KELOPlatformIsX86() != 0;
    s.emmcBoot = KLIBCConfIsYes("support_emmc_boot") != 0;

    KELO_ERR("Start of the updater...");
    UPDTWriteUpdateLog("Start of the update...");

    kelo::CopyCut(s.szHandoverDir, "/volume1");
    kelo::CopyCut(s.szLanguage, "enu");

    int errorNumber = 0;
    if (ReadOptions(argc, argv, &errorNumber) == 0) return UPDTExitStatus(errorNumber);
    return UPDTExitStatus(ChooseMode(argc, argv));
}
