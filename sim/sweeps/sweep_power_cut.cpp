/*
 * Lists every moment a cut can come, from the uncut run, and runs each on its own appliance
 * through RunSweep. There are two cuts per change (page cache lost, then written back), one per
 * progress record, and one per swap pass the uncut run logged. RunCut judges a cut in order: files
 * on each partition against the sound run's looks before and after, checksum lists outside the
 * partition's swap window, hand-over lists, each medium's boot check, and then a repeated run that
 * must end as the uncut run did. Swap windows index the uncut run's changes, numbered as the cut's
 * own change count.
 */
#include "sim/sweeps/sweep_power_cut.h"

#include "sim/rehearsal/cut_report.h"
#include "sim/rehearsal/rehearse_disk_error.h"
#include "sim/sweeps/sweep.h"

namespace sim {
namespace {

using Writes = std::vector<MediumWrite>;

// A prefix match, so rename, renameat and renameat2 all count.
bool IsRename(const MediumWrite &w) {
    return w.call.rfind("rename", 0) == 0;
}
bool IsFlush(const MediumWrite &w) {
    return w.call == "fsync" || w.call == "fdatasync" || w.call == "sync" || w.call == "syncfs";
}

// From the first rename on a partition to the flush that makes its last rename last:
// while its files and its list may disagree. A cut after k changes falls in it when
// start < k <= end.
struct Window {
    // -1 means no rename on the partition, so Holds is false for every k.
    int start = -1;
    int end = -1;
    // k changes done means writes 0..k-1 are applied. Example: renames at 3 and 5 and a flush at 7
    // give start 3, end 7. k = 3 is out because the first rename is not yet made, k = 4..7 are in,
    // and k = 8 is out because the flush is done.
    [[nodiscard]] bool Holds(int k) const { return start >= 0 && start < k && k <= end; }
};

// The first pass finds the first and last rename on the medium. The second pass looks from the
// last rename for the first flush.
Window SwapWindow(const Writes &w, const std::string &medium) {
    Window s;
    int last = -1;
    for (int i = 0; i < static_cast<int>(w.size()); ++i) {
        if (w[static_cast<size_t>(i)].medium == medium && IsRename(w[static_cast<size_t>(i)])) {
            if (s.start < 0) s.start = i;
            last = i;
        }
    }
    if (last < 0) return s;
    for (int i = last; i < static_cast<int>(w.size()); ++i) {
        const MediumWrite &x = w[static_cast<size_t>(i)];
        // A write recorded on "*" reaches every medium, so a whole-system sync ends the window
        // too.
        if ((x.medium == medium || x.medium == "*") && IsFlush(x)) {
            s.end = i;
            break;
        }
    }
    // With no flush after the last rename, the window runs to the end of the run, and every later
    // cut falls in it.
    if (s.end < 0) s.end = static_cast<int>(w.size());
    return s;
}

// "/dev/sda1" gives "sda1"; a name without a slash stays as it is.
std::string Short(const std::string &device) {
    size_t slash = device.rfind('/');
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

// One cut run on an appliance of its own: moment, partitions, the boot's check, next run.
SweepRow RunCut(const Description &d, const PowerCut &cut, const SoundRun &sound,
                const std::atomic<bool> *cancel) {
    // check starts as the boot check's text, and each medium's status is appended to it.
    std::string moment, media, check = BootCheckText(d.config.bootCheck), rerun;
    Appliance app(d.config);
    RunOptions run = RunOfDescription(d, cancel);
    run.powerCut = cut;
    RunResult r = app.Run(run);
    std::string wrong;
    // The run ended before the cut. r stays that run's result, and the next-run comparison below
    // judges it.
    if (!r.cut.happened) {
        moment = "the run ended first";
        wrong += "the cut never came: the run ended before its moment, nothing was judged; ";
    } else {
        moment = r.cut.moment;
        // The number of changes made before the cut. It is compared with the uncut run's window,
        // because both count changes from the same start.
        const int k = static_cast<int>(r.cut.writes.size());
        UnitLook now = LookAtUnit(app);
        // at() throws for a device the sound looks lack, and a throw becomes a row that is not
        // sound.
        for (const auto &[device, files] : now.partitions) {
            FileVerdicts v = ClassifyFiles(files, sound.before.partitions.at(device),
                                           sound.after.partitions.at(device));
            std::string lists;
            for (const auto &list : ListsAmong(files)) {
                // A list still being made in a staging directory vouches for nothing yet.
                if (list.find(".kelo-new/") != std::string::npos) continue;
                std::string problem = ListProblem(files, list);
                if (problem.empty()) continue;
                if (SwapWindow(sound.run.cut.writes, device).Holds(k)) {
                    lists += " list in swap";
                    continue;
                }
                lists += " " + list + " " + problem;
                wrong += Short(device) + ": " + list + " does not verify; ";
            }
            // For example: "sda1 old 3 new 2 bad 0 list in swap; ". Damaged and missing files are
            // counted together as bad.
            media += Short(device) + " old " + std::to_string(v.old.size()) + " new " +
                     std::to_string(v.fresh.size()) + " bad " +
                     std::to_string(v.damaged.size() + v.missing.size()) + lists + "; ";
            if (!v.damaged.empty() || !v.missing.empty())
                wrong += Short(device) + ": " + JoinNames(v.damaged) + " " + JoinNames(v.missing) +
                         " neither old nor new; ";
        }
        // What the next boot would apply: a hand-over list vouches for its archive, or is
        // absent.
        for (const auto &list : ListsAmong(now.handover)) {
            const std::string problem = ListProblem(now.handover, list);
            media += "hand-over list " + (problem.empty() ? "verifies" : problem) + "; ";
            if (!problem.empty())
                wrong += list + " does not vouch for its archive (" + problem + "); ";
        }
        for (const auto &m : r.cut.media) {
            // A negative status means no check ran on that medium.
            if (m.fsckStatus < 0) continue;
            check += "; " + Short(m.medium) + " " + std::to_string(m.fsckStatus);
            // A boot that stops for a question leaves the unit to a person at its console.
            if (m.fsckStatus > 1) wrong += Short(m.medium) + " not repaired at boot; ";
        }
        // The repeat runs on the same appliance without a cut. r is replaced, so status below is
        // the repeat's.
        r = app.Run(RunOfDescription(d, cancel));
    }
    UnitLook after = LookAtUnit(app);
    const bool same =
        after.partitions == sound.after.partitions &&
        ComparableHandover(after.handover) == ComparableHandover(sound.after.handover);
    const int status = RunStatus(r);
    rerun = "exit " + std::to_string(status) + (same ? ", as uncut" : ", differs");
    if (status != RunStatus(sound.run) || !same)
        wrong += "the next run did not end as the uncut run; ";
    SweepRow row;
    row.found = {moment, media, check, rerun};
    row.sound = wrong.empty();
    // Every complaint ends in "; ", so dropping two characters removes the last separator.
    row.verdict = wrong.empty() ? "sound" : wrong.substr(0, wrong.size() - 2);
    return row;
}

}  // namespace

int SweepPowerCuts(const Description &d, const SweepOptions &options, std::FILE *out) {
    // lookBefore is true because RunCut classifies files against sound.before.
    const SoundRun sound = RunSound(d, options.cancel, true);
    if (sound.interrupted) return 130;
    const Writes &writes = sound.run.cut.writes;
    const int records = static_cast<int>(sound.run.progress.size());
    std::vector<PowerCut> all;
    // With 3 changes, 2 records and both passes logged, the sweep holds 3×2 + 2 + 2 = 10 cuts.
    for (int i = 1; i <= static_cast<int>(writes.size()); ++i) {
        for (bool flushed : {false, true}) {
            PowerCut c;
            c.atWrite = i;
            c.flushed = flushed;
            all.push_back(c);
        }
    }
    for (int k = 1; k <= records; ++k) {
        PowerCut c;
        c.atProgress = k;
        all.push_back(c);
    }
    for (const char *pass : {"boot files staged; swapping", "factory files staged; swapping"}) {
        // A pass the uncut run never began is no moment of this run: a cut there never comes.
        if (!sound.run.Logged(pass)) continue;
        PowerCut c;
        c.atSyslog = pass;
        all.push_back(c);
    }
    Sweep sweep;
    const std::string check = BootCheckText(d.config.bootCheck);
    sweep.headline = "Power-cut sweep: exit " + std::to_string(RunStatus(sound.run)) + " uncut, " +
                     std::to_string(writes.size()) + " changes, " + std::to_string(records) +
                     " progress records; boot check " + check + "; " + std::to_string(all.size()) +
                     " cuts";
    sweep.facts = {{"uncut_exit", std::to_string(RunStatus(sound.run)), true},
                   {"boot_check", check},
                   {"cuts", std::to_string(all.size()), true}};
    sweep.numberWidth = 4;
    sweep.name = {"power cut", "power_cut", 18};
    sweep.columns = {{"moment", "moment", 70},
                     {"partitions after the cut", "partitions", 90},
                     {"boot check", "boot_check", 24},
                     {"next run", "next_run", 20}};
    for (const PowerCut &c : all) sweep.names.push_back(c.Text());
    sweep.unjudged = SoundRunFailure(sound, "uncut run");
    // Captures d, all, sound and options by reference. They live in this frame until RunSweep
    // returns.
    sweep.run = [&](size_t i) { return RunCut(d, all[i], sound, options.cancel); };
    return RunSweep(sweep, options, sound.start, out);
}

}  // namespace sim
