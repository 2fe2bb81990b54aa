// kelo-sim's power-cut rehearsal: the same run on two appliances built from one
// description, one uncut (what "new" means, and the changes it makes to media, numbered
// as "write:N" counts them) and one that loses power at the chosen moment; then, per
// partition and volume, what the starting unit finds after its boot (which checks its
// ext2 partitions only as the description's boot_check says), and the same run once more.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/appliance/appliance.h"
#include "sim/rehearsal/cut_report.h"
#include "sim/rehearsal/description.h"

namespace sim {

// One partition or data volume as the starting unit finds it.
struct MediumVerdict {
    MediumAfterCut repair;   // the medium, and what e2fsck said and did
    bool partition = false;  // false: a data volume, memory here, kept as written
    FileVerdicts files;
    // Every checksum list there or there before: its path and why it does not verify
    // ("" when it does).
    std::vector<std::pair<std::string, std::string>> lists;
};

struct CutRehearsal {
    PowerCut cut;
    BootCheck bootCheck = BootCheck::None;  // what the unit's boot does after the cut
    RunResult uncut;   // on the second appliance; its cut.writes are what write:N counts
    RunResult cutRun;  // the run that lost power (cutRun.cut.happened) or ended first
    std::vector<MediumVerdict> media;
    RunResult again;  // the same run on the repaired partitions
    std::vector<std::pair<std::string, bool>> rerunAsUncut;  // device, as after the uncut run
    bool interrupted = false;  // cancelled: the rehearsal stopped where it was
};

// Runs the rehearsal. note is told each appliance's directory as it is built. Once
// *cancel is set the running appliance is stopped and the rehearsal ends, interrupted.
// Throws as Appliance does.
[[nodiscard]] CutRehearsal RehearseCut(const Description &d, const PowerCut &cut,
                                       const std::atomic<bool> *cancel,
                                       const std::function<void(const std::string &)> &note);

// kelo-sim's exit status for it: the rerun's (128 + signal when it was killed), or
// kNothingCut when the run ended before the moment: a rehearsal that cut nothing showed
// nothing, and its run's own status would pass for a rerun's.
inline constexpr int kNothingCut = 2;
[[nodiscard]] int CutRehearsalStatus(const CutRehearsal &r);

// The rehearsal as text. The uncut run's changes are listed, numbered, for write:N cuts.
void PrintCutRehearsal(const CutRehearsal &r, std::FILE *out);

// Runs the rehearsal and prints it; returns CutRehearsalStatus.
[[nodiscard]] int RehearsePowerCut(const Description &d, const PowerCut &cut, std::FILE *out);

}  // namespace sim
