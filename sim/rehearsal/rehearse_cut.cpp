/*
 * Rehearses a power cut by running the described program on two appliances built from one config:
 * first uncut with writes watched, giving the reference files and the media changes that write:N
 * numbers, then with the cut armed. When the cut happened, each medium it reports is judged
 * against that appliance's files before the run and the uncut reference, then the same run is
 * repeated on the cut media and each ext2 partition is compared with the uncut result. The cancel
 * flag is checked after each run and ends the rehearsal early with interrupted set.
 * PrintCutRehearsal renders the result as text and CutRehearsalStatus turns it into an exit
 * status.
 */
#include "sim/rehearsal/rehearse_cut.h"

#include <map>
#include <string>
#include <vector>

#include "sim/appliance/exit_meaning.h"
#include "sim/package/printable.h"
#include "sim/rehearsal/rehearse_disk_error.h"

namespace sim {
namespace {

// Every ext2 partition of the appliance, by device.
std::vector<std::string> Partitions(const ApplianceConfig &c) {
    // Boot and factory are listed whatever their file system; only the extra disks are filtered to
    // ext2.
    std::vector<std::string> devices = {c.boot.device, c.factory.device};
    for (const auto &d : c.disks) {
        if (d.fs == PartitionFs::Ext2) devices.push_back(d.device);
    }
    return devices;
}

// Keys are devices for partitions and mount points for ext4 volumes; other volumes are left out,
// so a medium the cut names but this map lacks is judged as a data volume in memory.
std::map<std::string, FileMap> Look(Appliance &app) {
    std::map<std::string, FileMap> files;
    for (const auto &device : Partitions(app.Config())) files[device] = app.PartitionFiles(device);
    for (const auto &v : app.Config().volumes) {
        if (v.fs == VolumeFs::Ext4) files[v.mountPoint] = app.VolumeFiles(v.mountPoint);
    }
    return files;
}

std::string Outcome(const RunResult &r) {
    // A killed run shows RunMeaning alone; otherwise the exit status comes first, as in "exit 3
    // (...)".
    if (r.termSignal != 0) return RunMeaning(r);
    return "exit " + std::to_string(r.exitStatus) + " (" + RunMeaning(r) + ")";
}

bool Cancelled(const std::atomic<bool> *cancel) {
    // A null pointer means the rehearsal can never be cancelled.
    return cancel != nullptr && cancel->load();
}

}  // namespace

CutRehearsal RehearseCut(const Description &d, const PowerCut &cut, const std::atomic<bool> *cancel,
                         const std::function<void(const std::string &)> &note) {
    CutRehearsal result;
    result.cut = cut;
    result.bootCheck = d.config.bootCheck;
    std::map<std::string, FileMap> reference;
    {
        // The uncut appliance lives only in this block; its files survive in reference.
        Appliance uncut(d.config);
        if (note) note(uncut.BaseDir());
        RunOptions run = RunOfDescription(d, cancel);
        // Makes uncut.cut.writes record every change to media, the list a write:N cut is counted
        // against.
        run.watchWrites = true;
        // A rehearsal already cancelled never starts the run; the check after it catches a cancel
        // during the run, and reference then stays empty.
        if (!Cancelled(cancel)) result.uncut = uncut.Run(run);
        if (Cancelled(cancel)) {
            result.interrupted = true;
            return result;
        }
        reference = Look(uncut);
    }

    Appliance app(d.config);
    if (note) note(app.BaseDir());
    // Taken on the cut appliance before its run; with reference it lets ClassifyFiles sort each
    // file as old, new, damaged, gone or leftover.
    std::map<std::string, FileMap> before = Look(app);
    RunOptions run = RunOfDescription(d, cancel);
    run.powerCut = cut;
    if (!Cancelled(cancel)) result.cutRun = app.Run(run);
    if (Cancelled(cancel)) {
        result.interrupted = true;
        return result;
    }
    // Nothing was cut: media, again and rerunAsUncut stay empty and CutRehearsalStatus gives
    // kNothingCut.
    if (!result.cutRun.cut.happened) return result;

    std::map<std::string, FileMap> now = Look(app);
    for (const auto &medium : result.cutRun.cut.media) {
        MediumVerdict v;
        v.repair = medium;
        auto files = now.find(medium.medium);
        v.partition = files != now.end();
        if (v.partition) {
            // before and now come from Look on the same config, so they share their keys.
            const FileMap &was = before[medium.medium];
            v.files = ClassifyFiles(files->second, was, reference[medium.medium]);
            // Lists there before but missing now are added, so a list the cut removed is still
            // checked.
            std::vector<std::string> lists = ListsAmong(files->second);
            for (const auto &l : ListsAmong(was)) {
                if (files->second.count(l) == 0) lists.push_back(l);
            }
            for (const auto &list : lists)
                v.lists.emplace_back(list, ListProblem(files->second, list));
        }
        result.media.push_back(std::move(v));
    }

    // Runs the same program again on the same appliance, on the media as the cut and the boot left
    // them.
    result.again = app.Run(RunOfDescription(d, cancel));
    if (Cancelled(cancel)) {
        result.interrupted = true;
        return result;
    }
    // The hand-over list samples the archive at a random place: volumes never compare.
    std::map<std::string, FileMap> after = Look(app);
    for (const auto &device : Partitions(app.Config()))
        result.rerunAsUncut.emplace_back(device, after[device] == reference[device]);
    return result;
}

int CutRehearsalStatus(const CutRehearsal &r) {
    return r.cutRun.cut.happened ? RunStatus(r.again) : kNothingCut;
}

void PrintCutRehearsal(const CutRehearsal &r, std::FILE *out) {
    std::fprintf(out, "Power-cut rehearsal, the power goes at %s; boot check: %s\n",
                 r.cut.Text().c_str(), BootCheckText(r.bootCheck));
    std::fprintf(out, "\nUncut run on a second appliance: %s", Outcome(r.uncut).c_str());
    // A write:N cut gets the numbered list, from 1 as write:N counts; any other cut only the
    // number of changes.
    if (r.cut.atWrite > 0) {
        std::fprintf(out, "; its changes to media (write:N):\n");
        int n = 0;
        for (const auto &w : r.uncut.cut.writes) {
            std::fprintf(out, "  %4d %-15s %-10s %-16s %s\n", ++n, w.medium.c_str(),
                         Printable(w.program).c_str(), w.call.c_str(), Printable(w.path).c_str());
        }
    } else {
        std::fprintf(out, ", %zu changes to media\n", r.uncut.cut.writes.size());
    }
    if (!r.cutRun.cut.happened) {
        std::fprintf(out,
                     "\nNOT REHEARSED: the run ended before that moment (%s); nothing was cut, "
                     "so nothing was judged.\n",
                     Outcome(r.cutRun).c_str());
        return;
    }
    std::fprintf(out, "\nThe power went %s, after %zu changes to media.\n",
                 Printable(r.cutRun.cut.moment).c_str(), r.cutRun.cut.writes.size());
    for (const auto &m : r.media) {
        // Not in Look's snapshot, so it had no files to classify.
        if (!m.partition) {
            std::fprintf(out, "\n%s: a data volume in memory: kept as written\n",
                         m.repair.medium.c_str());
            continue;
        }
        // Media not under /dev/ are the ext4 volumes Look keyed by mount point; a negative
        // fsckStatus means the boot did not check the partition.
        if (m.repair.medium.rfind("/dev/", 0) != 0)
            std::fprintf(out,
                         "\nData volume %s, not checked: its journal is replayed when it is "
                         "mounted\n",
                         m.repair.medium.c_str());
        else if (m.repair.fsckStatus < 0)
            std::fprintf(out,
                         "\nPartition %s, not checked at boot (boot check %s): as the cut "
                         "left it\n",
                         m.repair.medium.c_str(), BootCheckText(r.bootCheck));
        else
            std::fprintf(out, "\nPartition %s, checked at boot by %s: status %d (%s)\n",
                         m.repair.medium.c_str(), m.repair.check.c_str(), m.repair.fsckStatus,
                         FsckMeaning(m.repair.fsckStatus));
        for (const auto &line : m.repair.repairs)
            std::fprintf(out, "    %s\n", Printable(line).c_str());
        std::fprintf(out, "  old:        %s\n", JoinNames(m.files.old).c_str());
        std::fprintf(out, "  new:        %s\n", JoinNames(m.files.fresh).c_str());
        std::fprintf(out, "  damaged:    %s\n", JoinNames(m.files.damaged).c_str());
        std::fprintf(out, "  gone:       %s\n", JoinNames(m.files.missing).c_str());
        std::fprintf(out, "  leftovers:  %s\n", JoinNames(m.files.leftover).c_str());
        std::fprintf(out, "  lost+found: %s\n", JoinNames(m.files.lost).c_str());
        // An empty problem means the list verifies.
        for (const auto &[list, problem] : m.lists) {
            std::fprintf(out, "  %s: %s\n", list.c_str(),
                         problem.empty() ? "verifies" : ("does not verify: " + problem).c_str());
        }
    }
    std::fprintf(out, "\nThe unit starts again on these media; the same run once more:\n");
    std::fprintf(out, "  %s\n", Outcome(r.again).c_str());
    for (const auto &[device, same] : r.rerunAsUncut) {
        std::fprintf(out, "  %s %s\n", device.c_str(),
                     same ? "as after the uncut run" : "differs from the uncut run");
    }
}

int RehearsePowerCut(const Description &d, const PowerCut &cut, std::FILE *out) {
    // No cancel flag and no directory note.
    CutRehearsal r = RehearseCut(d, cut, nullptr, {});
    PrintCutRehearsal(r, out);
    return CutRehearsalStatus(r);
}

}  // namespace sim
