#include "sim/sweeps/sweep_disk_error.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "sim/rehearsal/rehearse_disk_error.h"
#include "sim/sweeps/sweep.h"

namespace sim {
namespace {

bool IsFlush(const std::string &call) {
    return call == "fsync" || call == "fdatasync" || call == "sync" || call == "syncfs" ||
           call == "sync_file_range";
}
bool IsRename(const std::string &call) {
    return call.rfind("rename", 0) == 0;
}

// The errno a disk gives each kind of call: a flush or a read that cannot reach the
// medium, a busy file system, a full one.
int ErrorFor(const std::string &call) {
    if (call == "umount2") return EBUSY;
    if (IsFlush(call) || call == "mount") return EIO;
    if (IsRename(call) || call.find("write") != std::string::npos || call == "openat" ||
        call.rfind("mk", 0) == 0 || call.find("link") != std::string::npos)
        return ENOSPC;
    return EIO;
}

// One faulty run on an appliance of its own, judged against the sound run: the call
// that failed, exit, record, boot, boot list, hand-over, left.
SweepRow RunFault(const Description &d, const DiskError &fault, const UnitLook &uncut,
                  const std::atomic<bool> *cancel) {
    Appliance app(d.config);
    UnitLook before = LookAtUnit(app);
    RunOptions run = RunOfDescription(d, cancel);
    run.diskError = fault;
    RunResult r = app.Run(run);
    FaultRow judged = JudgeFaultRun(r, before, uncut, LookAtUnit(app), d.config.boot.device);
    SweepRow row;
    row.found = {judged.moment.substr(0, judged.moment.rfind(" failed with")),
                 std::to_string(judged.exitStatus),
                 judged.lastRecord,
                 judged.boot,
                 judged.bootList,
                 judged.handover,
                 judged.residue};
    row.sound = judged.sound;
    row.verdict = judged.verdict;
    return row;
}

}  // namespace

std::vector<DiskError> SweepFaults(const std::vector<ToolCall> &calls) {
    // Of the other calls, only those on a partition or a data volume: a write to a kernel
    // file or a syslog socket is no disk's.
    std::map<std::string, std::vector<int>> onMedia;  // call -> its numbers, from 1
    std::map<std::string, int> counts;
    std::vector<std::string> order;
    for (const auto &c : calls) {
        const int n = ++counts[c.call];
        const bool every =
            IsFlush(c.call) || IsRename(c.call) || c.call == "mount" || c.call == "umount2";
        if (!every && (c.medium.empty() || c.medium == "*" || c.path.rfind("/proc/", 0) == 0))
            continue;
        if (onMedia[c.call].empty()) order.push_back(c.call);
        onMedia[c.call].push_back(n);
    }
    std::vector<DiskError> faults;
    for (const auto &call : order) {
        const std::vector<int> &numbers = onMedia[call];
        std::vector<int> picks;
        if (IsFlush(call) || IsRename(call) || call == "mount" || call == "umount2") {
            picks = numbers;
        } else {
            picks = {numbers.front(), numbers[numbers.size() / 2], numbers.back()};
            picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
        }
        for (int k : picks) faults.push_back({call, k, ErrorFor(call)});
    }
    return faults;
}

int SweepDiskErrors(const Description &d, const SweepOptions &options, std::FILE *out) {
    const SoundRun sound = RunSound(d, options.cancel, false);
    if (sound.interrupted) return 130;
    const std::vector<DiskError> all = SweepFaults(sound.run.cut.toolCalls);
    Sweep sweep;
    sweep.headline = "Disk-error sweep: " + RunOutcome(sound.run) + " with a sound disk; " +
                     std::to_string(all.size()) + " faults";
    sweep.facts = {{"sound_run", RunOutcome(sound.run)},
                   {"faults", std::to_string(all.size()), true}};
    sweep.numberWidth = 3;
    sweep.name = {"fault", "fault", 22};
    sweep.columns = {{"the call that failed", "call", 60},
                     {"exit", "exit", 5, true},
                     {"record", "last_record", 7},
                     {"boot", "boot", 8},
                     {"boot list", "boot_list", 10},
                     {"hand-over", "handover", 10},
                     {"left", "left", 6}};
    for (const DiskError &fault : all) sweep.names.push_back(fault.Text());
    sweep.unjudged = SoundRunFailure(sound, "run with a sound disk");
    sweep.run = [&](size_t i) { return RunFault(d, all[i], sound.after, options.cancel); };
    return RunSweep(sweep, options, sound.start, out);
}

}  // namespace sim
