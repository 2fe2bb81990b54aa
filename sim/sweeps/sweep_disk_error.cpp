#include "sim/sweeps/sweep_disk_error.h"

#include <json-c/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "sim/rehearsal/rehearse_disk_error.h"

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

constexpr char kSep = '\x1f';

std::string Serialize(const FaultRow &row) {
    std::ostringstream out;
    out << row.fault << kSep << row.moment << kSep << row.exitStatus << kSep << row.lastRecord
        << kSep << row.boot << kSep << row.bootList << kSep << row.handover << kSep << row.residue
        << kSep << (row.sound ? 1 : 0) << kSep << row.verdict;
    return out.str();
}

FaultRow Deserialize(const std::string &text) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t sep; (sep = text.find(kSep, start)) != std::string::npos; start = sep + 1)
        f.push_back(text.substr(start, sep - start));
    f.push_back(text.substr(start));
    FaultRow row;
    if (f.size() != 10) {
        row.verdict = "the run's report was lost: " + text;
        return row;
    }
    row.fault = f[0];
    row.moment = f[1];
    row.exitStatus = std::atoi(f[2].c_str());
    row.lastRecord = f[3];
    row.boot = f[4];
    row.bootList = f[5];
    row.handover = f[6];
    row.residue = f[7];
    row.sound = f[8] == "1";
    row.verdict = f[9];
    return row;
}

// One faulty run on an appliance of its own, judged against the sound run.
FaultRow RunFault(const Description &d, const DiskError &fault, const UnitLook &uncut,
                  const std::atomic<bool> *cancel) {
    Appliance app(d.config);
    UnitLook before = LookAtUnit(app);
    RunOptions run = RunOfDescription(d, cancel);
    run.diskError = fault;
    RunResult r = app.Run(run);
    FaultRow row = JudgeFaultRun(r, before, uncut, LookAtUnit(app), d.config.boot.device);
    row.fault = fault.Text();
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
    const auto start = std::chrono::steady_clock::now();
    const int jobs = options.jobs < 1 ? 1 : options.jobs;
    UnitLook uncut;
    std::vector<DiskError> all;
    std::string soundOutcome;
    {
        Appliance sound(d.config);
        // Where the sound run builds its appliance, for whoever watches the rehearsal.
        std::fprintf(stderr, "Appliance built in %s\n", sound.BaseDir().c_str());
        RunOptions run = RunOfDescription(d, options.cancel);
        run.watchWrites = true;
        RunResult r = sound.Run(run);
        if (options.cancel != nullptr && *options.cancel) return 130;
        uncut = LookAtUnit(sound);
        all = SweepFaults(r.cut.toolCalls);
        soundOutcome = RunOutcome(r);
    }
    // The runs of this shard, by their number in the whole sweep.
    std::vector<size_t> numbers;
    std::vector<DiskError> faults;
    for (size_t i : ShardOf(all.size(), options.shard, options.shards)) {
        numbers.push_back(i + 1);
        faults.push_back(all[i]);
    }
    if (!options.json) {
        std::fprintf(out, "Disk-error sweep: %s with a sound disk; %zu faults",
                     soundOutcome.c_str(), all.size());
        if (options.shards > 1)
            std::fprintf(out, ", %zu of them in shard %d/%d", faults.size(), options.shard,
                         options.shards);
        std::fprintf(out, ", %d at a time\n\n", jobs);
        std::fflush(out);
    }

    std::vector<FaultRow> rows;
    for (const std::string &text : RunApart(
             faults.size(), jobs,
             [&](size_t i) {
                 try {
                     return Serialize(RunFault(d, faults[i], uncut, options.cancel));
                 } catch (const std::exception &e) {
                     FaultRow row;
                     row.verdict = std::string("no run: ") + e.what();
                     return Serialize(row);
                 }
             },
             options.cancel)) {
        rows.push_back(Deserialize(text));
        rows.back().fault = faults[rows.size() - 1].Text();
    }
    int unsound = 0;
    for (const FaultRow &row : rows) unsound += row.sound ? 0 : 1;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto theCall = [](const FaultRow &row) {
        return row.moment.substr(0, row.moment.rfind(" failed with"));
    };
    if (options.json) {
        json_object *doc = json_object_new_object();
        json_object_object_add(doc, "sound_run", JsonText(soundOutcome));
        json_object_object_add(doc, "faults", json_object_new_int(static_cast<int>(all.size())));
        json_object *list = json_object_new_array();
        for (size_t i = 0; i < rows.size(); ++i) {
            const FaultRow &row = rows[i];
            json_object *o = json_object_new_object();
            json_object_object_add(o, "run", json_object_new_int(static_cast<int>(numbers[i])));
            json_object_object_add(o, "fault", JsonText(row.fault));
            json_object_object_add(o, "call", JsonText(theCall(row)));
            json_object_object_add(o, "exit", json_object_new_int(row.exitStatus));
            json_object_object_add(o, "last_record", JsonText(row.lastRecord));
            json_object_object_add(o, "boot", JsonText(row.boot));
            json_object_object_add(o, "boot_list", JsonText(row.bootList));
            json_object_object_add(o, "handover", JsonText(row.handover));
            json_object_object_add(o, "left", JsonText(row.residue));
            json_object_object_add(o, "sound", json_object_new_boolean(row.sound));
            json_object_object_add(o, "verdict", JsonText(row.verdict));
            json_object_array_add(list, o);
        }
        PrintSweepJson(out, doc, list, options, wall, unsound == 0);
        return unsound == 0 ? 0 : 1;
    }
#define KELO_SWEEP_ROW "%-3s %-22s %-60s %-5s %-7s %-8s %-10s %-10s %-6s %s\n"
    std::fprintf(out, KELO_SWEEP_ROW, "#", "fault", "the call that failed", "exit", "record",
                 "boot", "boot list", "hand-over", "left", "verdict");
    for (size_t i = 0; i < rows.size(); ++i) {
        const FaultRow &row = rows[i];
        std::fprintf(out, KELO_SWEEP_ROW, std::to_string(numbers[i]).c_str(), row.fault.c_str(),
                     theCall(row).c_str(), std::to_string(row.exitStatus).c_str(),
                     row.lastRecord.c_str(), row.boot.c_str(), row.bootList.c_str(),
                     row.handover.c_str(), row.residue.c_str(),
                     (row.sound ? row.verdict : "NOT SOUND: " + row.verdict).c_str());
    }
#undef KELO_SWEEP_ROW
    std::fprintf(out, "\n%zu runs, %d not sound; wall time %.1f s with %d at a time\n", rows.size(),
                 unsound, wall, jobs);
    return unsound == 0 ? 0 : 1;
}

}  // namespace sim
