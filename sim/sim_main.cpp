// kelo-sim: runs the updater on a simulated appliance described in a small text file,
// shows the progress the way the web front end reads it, then the outcome: exit
// status and its meaning, the progress records, the update log, syslog, stand-in
// calls and what changed on the boot and factory partitions. For rehearsing an
// upgrade on a workstation, and for the demo. Needs root.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/appliance.h"
#include "sim/description.h"
#include "sim/exit_meaning.h"

namespace {

std::atomic<bool> g_interrupted{false};

void OnSignal(int) {
    g_interrupted = true;
}

constexpr const char *kHelp = R"(usage: kelo-sim [--updater PATH] [--quiet] DESCRIPTION [-- ARG...]

Builds a simulated appliance from DESCRIPTION, runs the updater inside it as root
and reports what happened. Arguments after "--" replace the description's "run"
words after argv[0]. Exit status: the updater's, or 2 when no appliance could be
built, 130 when interrupted (everything is torn down either way).

Description lines ("key [subject] = value", # for comments):
)";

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
    size_t first = record.find(':');
    size_t second = first == std::string::npos ? first : record.find(':', first + 1);
    if (first != 1 || second == std::string::npos) return false;
    *letter = record[0];
    *value = std::atoi(record.substr(first + 1, second - first - 1).c_str());
    return true;
}

std::string Bar(char letter, int value) {
    int filled = value < 0 ? 0 : value > 100 ? 20 : value / 5;
    std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(20 - filled), '.') + "]";
    char text[128];
    if (value < 0)
        std::snprintf(text, sizeof text, "%s %c %4d  failed in the %s stage", bar.c_str(), letter,
                      value, StageName(letter));
    else
        std::snprintf(text, sizeof text, "%s %c %3d%%  %s", bar.c_str(), letter, value,
                      StageName(letter));
    return text;
}

void PrintDiff(const char *title, const std::map<std::string, std::string> &before,
               const std::map<std::string, std::string> &after) {
    std::printf("\n%s:\n", title);
    bool any = false;
    for (const auto &[name, content] : after) {
        auto it = before.find(name);
        if (it == before.end()) {
            std::printf("  added    %-28s %zu bytes\n", name.c_str(), content.size());
            any = true;
        } else if (it->second != content) {
            std::printf("  changed  %-28s %zu -> %zu bytes\n", name.c_str(), it->second.size(),
                        content.size());
            any = true;
        }
    }
    for (const auto &[name, content] : before) {
        if (after.count(name) == 0) {
            std::printf("  removed  %-28s %zu bytes\n", name.c_str(), content.size());
            any = true;
        }
    }
    if (!any) std::printf("  no change (%zu files)\n", after.size());
}

const char *SeverityName(int severity) {
    static const char *names[] = {"emerg",   "alert",  "crit", "err",
                                  "warning", "notice", "info", "debug"};
    return names[severity & 7];
}

