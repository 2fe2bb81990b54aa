/*
 * Holds the process's single UpgradeRun, made on first use.
 */
#include "updater/common/upgrade_run.h"

namespace updt {

UpgradeRun &CurrentRun() {
    static UpgradeRun run;
    return run;
}

}  // namespace updt
