/*
 * Runs one description on two separate appliances: first uncut, as the reference and to list its
 * numbered writes, then with a power cut. After the cut it reports, per medium, what the repair
 * did and how the files compare, and finally reruns the same command on the repaired media. Look
 * snapshots every ext2 partition and every ext4 volume into a map keyed by device or mount point.
 * The reference, before and now snapshots share those keys, so ClassifyFiles can compare them. The
 * uncut appliance lives in its own block and is destroyed before the cut appliance is built.
 */
#include "sim/rehearse_cut.h"

#include <map>
#include <string>
#include <vector>

#include "sim/cut_report.h"
#include "sim/exit_meaning.h"

namespace sim {
namespace {

// Every ext2 partition of the appliance, by device.
std::vector<std::string> Partitions(const ApplianceConfig &c) {
    // Boot and factory come first whatever their filesystem; only the extra disks are filtered to
    // ext2.
    std::vector<std::string> devices = {c.boot.device, c.factory.device};
    for (const auto &d : c.disks) {
        if (d.fs == PartitionFs::Ext2) devices.push_back(d.device);
    }
    return devices;
}

std::map<std::string, FileMap> Look(Appliance &app) {
    std::map<std::string, FileMap> files;
    for (const auto &device : Partitions(app.Config())) files[device] = app.PartitionFiles(device);
    for (const auto &v : app.Config().volumes) {
        // Volumes of any other filesystem get no key here, so the cut report finds no files for
        // them and treats them as kept in memory.
        if (v.fs == VolumeFs::Ext4) files[v.mountPoint] = app.VolumeFiles(v.mountPoint);
    }
    return files;
}

RunOptions RunOf(const Description &d) {
    RunOptions run;
    run.args = d.args;
    run.cwd = d.cwd;
    // An absolute argv[0] is run as given; otherwise the updater placed at kUpdaterPath runs, with
    // argv[0] still passed as written. d.args must hold at least one word.
    run.program = !d.args[0].empty() && d.args[0][0] == '/' ? d.args[0] : kUpdaterPath;
    return run;
}

int StatusOf(const RunResult &r) {
    // Shell convention: a run killed by signal 9 gives 137, and a normal exit gives its own
    // status.
    return r.termSignal != 0 ? 128 + r.termSignal : r.exitStatus;
}

std::string Outcome(const RunResult &r) {
    if (r.termSignal != 0) return "killed by signal " + std::to_string(r.termSignal);
    return "exit " + std::to_string(r.exitStatus) + " (" + ExitMeaning(r.exitStatus, 0) + ")";
}

}  // namespace

int RehearsePowerCut(const Description &d, const PowerCut &cut, std::FILE *out) {
    std::fprintf(out, "Power-cut rehearsal, the power goes at %s\n", cut.Text().c_str());

    std::map<std::string, FileMap> reference;
    {
        Appliance uncut(d.config);
        RunOptions run = RunOf(d);
        // Only the uncut run records its writes, so the numbered list printed below is the one
        // that write:N counts against.
        run.watchWrites = true;
        RunResult r = uncut.Run(run);
        reference = Look(uncut);
        std::fprintf(out,
                     "\nUncut run on a second appliance: %s; its changes to media (write:N):\n",
                     Outcome(r).c_str());
        int n = 0;
        for (const auto &w : r.cut.writes) {
            std::fprintf(out, "  %4d %-15s %-10s %-16s %s\n", ++n, w.medium.c_str(),
                         w.program.c_str(), w.call.c_str(), w.path.c_str());
        }
    }

    Appliance app(d.config);
    std::map<std::string, FileMap> before = Look(app);
    RunOptions run = RunOf(d);
    run.powerCut = cut;
    RunResult r = app.Run(run);
    // When the run never reaches the cut moment, for instance progress:50 on a run that stops
    // after progress 30, there is nothing to inspect and the status of that run is returned.
    if (!r.cut.happened) {
        std::fprintf(out, "\nThe run ended before that moment (%s); nothing was cut.\n",
                     Outcome(r).c_str());
        return StatusOf(r);
    }
    std::fprintf(out, "\nThe power went %s, after %zu changes to media.\n", r.cut.moment.c_str(),
                 r.cut.writes.size());
    std::map<std::string, FileMap> now = Look(app);
    for (const auto &medium : r.cut.media) {
        auto files = now.find(medium.medium);
        if (files == now.end()) {
            std::fprintf(out, "\n%s: a data volume in memory: kept as written\n",
                         medium.medium.c_str());
            continue;
        }
        // Anything under /dev/ is labelled a partition, everything else a data volume; an e2fsck
        // status of 0 prints clean, 1 repaired, and any other value not repaired.
        std::fprintf(out, "\n%s %s, repaired by e2fsck -fy: status %d (%s)\n",
                     medium.medium.rfind("/dev/", 0) == 0 ? "Partition" : "Data volume",
                     medium.medium.c_str(), medium.fsckStatus,
                     medium.fsckStatus == 0   ? "clean"
                     : medium.fsckStatus == 1 ? "repaired"
                                              : "not repaired");
        for (const auto &line : medium.repairs) std::fprintf(out, "    %s\n", line.c_str());
        FileVerdicts v =
            ClassifyFiles(files->second, before[medium.medium], reference[medium.medium]);
        std::fprintf(out, "  old:        %s\n", JoinNames(v.old).c_str());
        std::fprintf(out, "  new:        %s\n", JoinNames(v.fresh).c_str());
        std::fprintf(out, "  damaged:    %s\n", JoinNames(v.damaged).c_str());
        std::fprintf(out, "  gone:       %s\n", JoinNames(v.missing).c_str());
        std::fprintf(out, "  leftovers:  %s\n", JoinNames(v.leftover).c_str());
        std::fprintf(out, "  lost+found: %s\n", JoinNames(v.lost).c_str());
        std::vector<std::string> lists = ListsAmong(files->second);
        // Lists present before the cut whose file is now gone are added, so a list the cut removed
        // is still reported instead of silently dropping out.
        for (const auto &l : ListsAmong(before[medium.medium])) {
            if (files->second.count(l) == 0) lists.push_back(l);
        }
        for (const auto &list : lists) {
            std::string problem = ListProblem(files->second, list);
            std::fprintf(out, "  %s: %s\n", list.c_str(),
                         problem.empty() ? "verifies" : ("does not verify: " + problem).c_str());
        }
    }

    std::fprintf(out, "\nThe unit starts again on the repaired media; the same run once more:\n");
    RunResult again = app.Run(RunOf(d));
    std::map<std::string, FileMap> after = Look(app);
    std::fprintf(out, "  %s\n", Outcome(again).c_str());
    // The hand-over list samples the archive at a random place: volumes never compare.
    for (const auto &device : Partitions(app.Config())) {
        const FileMap &files = after[device];
        std::fprintf(
            out, "  %s %s\n", device.c_str(),
            files == reference[device] ? "as after the uncut run" : "differs from the uncut run");
    }
    // The rerun's status is returned, not the cut run's, because the rerun shows whether the unit
    // recovers.
    return StatusOf(again);
}

}  // namespace sim