// What the run handed to the next boot: the hand-over files on every data volume and the
// recovery copy in the installed system.
void PrintHandover(sim::Appliance &app, const sim::ApplianceConfig &config) {
    for (const auto &v : config.volumes) {
        sim::RunOptions ls;
        ls.args = {"ls", "-l", v.mountPoint};
        ls.program = "/bin/ls";
        ls.trace = false;
        std::string listing = app.Run(ls).out;
        std::string shown;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" KeloUpgrade") != std::string::npos ||
                line.find(" checksum.kelo") != std::string::npos) {
                shown += "  " + line + "\n";
            }
        }
        if (shown.empty()) continue;
        std::printf("\nHand-over files in %s:\n%s", v.mountPoint.c_str(), shown.c_str());
        if (auto list = app.ReadFile(v.mountPoint + "/checksum.kelo")) {
            std::printf("  checksum.kelo: %s", list->c_str());
        }
    }
    for (const auto &disk : config.disks) {
        if (disk.fs != sim::PartitionFs::Ext2) continue;
        std::string shown;
        for (const auto &[name, content] : app.PartitionFiles(disk.device)) {
            if (name.rfind(".kelo/patch/", 0) == 0) {
                shown += "  " + name + " (" + std::to_string(content.size()) + " bytes)\n";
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
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (haveExtra) {
            extraArgs.push_back(a);
        } else if (a == "--") {
            haveExtra = true;
        } else if (a == "--updater" && i + 1 < argc) {
            updater = argv[++i];
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "-h" || a == "--help") {
            std::printf("%s", kHelp);
            std::printf("%s", R"(  root_size = 512M   boot_size = 16M   factory_size = 16M
  boot_file NAME = TEXT | boot_copy NAME = HOSTPATH | factory_file ... | factory_copy ...
  disk /dev/md0 = 64M          volume /volume1 = 256M [ro]
  version KEY = VALUE          keloinfo KEY = VALUE
  installer = yes|no           install_flag = 0          hw_version = KS1621+
  sfdisk = TEXT                standin = /path           fail PROGRAM = 2,3|always [status N]
  hwmgrd = yes                 copy|package /path = HOSTPATH      file /path = TEXT
  run = /volume1/upd@te/updater -v /volume1                      cwd = /volume1/upd@te
)");
            return 0;
        } else if (descriptionPath.empty()) {
            descriptionPath = a;
        } else {
            std::fprintf(stderr, "kelo-sim: unexpected argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (descriptionPath.empty()) {
        std::fprintf(stderr, "kelo-sim: no description given (see --help)\n");
        return 2;
    }
    std::ifstream in(descriptionPath);
    if (!in) {
        std::fprintf(stderr, "kelo-sim: cannot read %s\n", descriptionPath.c_str());
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string hostDir = descriptionPath.find('/') == std::string::npos
                              ? "."
                              : descriptionPath.substr(0, descriptionPath.rfind('/'));
    sim::Description d;
    std::string error;
    if (!sim::ParseDescription(text.str(), hostDir, &d, &error)) {
        std::fprintf(stderr, "kelo-sim: %s: %s\n", descriptionPath.c_str(), error.c_str());
        return 2;
    }
    if (!updater.empty()) d.config.updaterBinary = updater;
    if (haveExtra) {
        d.args.resize(1);
        d.args.insert(d.args.end(), extraArgs.begin(), extraArgs.end());
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::printf("Building the simulated appliance...\n");
    std::fflush(stdout);
    try {
        sim::Appliance app(d.config);
        std::printf("Appliance built in %s\n", app.BaseDir().c_str());
        if (g_interrupted) {
            std::printf("Interrupted; the appliance has been torn down.\n");
            return 130;
        }
        auto bootBefore = app.PartitionFiles(d.config.boot.device);
        auto factoryBefore = app.PartitionFiles(d.config.factory.device);

        sim::RunOptions run;
        run.args = d.args;
        run.cwd = d.cwd;
        run.program = !d.args[0].empty() && d.args[0][0] == '/' ? d.args[0] : sim::kUpdaterPath;
        run.cancel = &g_interrupted;
        std::string shown;
        const bool tty = ::isatty(1) != 0;
        run.tickMs = 100;
        run.onTick = [&] {
            std::string record = app.ReadFile(sim::kProgressFile).value_or("");
            char letter = 0;
            int value = 0;
            if (!ReadRecord(record, &letter, &value)) return;
            std::string bar = Bar(letter, value);
            if (bar == shown || quiet) return;
            shown = bar;
            std::printf(tty ? "\r%-70s" : "%s\n", bar.c_str());
            std::fflush(stdout);
        };
        std::string words;
        for (const auto &w : run.args) words += (words.empty() ? "" : " ") + w;
        std::printf("Running as root inside the appliance: %s   (in %s)\n", words.c_str(),
                    run.cwd.c_str());
        std::printf("Progress, read from %s the way the web front end reads it:\n",
                    sim::kProgressFile);
        std::fflush(stdout);
        sim::RunResult r = app.Run(run);
        run.onTick();
        if (!shown.empty() && tty) std::printf("\n");
        if (shown.empty()) std::printf("  (no progress record was written)\n");
        if (g_interrupted) {
            std::printf("\nInterrupted; the appliance has been torn down.\n");
            return 130;
        }

        if (r.termSignal != 0) {
            std::printf("\nThe updater was killed by signal %d (%s).\n", r.termSignal,
                        strsignal(r.termSignal));
        } else {
            char stage = 0;
            int value = 0;
            if (!r.progress.empty()) (void)ReadRecord(r.progress.back(), &stage, &value);
            std::printf("\nExit status: %d  (%s)\n", r.exitStatus,
                        sim::ExitMeaning(r.exitStatus, stage).c_str());
        }
        std::printf("\nProgress records, every one in the order written:\n");
        if (r.progress.empty()) std::printf("  none\n");
        for (const auto &p : r.progress) {
            char letter = 0;
            int value = 0;
            if (ReadRecord(p, &letter, &value)) std::printf("  %c %d\n", letter, value);
        }
        if (!r.out.empty()) std::printf("\nStandard output of the updater:\n%s", r.out.c_str());
        if (!r.err.empty()) std::printf("\nStandard error of the updater:\n%s", r.err.c_str());
        std::printf("\nUpdate log %s:\n%s", sim::kUpdateLogFile,
                    app.ReadFile(sim::kUpdateLogFile).value_or("  (none)\n").c_str());
        if (auto msg = app.ReadFile(sim::kMessageFile))
            std::printf("\nMessage file %s:\n%s", sim::kMessageFile, msg->c_str());
        std::printf("\nSyslog:\n");
        for (const auto &m : r.syslog)
            std::printf("  %-7s %s\n", SeverityName(m.Severity()), m.text.c_str());
        if (!r.calls.empty()) {
            std::printf("\nStand-in programs called:\n");
            for (const auto &c : r.calls) {
                std::string args;
                for (const auto &a : c.args) args += " " + a;
                std::printf("  %s%s%s\n", c.program.c_str(), args.c_str(),
                            c.failed ? "   (failed as planned)" : "");
            }
        }
        PrintDiff(("Boot partition " + d.config.boot.device).c_str(), bootBefore,
                  app.PartitionFiles(d.config.boot.device));
        PrintDiff(("Factory partition " + d.config.factory.device).c_str(), factoryBefore,
                  app.PartitionFiles(d.config.factory.device));
        PrintHandover(app, d.config);
        return r.termSignal != 0 ? 128 + r.termSignal : r.exitStatus;
    } catch (const sim::SkipError &e) {
        std::fprintf(stderr, "kelo-sim: this machine cannot host the simulated appliance: %s\n",
                     e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kelo-sim: %s\n", e.what());
        return 2;
    }
}
