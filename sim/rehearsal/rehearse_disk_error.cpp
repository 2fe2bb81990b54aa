/*
 * Rehearses a disk error: the described run goes first on an appliance with a sound disk, listing
 * the tool's calls of the failing kind and taking a UnitLook snapshot, then on a second appliance
 * with the fault armed, with snapshots before and after its run. JudgeFaultRun compares the three
 * snapshots and decides whether the run either completed as the sound one did, or failed with a
 * failure record, the boot partition and hand-over as before, nothing mounted and the install flag
 * balanced. Helpers shared with the power-cut rehearsal build RunOptions from a description and
 * turn results into shell-style statuses and text. ComparableHandover strips what differs between
 * two sound runs before hand-overs are compared.
 */
#include "sim/rehearsal/rehearse_disk_error.h"

#include <algorithm>

#include "sim/appliance/exit_meaning.h"
#include "sim/package/printable.h"

namespace sim {
namespace {

// What the next boot takes from a data volume.
constexpr const char *kHandoverNames[] = {"KeloUpgrade.tar", "KeloUpgrade.tar.gz", "checksum.kelo",
                                          "KeloUpgradeIndexdb.txz", "KeloUpgradeKelohdpackImg.txz"};
// Recorded in the hand-over under its path with a trailing "/" and "(directory)" as content, so
// only its presence is compared.
constexpr const char *kHandoverDir = "KeloUpgradePackages";
// Where the installed system keeps the recovery copy of the boot files.
constexpr const char *kRecoveryCopy = ".kelo/patch/";

}  // namespace

// The hand-over list samples the archive at a random place: its cksum part (CRC, size,
// name) is what two runs share.
FileMap ComparableHandover(FileMap handover) {
    // The map is taken by value, so the caller's hand-over is left as it was.
    for (auto &[name, content] : handover) {
        // Exactly 14 characters; shorter names cannot end with it.
        if (name.size() < 14 || name.compare(name.size() - 14, 14, "/checksum.kelo") != 0) continue;
        // Keeps the first line; content without a newline is kept whole.
        std::string line = content.substr(0, content.find('\n'));
        // Drops the last two space-separated fields, e.g. "111 2048 KeloUpgrade.tar 512 77"
        // becomes "111 2048 KeloUpgrade.tar"; with fewer spaces rfind gives npos and the rest of
        // the line stays.
        for (int field = 0; field < 2; ++field) line = line.substr(0, line.rfind(' '));
        content = line;
    }
    return handover;
}

namespace {

// Names only; contents are ignored.
std::string Names(const FileMap &files) {
    std::vector<std::string> names;
    for (const auto &[name, content] : files) names.push_back(name);
    return JoinNames(names);
}

// "+name" only here, "-name" only there, "~name" different.
std::string Differences(const FileMap &here, const FileMap &there) {
    // Entries are space-separated and the trailing space is dropped: here {a, b=1}, there {b=2, c}
    // gives "+a ~b -c".
    std::string out;
    for (const auto &[name, content] : here) {
        auto it = there.find(name);
        if (it == there.end() || it->second != content)
            out += (it == there.end() ? "+" : "~") + name + " ";
    }
    for (const auto &[name, content] : there) {
        if (here.count(name) == 0) out += "-" + name + " ";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// The files of a partition outside the recovery copy (outside true) or inside it.
FileMap Split(const FileMap &files, bool outside) {
    FileMap part;
    for (const auto &[name, content] : files) {
        // rfind from position 0 tests the prefix: outside keeps paths not under the recovery copy,
        // otherwise only those under it.
        if ((name.rfind(kRecoveryCopy, 0) != 0) == outside) part[name] = content;
    }
    return part;
}

// "letter:value" of a progress record.
std::string RecordField(const std::string &record) {
    // Cuts at the second colon, so "P:-21:text" gives "P:-21"; a record with fewer than two colons
    // stays whole.
    size_t second = record.find(':', record.find(':') + 1);
    return record.substr(0, second);
}

}  // namespace

int RunStatus(const RunResult &r) {
    // Signal 9, for example, gives 137.
    return r.termSignal != 0 ? 128 + r.termSignal : r.exitStatus;
}

std::string RunOutcome(const RunResult &r) {
    if (r.termSignal != 0) return "killed by signal " + std::to_string(r.termSignal);
    return "exit " + std::to_string(r.exitStatus) + " (" + ExitMeaning(r.exitStatus, 0) + ")";
}

// Partitions are listed as the power-cut rehearsal lists them; each volume is probed for the fixed
// hand-over names, and the mount table is kept as text for substring search.
UnitLook LookAtUnit(Appliance &app) {
    UnitLook look;
    const ApplianceConfig &c = app.Config();
    std::vector<std::string> devices = {c.boot.device, c.factory.device};
    for (const auto &disk : c.disks) {
        if (disk.fs == PartitionFs::Ext2) devices.push_back(disk.device);
    }
    for (const auto &device : devices) look.partitions[device] = app.PartitionFiles(device);
    for (const auto &v : c.volumes) {
        for (const char *name : kHandoverNames) {
            // Absent files leave no key, so an empty hand-over means none on any volume.
            if (auto content = app.ReadFile(v.mountPoint + "/" + name))
                look.handover[v.mountPoint + "/" + name] = *content;
        }
        if (app.Exists(v.mountPoint + "/" + kHandoverDir))
            look.handover[v.mountPoint + "/" + kHandoverDir + "/"] = "(directory)";
    }
    look.mounts = app.MountTable();
    return look;
}

RunOptions RunOfDescription(const Description &d, const std::atomic<bool> *cancel) {
    RunOptions run;
    run.args = d.args;
    run.cwd = d.cwd;
    run.program = RunProgram(d);
    run.cancel = cancel;
    run.virtualTime = d.virtualTime;
    return run;
}

FaultRow JudgeFaultRun(const RunResult &r, const UnitLook &before, const UnitLook &uncut,
                       const UnitLook &now, const std::string &bootDevice) {
    FaultRow row;
    // An empty fault means the armed call never came.
    row.moment = r.cut.fault.empty() ? "no such call: the disk never failed" : r.cut.fault;
    row.exitStatus = RunStatus(r);
    // "-" when the run wrote no progress record.
    row.lastRecord = r.progress.empty() ? "-" : RecordField(r.progress.back());

    // A unit without the boot device counts as having no files there.
    const FileMap empty;
    auto at = [&](const UnitLook &u) -> const FileMap & {
        auto it = u.partitions.find(bootDevice);
        return it == u.partitions.end() ? empty : it->second;
    };
    const FileMap &bootNow = at(now);
    // Equality with before is tested first, so a run that left the boot partition untouched is
    // "old" even when the sound run did not change it either.
    if (bootNow == at(before)) {
        row.boot = "old";
    } else if (bootNow == at(uncut)) {
        row.boot = "new";
    } else {
        FileVerdicts v = ClassifyFiles(bootNow, at(before), at(uncut));
        row.boot = "mixed: old " + JoinNames(v.old) + ", new " + JoinNames(v.fresh) + ", other " +
                   JoinNames(v.damaged) + " " + JoinNames(v.leftover) + ", gone " +
                   JoinNames(v.missing);
    }
    std::string problem = ListProblem(bootNow, "checksum.kelo");
    row.bootList = problem.empty()        ? "verifies"
                   : problem == "missing" ? "none"
                                          : "does not verify: " + problem;

    // An unchanged hand-over is "none" or "as before"; otherwise it is compared with the sound
    // run's after ComparableHandover.
    if (now.handover == before.handover)
        row.handover = now.handover.empty() ? "none" : "as before";
    else if (ComparableHandover(now.handover) == ComparableHandover(uncut.handover))
        row.handover = "new";
    else
        row.handover = "other: " + Names(now.handover);

    std::string residue;
    if (now.mounts.find("/bootmnt ") != std::string::npos) residue += "boot mount point mounted; ";
    if (now.mounts.find(" /tmpRoot ") != std::string::npos) residue += "/tmpRoot mounted; ";
    auto count = [&](const char *v) {
        return std::count(r.installFlagWrites.begin(), r.installFlagWrites.end(), std::string(v));
    };
    // Writes "1", "0", "1" give raised 2, lowered 1: unbalanced, so residue.
    if (count("1") != count("0"))
        residue += "install flag raised " + std::to_string(count("1")) + ", lowered " +
                   std::to_string(count("0")) + "; ";
    row.residue = residue.empty() ? "-" : residue;

    std::string wrong;
    // A run the disk never failed shows nothing of how the tool meets a failing disk.
    if (r.cut.fault.empty()) wrong += "the disk never failed: nothing was judged; ";
    if (!residue.empty()) wrong += "left behind: " + residue;
    std::string note;
    // Exit 0 must match the sound run on every partition and the hand-over, and end on R:0 or S:0.
    if (row.exitStatus == 0) {
        for (const auto &[device, files] : now.partitions) {
            auto it = uncut.partitions.find(device);
            const FileMap &sound = it == uncut.partitions.end() ? empty : it->second;
            if (sound == files) continue;
            // The recovery copy is made best effort and never fails the upgrade: the
            // previous one, left whole, is a sound end too.
            auto was = before.partitions.find(device);
            const FileMap &old = was == before.partitions.end() ? empty : was->second;
            // Outside the recovery copy as after the sound run, inside it as before the run:
            // accepted, with a note.
            if (Split(files, true) == Split(sound, true) &&
                Split(files, false) == Split(old, false)) {
                note += ", recovery copy on " + device + " kept as before";
                continue;
            }
            wrong += device + " not as after a sound run (" + Differences(files, sound) + "); ";
        }
        if (ComparableHandover(now.handover) != ComparableHandover(uncut.handover))
            wrong += "hand-over not as after a sound run; ";
        if (row.lastRecord != "R:0" && row.lastRecord != "S:0")
            wrong += "last progress record " + row.lastRecord + "; ";
        row.verdict = wrong.empty() ? "completed" + note : "exit 0, but " + wrong;
    } else {
        // A failed run needs a last record whose value starts with "-", as in "P:-21".
        if (row.lastRecord.find(":-") == std::string::npos)
            wrong += "no failure record (last " + row.lastRecord + "); ";
        // Any boot verdict but "old" is wrong, "new" and "mixed" alike.
        if (row.boot != "old") wrong += "boot partition not as before; ";
        if (now.handover != before.handover) wrong += "a hand-over for the next boot; ";
        row.verdict = wrong.empty() ? "failed, old boot set" : "failed, but " + wrong;
    }
    // Only wrong decides; the recovery-copy note never makes a run unsound.
    row.sound = wrong.empty();
    // Strips the "; " the pieces of wrong end with.
    while (!row.verdict.empty() && (row.verdict.back() == ' ' || row.verdict.back() == ';'))
        row.verdict.pop_back();
    return row;
}

int RehearseDiskError(const Description &d, const DiskError &fault, std::FILE *out,
                      const std::atomic<bool> *cancel) {
    // kNoEnd prints "and every later one", a later last prints the range "to M", and otherwise
    // only the Nth call fails.
    std::fprintf(out, "Disk-error rehearsal: the tool's call %s %d%s fails with %s\n",
                 fault.call.c_str(), fault.nth,
                 fault.last == DiskError::kNoEnd ? " and every later one"
                 : fault.last > fault.nth        ? (" to " + std::to_string(fault.last)).c_str()
                                                 : "",
                 ErrnoName(fault.error).c_str());
    UnitLook uncut;
    {
        // The sound appliance lives only in this block; its snapshot survives in uncut.
        Appliance sound(d.config);
        // Where the sound run builds its appliance, for whoever watches the rehearsal.
        std::fprintf(stderr, "Appliance built in %s\n", sound.BaseDir().c_str());
        RunOptions run = RunOfDescription(d, cancel);
        run.watchWrites = true;
        // Listed by the rule the faulty run counts by, calls that only read among them.
        run.diskError.call = fault.call;
        RunResult r = sound.Run(run);
        // 130 is the status a shell gives a run stopped by SIGINT; the faulty run is not started.
        if (cancel != nullptr && *cancel) return 130;
        uncut = LookAtUnit(sound);
        std::fprintf(out, "\nOn a second appliance with a sound disk: %s; the tool's %s calls:\n",
                     RunOutcome(r).c_str(), fault.call.c_str());
        int n = 0;
        // Numbered only among calls of the failing kind, as the Nth call is counted.
        for (const auto &c : r.cut.toolCalls) {
            if (c.call != fault.call) continue;
            // The medium is left out when empty, "*", or for mount calls.
            std::fprintf(out, "  %4d %s%s\n", ++n, Printable(c.path).c_str(),
                         c.medium.empty() || c.medium == "*" || c.call == "mount"
                             ? ""
                             : (" on " + c.medium).c_str());
        }
        if (n == 0) std::fprintf(out, "  none seen\n");
    }

    Appliance app(d.config);
    UnitLook before = LookAtUnit(app);
    RunOptions run = RunOfDescription(d, cancel);
    run.diskError = fault;
    RunResult r = app.Run(run);
    UnitLook now = LookAtUnit(app);
    FaultRow row = JudgeFaultRun(r, before, uncut, now, d.config.boot.device);

    std::fprintf(out, "\nThe disk: %s\n", Printable(row.moment).c_str());
    std::fprintf(out, "%s\n", RunOutcome(r).c_str());
    std::fprintf(out, "\nProgress records:");
    for (const auto &p : r.progress) std::fprintf(out, " %s", RecordField(p).c_str());
    std::fprintf(out, "\n\nSyslog:\n");
    for (const auto &m : r.syslog) std::fprintf(out, "  %s\n", Printable(m.text).c_str());
    for (const auto &[device, files] : now.partitions) {
        // operator[] gives a device missing from before or uncut an empty file map.
        FileVerdicts v = ClassifyFiles(files, before.partitions[device], uncut.partitions[device]);
        std::fprintf(out, "\nPartition %s\n", device.c_str());
        std::fprintf(out, "  old:        %s\n", JoinNames(v.old).c_str());
        std::fprintf(out, "  new:        %s\n", JoinNames(v.fresh).c_str());
        std::fprintf(out, "  damaged:    %s\n", JoinNames(v.damaged).c_str());
        std::fprintf(out, "  gone:       %s\n", JoinNames(v.missing).c_str());
        std::fprintf(out, "  leftovers:  %s\n", JoinNames(v.leftover).c_str());
        for (const auto &list : ListsAmong(files)) {
            std::string problem = ListProblem(files, list);
            std::fprintf(out, "  %s: %s\n", list.c_str(),
                         problem.empty() ? "verifies" : ("does not verify: " + problem).c_str());
        }
    }
    std::fprintf(out, "\nHand-over for the next boot: %s\n", row.handover.c_str());
    std::fprintf(out, "Left behind: %s\n", row.residue.c_str());
    std::fprintf(out, "\nOutcome: %s (%s)\n", row.sound ? "sound" : "NOT SOUND",
                 row.verdict.c_str());
    // 0 when sound, 1 when not.
    return row.sound ? 0 : 1;
}

}  // namespace sim
