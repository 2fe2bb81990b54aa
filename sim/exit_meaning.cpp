/*
 * Turns the updater's exit status into a short description for reports; a status with no case of
 * its own is described as a refusal and carries its number.
 */
#include "sim/exit_meaning.h"

namespace sim {

std::string ExitMeaning(int exitStatus) {
    switch (exitStatus) {
        case 0:
            return "success";
        // A process that exits with -1 reports 255, because only the low eight bits of the status
        // reach the parent.
        case 255:
            return "failure (-1): command-line error, recover-patch check failed, disk check "
                   "outside the installer, or a run mode missing from this build";
        case 1:
            return "the current directory cannot be opened";
        case 2:
            return "returning to the start directory failed";
        case 3:
            return "the package directory cannot be entered";
        case 5:
            return "disk check: the installed system cannot be mounted at /tmpRoot";
        case 12:
            return "small update: the package's unique does not match the system's";
        case 15:
            return "backup of the boot files failed";
        case 16:
            return "installing the boot files failed";
        case 19:
            return "boot-loader script or boot file table failed";
        case 21:
            return "boot device failure (mount, verification, factory partition, BIOS)";
        case 26:
            return "hand-over of the system archive failed";
        case 56:
            return "cluster check: incompatible (2)";
        case 57:
            return "cluster check: failed";
        case 58:
            return "cluster check: incompatible (3)";
        case 61:
            return "migration backup failed on a dual-head model";
        // Any status not listed, including negative values or values above 255 passed in directly,
        // lands here: 7 gives "refused by the eligibility checks or a hook (error 7)".
        default:
            return "refused by the eligibility checks or a hook (error " +
                   std::to_string(exitStatus) + ")";
    }
}

}  // namespace sim
