/*
 * Turns the updater's exit status into words for a report. ExitMeaning maps each status to a fixed
 * phrase, and the stage letter changes only the meaning of 16. RunMeaning first checks for a
 * killing signal. Otherwise it takes the stage letter from the run's last progress record and
 * passes the status and letter to ExitMeaning. Statuses not listed get a generic phrase that
 * carries their number.
 */
#include "sim/appliance/exit_meaning.h"

#include <cstring>

#include "sim/appliance/appliance.h"

namespace sim {

std::string ExitMeaning(int exitStatus, char stage) {
    // Only 'P' counts as the boot device stage; '\0' and every other letter read 16 as a space
    // shortage.
    const bool bootStage = stage == 'P';
    switch (exitStatus) {
        case 0:
            return "success";
        // An exit status holds eight bits, so a program exiting with -1 reports 255.
        case 255:
            return "failure (-1): command-line error, recover-patch check failed, disk check "
                   "outside the installer, or a stage missing from this build";
        case 1:
            return "the current directory cannot be opened";
        case 2:
            return "returning to the start directory failed";
        case 3:
            return "the package directory cannot be entered";
        case 5:
            return "the installed system cannot be mounted at /tmpRoot";
        case 6:
            return "the installed system's version record is missing or invalid";
        case 7:
            return "the package's VERSION file is missing or invalid";
        case 8:
            return "the installed system's model identity cannot be read";
        case 9:
            return "the package's model identity cannot be read";
        case 10:
            return "the package's build is not newer than the system's";
        case 12:
            return "the package is built for another model";
        case 13:
            return "a major version of 1 or less";
        case 15:
            return "backup of the boot files failed";
        case 16:
            return bootStage ? "installing the boot files failed"
                             : "not enough space on the system partition or a data volume";
        case 19:
            return "boot-loader script or boot file table failed";
        case 20:
            return "the system is too old for this package, or incompatible packages are enabled";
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
        case 62:
            return "precheck: the user must be told";
        // What the appliance's runner (and a shell) exits with when the program cannot be
        // started; no error number of the updater is either.
        case 126:
            return "the program to run cannot be started (standard error says why)";
        case 127:
            return "the program to run is missing";
        // Every status not listed above, such as 4 or 11, lands here with its number in the text.
        default:
            return "refused by the eligibility checks or a hook (error " +
                   std::to_string(exitStatus) + ")";
    }
}

std::string RunMeaning(const RunResult &r) {
    // A signal decides alone; the exit status is not read then.
    if (r.termSignal != 0)
        return "killed by signal " + std::to_string(r.termSignal) + " (" + strsignal(r.termSignal) +
               ")";
    // The front end takes the letter before the first colon of the record.
    char stage = !r.progress.empty() && r.progress.back().size() > 1 && r.progress.back()[1] == ':'
                     ? r.progress.back()[0]
                     : '\0';
    // A last record "P:..." gives 'P'; a record without a colon in its second place, or no record
    // at all, gives '\0'.
    return ExitMeaning(r.exitStatus, stage);
}

}  // namespace sim
