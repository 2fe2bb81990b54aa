// Run modes whose stages are not part of this build yet. Each says so plainly and
// fails; none of them may look like a success to the upgrade framework.
#include <cstdio>

#include "internal/log.h"
#include "updater/boot_stage.h"
#include "updater/modes.h"

int UPDTNotInThisBuild(const char *what) {
    KELO_ERR("%s is not available in this build", what);
    std::fprintf(stderr, "updater: %s is not available in this build\n", what);
    return -1;
}

namespace {
int Unavailable(const char *what) {
    return UPDTNotInThisBuild(what);
}
}  // namespace

int UPDTRunVersionHooks(int) {
    return Unavailable("running the version hooks");
}
int UPDTBiosUpdate() {
    return Unavailable("the BIOS update");
}
int UPDTFactoryUpdate(int *) {
    return Unavailable("the factory partition update");
}
void UPDTDisableNcq() {}

// Nothing has been written to the boot device: the run ends in the failure tail.
BootStageEnd UPDTBootDeviceStage(updt::UpgradeRun &run) {
    run.error = Unavailable("the boot device stage");
    return BootStageEnd::FailureTail;
}
