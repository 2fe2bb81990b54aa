// Runs the boot device stage by itself inside the simulated appliance, set up as the
// updater's start-up sets it, and acts on how it ended as the upgrade sequence does:
// a rollback restores the boot files unless the run is a group update. Prints
// "end=<how> error=<n> stage=<letter>" and exits with the error number.
//
//   kelo-stage-driver [-g] [-r] [--emmc] PACKAGE_DIR
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/base/text_copy.h"
#include "kelo/boot.h"
#include "kelo/conf.h"
#include "updater/boot_device/boot_device_stage.h"
#include "updater/common/settings.h"

namespace {

const char *EndName(BootStageEnd end) {
    switch (end) {
        case BootStageEnd::Finished:
            return "finished";
        case BootStageEnd::FailureTail:
            return "tail";
        case BootStageEnd::Rollback:
            return "rollback";
        case BootStageEnd::ReturnToStart:
            return "return";
    }
    return "?";
}

}  // namespace

int main(int argc, char **argv) {
    UPDT_SETTINGS &s = UPDTSettings();
    s = UPDT_SETTINGS{};
    s.keloBootLayout = KELOPlatformIsX86() != 0;
    s.emmcBoot = KLIBCConfIsYes("support_emmc_boot") != 0;
    kelo::CopyCut(s.szHandoverDir, "/volume1");
    const char *packageDir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-g") == 0) {
            s.groupUpdate = true;
        } else if (std::strcmp(argv[i], "-r") == 0) {
            s.smallUpdate = true;
        } else if (std::strcmp(argv[i], "--emmc") == 0) {
            // A model whose boot files sit on the eMMC, not on keloboot partitions.
            s.keloBootLayout = false;
            s.emmcBoot = true;
        } else {
            packageDir = argv[i];
        }
    }
    if (packageDir == nullptr) {
        std::fprintf(stderr, "usage: kelo-stage-driver [-g] [-r] [--emmc] PACKAGE_DIR\n");
        return 64;
    }
    kelo::CopyCut(s.szPackageDir, packageDir);

    updt::UpgradeRun run;
    run.startDir.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    BootStageEnd end = UPDTBootDeviceStage(run);
    if (end == BootStageEnd::Rollback && !s.groupUpdate && KELOBootMount() == 0) {
        (void)UPDTBootRestoreKeloBoot();
        (void)KELOBootUmount();
    }
    std::printf("end=%s error=%d stage=%c\n", EndName(end), run.error, run.stage);
    return run.error & 0xFF;
}
