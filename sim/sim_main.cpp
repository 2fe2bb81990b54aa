// kelo-sim: runs the updater on a simulated appliance described in a small text file,
// shows the progress the way the web front end reads it, then the outcome: exit
// status and its meaning, the progress records, the update log, syslog, stand-in
// calls and what changed on the boot and factory partitions. For rehearsing an
// upgrade on a workstation, and for the demo. Needs root.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "sim/appliance/appliance.h"
#include "sim/appliance/exit_meaning.h"
#include "sim/package/printable.h"
#include "sim/rehearsal/description.h"
#include "sim/rehearsal/json_report.h"
#include "sim/rehearsal/rehearse_cut.h"
#include "sim/rehearsal/rehearse_disk_error.h"
#include "sim/rehearsal/tree_changes.h"
#include "sim/sweeps/parallel_runs.h"
#include "sim/sweeps/sweep_disk_error.h"
#include "sim/sweeps/sweep_power_cut.h"

namespace {

// Set by OnSignal and passed by pointer to the run, the sweeps and the rehearsals as their cancel
// flag. It is atomic because a signal handler writes it while the main thread reads it.
std::atomic<bool> g_interrupted{false};
bool g_json = false;  // the report is the JSON document: no other line on standard output

// Notes on what kelo-sim does; with --json they go to standard error.
__attribute__((format(printf, 1, 2))) void Say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // g_json is read on every call; main sets it after all usage errors and before its first note.
    std::vfprintf(g_json ? stderr : stdout, format, args);
    va_end(args);
}

void OnSignal(int) {
    // The handler does nothing but store the flag. Whatever work is running sees it through its
    // cancel pointer and stops, and main then returns 130.
    g_interrupted = true;
}

// Printed by -h and --help, followed by the summary of description lines, which completes its
// final line.
constexpr const char *kHelp =
    R"(usage: kelo-sim [--updater PATH] [--quiet] [--json] [--real-time]
                [--power-cut WHEN | --power-cut all]
                [--disk-error CALL:N:ERRNO | --disk-error all] [-j N] [--shard K/N]
                DESCRIPTION [-- ARG...]
       kelo-sim --example

Builds a simulated appliance from DESCRIPTION, runs the updater inside it as root
and reports what happened. Arguments after "--" replace the description's "run"
words after argv[0]. What the description leaves out gets a default for the
package's model, printed in the report (without "run": the package's updater in the
package directory). --json prints the report as one JSON document on standard output
instead (notes go to standard error); --example prints a complete, commented
description. --quiet leaves out the live progress bar. The updater's waits that watch
nothing but signals (its fixed pauses, such as the 5 s before the verification) end
at once, its clocks moved on by what they would have waited; waits on a child or a
pipe stay real; --real-time waits everything out. Exit status: the updater's, or
2 when no appliance could be built (or bad usage), 130 when interrupted by SIGINT,
SIGTERM or SIGHUP (everything is torn down either way).

The package runs as root on this machine, inside the appliance's own namespaces and
root, in a session of its own, without kelo-sim's descriptors or terminal, with only
the loopback and without the capabilities the tool never needs (man kelo-sim:
SECURITY); with those that remain it can still break out. Rehearse a package from
an untrusted source in a virtual machine.

--power-cut WHEN (or "power_cut = WHEN" in the description) rehearses a power cut:
WHEN is "syslog:TEXT" (just after the first syslog message holding TEXT),
"progress:N" (just after the Nth progress record) or "write:N" (just before the
Nth change the run makes to a partition or data volume; an uncut run on a second
appliance lists them, numbered). Everything the run started is frozen there, each
partition is kept as the kernel had written it (what was only in the page cache is
lost), given only what the unit's boot does (to the boot and factory partitions
"boot_check = none", the default, as a real unit: nothing; or "e2fsck -p"; the system
partition gets e2fsck -p; data volumes replay their journal when mounted),
and reported: files old, new or damaged, lost+found, whether each checksum.kelo
verifies. Then the unit starts again and the same run repeats; its exit status is
kelo-sim's. The uncut run's
numbered changes are listed for write:N cuts only. With --json the power-cut report is
one JSON document (uncut, cut, media, rerun).
--power-cut all cuts, one run each, before every change the uncut run makes to a
partition or data volume (cache lost, and again written back), after every progress
record and as each swap pass begins; one row per run (moment, what each partition
holds, whether its lists verify, the boot check, what the next run did), the wall
time, -j, --shard and --json as for --disk-error all; exit 0 only when every row is
sound: every file old or new, every list verifying except in its partition's swap
pass, a hand-over list verifying or absent, the boot check (if any) clean and the
next run ending as the uncut run with everything as it left it.

--disk-error CALL:N:ERRNO (or "disk_error = CALL:N:ERRNO") rehearses a disk that fails
one call: the Nth call of the system call CALL made by the updater itself (the
programs it starts are not counted) fails with ERRNO ("fsync:2:EIO",
"umount2:1:EBUSY"; N+ for that call and every later one, N..M for calls N to M).
A run with a sound disk on a second appliance lists the tool's
calls of that name, numbered. The report says which call failed, what each partition
holds and whether the outcome is sound: exit 0 with everything as after the sound run,
or a non-zero exit with a failure record, the old boot files, no hand-over for the
next boot, nothing mounted and the install flag lowered. Exit status: 0 sound, 1 not.
--disk-error all fails every flush, rename, mount and unmount of the sound run and the
first, middle and last call of every other kind, one run each, N appliances at a time
(-j N, default: the number of cores), and prints one row per run and the wall time
(--json: one document); exit 0 only when every row is sound. --shard K/N runs only
the runs numbered K, K+N, K+2N... (one machine of N in a CI matrix).

Description lines ("key [subject] = value", # for comments):
)";

// Maps the stage letter of a progress record to the name the bar shows; any other letter shows as
// "?".
const char *StageName(char letter) {
    switch (letter) {
        case 'A':
            return "preparation";
        case 'P':
            return "boot device update";
        case 'C':
            return "system archive hand-over";
        case 'R':
            return "completed";
        case 'S':
            return "completed (-s)";
        default:
            return "?";
    }
}

// What the front end takes from a record: the letter and the number between the
// first two colons; whatever follows the second colon is ignored.
bool ReadRecord(const std::string &record, char *letter, int *value) {
    // Example: "P:45:x" has its first colon at 1 and its second at 4, giving letter P and value
    // 45. "P45" and "AB:3:" are both rejected, because the first colon must sit at index 1.
    size_t first = record.find(':');
    size_t second = first == std::string::npos ? first : record.find(':', first + 1);
    if (first != 1 || second == std::string::npos) return false;
    *letter = record[0];
    *value = std::atoi(record.substr(first + 1, second - first - 1).c_str());
    return true;
}

std::string Bar(char letter, int value) {
    // Twenty cells of five percent each: 45 fills 9, anything above 100 fills all 20, and a
    // negative value, which marks a failure, fills none.
    int filled = value < 0 ? 0 : value > 100 ? 20 : value / 5;
    std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(20 - filled), '.') + "]";
    char text[128];
    if (value < 0)
        std::snprintf(text, sizeof text, "%s %s %4d  failed in the %s stage", bar.c_str(),
                      sim::Printable({&letter, 1}).c_str(), value, StageName(letter));
    else
        std::snprintf(text, sizeof text, "%s %s %3d%%  %s", bar.c_str(),
                      sim::Printable({&letter, 1}).c_str(), value, StageName(letter));
    return text;
}

void PrintDiff(const char *title, const sim::TreeState &before, const sim::TreeState &after) {
    std::printf("\n%s:\n", title);
    std::vector<sim::TreeChange> changes = sim::ChangesBetween(before, after);
    for (const auto &c : changes) {
        // Changed files show both sizes; added files show their new size and removed files their
        // old one.
        if (c.kind == "changed")
            std::printf("  changed  %-28s %llu -> %llu bytes\n", sim::Printable(c.name).c_str(),
                        static_cast<unsigned long long>(c.before),
                        static_cast<unsigned long long>(c.after));
        else
            std::printf("  %-8s %-28s %llu bytes\n", c.kind.c_str(), sim::Printable(c.name).c_str(),
                        static_cast<unsigned long long>(c.kind == "added" ? c.after : c.before));
    }
    // With no change, the count of files after the run is shown instead.
    if (changes.empty()) std::printf("  no change (%zu files)\n", after.size());
}

// What the run handed to the next boot: the hand-over files on every data volume and the
// recovery copy in the installed system.
void PrintHandover(sim::Appliance &app, const sim::ApplianceConfig &config) {
    for (const auto &v : config.volumes) {
        sim::RunOptions ls;
        // ls runs inside the appliance, so the listing shows the appliance's view of the mount
        // point rather than this machine's directory of the same name.
        ls.args = {"ls", "-l", v.mountPoint};
        ls.program = "/bin/ls";
        ls.trace = false;
        std::string listing = app.Run(ls).out;
        std::string shown;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            // Only lines naming hand-over files are kept; the leading space matches the name as a
            // field of the ls -l line.
            if (line.find(" KeloUpgrade") != std::string::npos ||
                line.find(" checksum.kelo") != std::string::npos) {
                shown += "  " + sim::Printable(line) + "\n";
            }
        }
        // A volume with no hand-over file prints nothing, not even its heading.
        if (shown.empty()) continue;
        std::printf("\nHand-over files in %s:\n%s", v.mountPoint.c_str(), shown.c_str());
        if (auto list = app.ReadFile(v.mountPoint + "/checksum.kelo")) {
            std::printf("  checksum.kelo: %s", sim::PrintableLines(*list).c_str());
        }
    }
    for (const auto &disk : config.disks) {
        if (disk.fs != sim::PartitionFs::Ext2) continue;
        std::string shown;
        for (const auto &[name, content] : app.PartitionFiles(disk.device)) {
            // Recovery copies are the files under .kelo/patch/ on each ext2 disk. Only their names
            // and sizes are shown, never their contents.
            if (name.rfind(".kelo/patch/", 0) == 0) {
                shown += "  " + sim::Printable(name) + " (" + std::to_string(content.size()) +
                         " bytes)\n";
            }
        }
        if (!shown.empty()) {
            std::printf("\nRecovery copy on %s:\n%s", disk.device.c_str(), shown.c_str());
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string updater;
    std::string descriptionPath;
    std::vector<std::string> extraArgs;
    bool haveExtra = false;
    bool quiet = false;
    bool json = false;
    bool realTime = false;
    std::string powerCutText;
    std::string diskErrorText;
    sim::SweepOptions sweepOptions;
    // The default for -j is the number of online processors; a later -j replaces it.
    sweepOptions.jobs = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // After "--" every word, even one that looks like an option, belongs to the run.
        if (haveExtra) {
            extraArgs.push_back(a);
        } else if (a == "--") {
            haveExtra = true;
        } else if (a == "--updater" && i + 1 < argc) {
            updater = argv[++i];
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--real-time") {
            realTime = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--example") {
            // --example and --help act at once, so words after them are never read; argc above 2
            // means some other word was given, before or after.
            if (argc > 2)
                std::fprintf(stderr,
                             "kelo-sim: --example prints the example; the other "
                             "arguments are ignored\n");
            std::printf("%s", sim::ExampleDescription());
            return 0;
        } else if (a == "--power-cut" && i + 1 < argc) {
            powerCutText = argv[++i];
        } else if (a == "--disk-error" && i + 1 < argc) {
            diskErrorText = argv[++i];
        } else if (a == "-j" && i + 1 < argc) {
            // atoi turns a non-number into 0, which the check below rejects with status 2.
            sweepOptions.jobs = std::atoi(argv[++i]);
            if (sweepOptions.jobs < 1) {
                std::fprintf(stderr, "kelo-sim: -j needs a number from 1\n");
                return 2;
            }
        } else if (a == "--shard" && i + 1 < argc) {
            if (!sim::ParseShard(argv[++i], &sweepOptions.shard, &sweepOptions.shards)) {
                std::fprintf(stderr, "kelo-sim: --shard is K/N with K from 1 to N\n");
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            if (argc > 2)
                std::fprintf(stderr,
                             "kelo-sim: %s prints the help; the other arguments are "
                             "ignored\n",
                             a.c_str());
            std::printf("%s", kHelp);
            // Completes the help with one line per kind of description entry, as ParseDescription
            // reads them.
            std::printf("%s", R"(  root_size = 512M   boot_size = 16M   factory_size = 16M
  boot_file NAME = TEXT | boot_copy NAME = HOSTPATH | factory_file ... | factory_copy ...
  disk /dev/md0 = 64M          volume /volume1 = 256M [ro]
  version KEY = VALUE          keloinfo KEY = VALUE
  installer = yes|no           install_flag = 0          hw_version = KS1621+
  sfdisk = TEXT                standin = /path           fail PROGRAM = 2,3|always [status N]
  hwmgrd = yes                 copy|package /path = HOSTPATH      file /path = TEXT
  run = /volume1/upd@te/updater -v /volume1                      cwd = /volume1/upd@te
  power_cut = syslog:TEXT | progress:N | write:N      boot_check = none | e2fsck -p
  disk_error = CALL:N:ERRNO
)");
            return 0;
        } else if (descriptionPath.empty()) {
            descriptionPath = a;
        } else {
            std::fprintf(stderr, "kelo-sim: unexpected argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Every other usage error exits with 2 before anything is built.
    if (descriptionPath.empty()) {
        std::fprintf(stderr, "kelo-sim: no description given (see --help)\n");
        return 2;
    }
    // Read and closed at once, and never inherited: a descriptor of this machine's files
    // that reached the appliance would open any of them by handle.
    std::string text;
    {
        kelo::UniqueFd in(::open(descriptionPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid() || !kelo::ReadAll(in.get(), &text)) {
            std::fprintf(stderr, "kelo-sim: cannot read %s\n", descriptionPath.c_str());
            return 2;
        }
    }
    // The description's own directory goes to ParseDescription as hostDir: "desc/unit.txt" gives
    // "desc", a bare "unit.txt" gives ".", and "/unit.txt" gives an empty string.
    std::string hostDir = descriptionPath.find('/') == std::string::npos
                              ? "."
                              : descriptionPath.substr(0, descriptionPath.rfind('/'));
    sim::Description d;
    std::string error;
    if (!sim::ParseDescription(text, hostDir, &d, &error)) {
        std::fprintf(stderr, "kelo-sim: %s: %s\n", descriptionPath.c_str(), error.c_str());
        return 2;
    }
    // --updater replaces the description's binary before ApplyDefaults runs, so the defaults are
    // worked out with it in place.
    if (!updater.empty()) d.config.updaterBinary = updater;
    sim::ApplyDefaults(&d);
    if (haveExtra) {
        // Keeps argv[0], from the description or its default, and replaces the rest with the words
        // after "--".
        d.args.resize(1);
        d.args.insert(d.args.end(), extraArgs.begin(), extraArgs.end());
    }
    // "all" selects a sweep and is never parsed as a moment. Any other text is parsed into
    // d.powerCut and replaces a cut from the description's power_cut line.
    const bool cutSweep = powerCutText == "all";
    if (!powerCutText.empty() && !cutSweep &&
        !sim::ParsePowerCut(powerCutText, &d.powerCut, &error)) {
        std::fprintf(stderr, "kelo-sim: %s\n", error.c_str());
        return 2;
    }
    const bool sweep = diskErrorText == "all";
    // At this point d.diskError holds only the description's disk_error line, so this catches that
    // line together with a cut sweep. The check further down covers the command-line forms.
    if (cutSweep && (sweep || d.diskError.Armed())) {
        std::fprintf(stderr, "kelo-sim: one sweep at a time\n");
        return 2;
    }
    if (!diskErrorText.empty() && !sweep &&
        !sim::ParseDiskError(diskErrorText, &d.diskError, &error)) {
        std::fprintf(stderr, "kelo-sim: %s\n", error.c_str());
        return 2;
    }
    // Rejects a disk-error sweep together with a single cut, and a single disk error together with
    // --json or any armed cut, whether each came from the command line or the description.
    if ((sweep && d.powerCut.Armed()) || (d.diskError.Armed() && (json || d.powerCut.Armed()))) {
        std::fprintf(stderr,
                     "kelo-sim: a disk error is rehearsed without a power cut, and only the "
                     "sweep (--disk-error all) has a JSON report\n");
        return 2;
    }
    sweepOptions.json = json;
    sweepOptions.cancel = &g_interrupted;
    // Options that a combination leaves without effect say so rather than vanish.
    const std::string program = sim::RunProgram(d);
    // RunProgram gives the program the run actually starts. When it is not kUpdaterPath, the
    // binary from --updater is placed but never started.
    if (!updater.empty() && program != sim::kUpdaterPath)
        std::fprintf(stderr,
                     "kelo-sim: --updater is ignored: it is placed at %s, and the run starts %s\n",
                     sim::kUpdaterPath, program.c_str());
    // Every rehearsal and sweep, and --json, run without the live bar, so --quiet changes nothing
    // there.
    if (quiet && (json || d.powerCut.Armed() || cutSweep || sweep || d.diskError.Armed()))
        std::fprintf(stderr, "kelo-sim: --quiet is ignored: %s shows no progress bar\n",
                     json                               ? "--json"
                     : (d.powerCut.Armed() || cutSweep) ? "a power-cut rehearsal"
                                                        : "a disk-error rehearsal");

    // Zero-initialised: an empty mask and no flags. All three signals only set the flag.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal ends the rehearsal the same way, with the appliance torn down.
    sigaction(SIGHUP, &sa, nullptr);

    // Set only now, once all usage errors have been written straight to stderr.
    g_json = json;
    Say("Building the simulated appliance...\n");
    if (!d.defaults.empty()) {
        Say("Defaults for what the description leaves out (a line of the same form overrides):\n");
        for (const auto &line : d.defaults) Say("  %s\n", line.c_str());
    }
    // Virtual time is the default; --real-time turns it off for every kind of run below.
    d.virtualTime = !realTime;
    if (d.virtualTime)
        Say("Waits: the updater's pauses end at once and its clocks move on by what they would "
            "have waited (--real-time waits them out).\n");
    // Flushed so these notes come out before any output from the work that follows, which may
    // write through other paths.
    std::fflush(stdout);
    try {
        // A single cut armed here, from --power-cut or the description, is handled before any
        // sweep and returns its own status.
        if (d.powerCut.Armed()) {
            sim::CutRehearsal r =
                sim::RehearseCut(d, d.powerCut, &g_interrupted, [](const std::string &base) {
                    Say("Appliance built in %s\n", base.c_str());
                    std::fflush(stdout);
                });
            if (r.interrupted) {
                Say("\nInterrupted; the appliance has been torn down.\n");
                return 130;
            }
            if (json)
                std::printf("%s", sim::CutRehearsalJson(d, r).c_str());
            else
                sim::PrintCutRehearsal(r, stdout);
            return sim::CutRehearsalStatus(r);
        }
        // Each sweep prints its own rows and returns 0 only when every row is sound.
        if (sweep || cutSweep) {
            const int status = sweep ? sim::SweepDiskErrors(d, sweepOptions, stdout)
                                     : sim::SweepPowerCuts(d, sweepOptions, stdout);
            // An interrupted sweep returns 130 whatever status it computed.
            if (g_interrupted) {
                Say("\nInterrupted; the sweep's appliances have been torn down.\n");
                return 130;
            }
            return status;
        }
        if (d.diskError.Armed()) {
            // Status 0 means the outcome was sound and 1 means it was not, unless a signal
            // interrupted the runs.
            const int status = sim::RehearseDiskError(d, d.diskError, stdout, &g_interrupted);
            if (g_interrupted) {
                Say("\nInterrupted; the appliances have been torn down.\n");
                return 130;
            }
            return status;
        }
        sim::Appliance app(d.config);
        Say("Appliance built in %s\n", app.BaseDir().c_str());
        std::fflush(stdout);
        // A signal that arrived during the build is noticed here, before anything runs.
        if (g_interrupted) {
            Say("Interrupted; the appliance has been torn down.\n");
            return 130;
        }
        // Every partition and volume, looked at before and after the run.
        struct Place {
            std::string kind, where;
            sim::TreeState before;
        };
        // Boot and factory always come first, so places[0] and places[1] are the two that the text
        // report diffs at its end.
        std::vector<Place> places = {{"boot", d.config.boot.device, {}},
                                     {"factory", d.config.factory.device, {}}};
        for (const auto &disk : d.config.disks) {
            if (disk.fs == sim::PartitionFs::Ext2) places.push_back({"disk", disk.device, {}});
        }
        for (const auto &v : d.config.volumes) places.push_back({"volume", v.mountPoint, {}});
        auto look = [&app](const Place &p) {
            // Volumes are compared by stat results (inode, times and size) without reading their
            // contents; partitions are compared by their full file contents.
            return p.kind == "volume" ? sim::StateOfStatus(app.TreeStatus(p.where))
                                      : sim::StateOfFiles(app.PartitionFiles(p.where));
        };
        for (auto &p : places) p.before = look(p);

        sim::RunOptions run;
        run.args = d.args;
        run.cwd = d.cwd;
        run.program = program;
        run.cancel = &g_interrupted;
        run.virtualTime = d.virtualTime;
        // Checked before the run, so an exit of 127 can be told apart from the updater's own 127.
        const bool missing = !app.Exists(program);
        if (missing) Say("The program to run, %s, is missing in the appliance.\n", program.c_str());
        std::string shown;
        const bool tty = ::isatty(1) != 0;
        // Every 100 ms the callback reads the progress file the way the front end does and prints
        // only when the bar text changes.
        run.tickMs = 100;
        run.onTick = [&] {
            std::string record = app.ReadFile(sim::kProgressFile).value_or("");
            char letter = 0;
            int value = 0;
            if (!ReadRecord(record, &letter, &value)) return;
            std::string bar = Bar(letter, value);
            // With --quiet or --json the record is still read, but shown stays empty and nothing
            // is printed.
            if (bar == shown || quiet || json) return;
            shown = bar;
            // On a terminal the bar is redrawn in place after a carriage return, padded to 70
            // columns to cover a longer earlier line; otherwise each new bar gets a line of its
            // own.
            std::printf(tty ? "\r%-70s" : "%s\n", bar.c_str());
            std::fflush(stdout);
        };
        std::string words;
        for (const auto &w : run.args) words += (words.empty() ? "" : " ") + w;
        Say("Running as root inside the appliance: %s   (in %s)\n", words.c_str(), run.cwd.c_str());
        // The live bar is left out with --quiet and --json; so is what stands for it.
        const bool bar = !quiet && !json;
        if (bar)
            Say("Progress, read from %s the way the web front end reads it:\n", sim::kProgressFile);
        std::fflush(stdout);
        sim::RunResult r = app.Run(run);
        // One more tick after the run catches a last record written after the final timed tick.
        run.onTick();
        // Ends the redrawn line, so later output starts on a fresh line.
        if (!shown.empty() && tty) Say("\n");
        if (shown.empty() && bar) Say("  (no progress record was written)\n");
        if (g_interrupted) {
            Say("\nInterrupted; the appliance has been torn down.\n");
            return 130;
        }
        // Same convention as the rehearsals: signal 15 gives 143, and a normal exit gives its own
        // status.
        const int status = r.termSignal != 0 ? 128 + r.termSignal : r.exitStatus;
        const std::string meaning = missing && r.exitStatus == 127
                                        ? "the program to run is missing: " + program
                                        : sim::RunMeaning(r);

        if (json) {
            sim::RehearsalReport report;
            report.description = &d;
            report.run = &r;
            report.meaning = meaning;
            // A file missing in the appliance is passed as an empty optional rather than as empty
            // text.
            report.updateLog = app.ReadFile(sim::kUpdateLogFile);
            report.messageFile = app.ReadFile(sim::kMessageFile);
            for (const auto &p : places) {
                // Each place is looked at again after the run; only its file count and its changes
                // go into the report.
                sim::TreeState after = look(p);
                report.places.push_back(
                    {p.kind, p.where, after.size(), sim::ChangesBetween(p.before, after)});
            }
            std::printf("%s", sim::RehearsalJson(report).c_str());
            return status;
        }

        if (r.termSignal != 0) {
            std::printf("\nThe updater was killed by signal %d (%s).\n", r.termSignal,
                        strsignal(r.termSignal));
        } else {
            std::printf("\nExit status: %d  (%s)\n", r.exitStatus, meaning.c_str());
        }
        std::printf("\nProgress records, every one in the order written:\n");
        if (r.progress.empty()) std::printf("  none\n");
        for (const auto &p : r.progress) {
            char letter = 0;
            int value = 0;
            // Records the front end could not read are skipped rather than printed raw.
            if (ReadRecord(p, &letter, &value))
                std::printf("  %s %d\n", sim::Printable({&letter, 1}).c_str(), value);
        }
        // Everything from inside is shown escaped: a terminal's escape sequences in it
        // could otherwise rewrite the lines above, the exit status among them.
        if (!r.out.empty())
            std::printf("\nStandard output of the updater:\n%s",
                        sim::PrintableLines(r.out).c_str());
        if (!r.err.empty())
            std::printf("\nStandard error of the updater:\n%s", sim::PrintableLines(r.err).c_str());
        const auto log = app.ReadFile(sim::kUpdateLogFile);
        std::printf("\nUpdate log %s:\n%s", sim::kUpdateLogFile,
                    log ? sim::PrintableLines(*log).c_str() : "  (none)\n");
        if (auto msg = app.ReadFile(sim::kMessageFile))
            std::printf("\nMessage file %s:\n%s", sim::kMessageFile,
                        sim::PrintableLines(*msg).c_str());
        std::printf("\nSyslog:\n");
        // Every syslog message is listed in the order the run recorded it, with its severity name.
        for (const auto &m : r.syslog)
            std::printf("  %-7s %s\n", m.SeverityName(), sim::Printable(m.text).c_str());
        if (!r.calls.empty()) {
            std::printf("\nStand-in programs called:\n");
            for (const auto &c : r.calls) {
                std::string args;
                for (const auto &a : c.args) args += " " + sim::Printable(a);
                std::printf("  %s%s%s\n", sim::Printable(c.program).c_str(), args.c_str(),
                            c.failed ? "   (failed as planned)" : "");
            }
        }
        // The text report diffs only boot and factory; other disks and volumes appear only through
        // their hand-over and recovery files.
        PrintDiff(("Boot partition " + d.config.boot.device).c_str(), places[0].before,
                  look(places[0]));
        PrintDiff(("Factory partition " + d.config.factory.device).c_str(), places[1].before,
                  look(places[1]));
        PrintHandover(app, d.config);
        return status;
    } catch (const sim::SkipError &e) {
        std::fprintf(stderr, "kelo-sim: this machine cannot host the simulated appliance: %s\n",
                     e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kelo-sim: %s\n", e.what());
        return 2;
    }
}
