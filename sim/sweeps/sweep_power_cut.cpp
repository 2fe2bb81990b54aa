#include "sim/sweeps/sweep_power_cut.h"

#include <json-c/json.h>

#include <chrono>
#include <sstream>

#include "sim/appliance/exit_meaning.h"
#include "sim/rehearsal/cut_report.h"
#include "sim/rehearsal/rehearse_disk_error.h"

namespace sim {
namespace {

using Writes = std::vector<MediumWrite>;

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
    int start = -1;
    int end = -1;
    [[nodiscard]] bool Holds(int k) const { return start >= 0 && start < k && k <= end; }
};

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
        if ((x.medium == medium || x.medium == "*") && IsFlush(x)) {
            s.end = i;
            break;
        }
    }
    if (s.end < 0) s.end = static_cast<int>(w.size());
    return s;
}

struct CutRow {
    std::string when;    // the moment as --power-cut reads it
    std::string moment;  // what the run was doing
    std::string media;   // per partition: files old/new/bad and the list
    std::string repair;  // e2fsck
    std::string rerun;   // what the next run did
    bool sound = false;
    std::string verdict;
};

constexpr char kSep = '\x1f';

std::string Serialize(const CutRow &r) {
    std::ostringstream out;
    out << r.when << kSep << r.moment << kSep << r.media << kSep << r.repair << kSep << r.rerun
        << kSep << (r.sound ? 1 : 0) << kSep << r.verdict;
    return out.str();
}

CutRow Deserialize(const std::string &text, const std::string &when) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t sep; (sep = text.find(kSep, start)) != std::string::npos; start = sep + 1)
        f.push_back(text.substr(start, sep - start));
    f.push_back(text.substr(start));
    CutRow r;
    r.when = when;
    if (f.size() != 7) {
        r.verdict = "the run's report was lost";
        return r;
    }
    r.moment = f[1];
    r.media = f[2];
    r.repair = f[3];
    r.rerun = f[4];
    r.sound = f[5] == "1";
    r.verdict = f[6];
    return r;
}

std::string Short(const std::string &device) {
    size_t slash = device.rfind('/');
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

struct Sound {
    UnitLook before, after;
    Writes writes;
    int exitStatus = -1;
};

CutRow RunCut(const Description &d, const PowerCut &cut, const Sound &sound,
              const std::atomic<bool> *cancel) {
    CutRow row;
    row.when = cut.Text();
    Appliance app(d.config);
    RunOptions run = RunOfDescription(d, cancel);
    run.powerCut = cut;
    RunResult r = app.Run(run);
    std::string wrong;
    if (!r.cut.happened) {
        row.moment = "the run ended first";
    } else {
        row.moment = r.cut.moment;
        const int k = static_cast<int>(r.cut.writes.size());
        UnitLook now = LookAtUnit(app);
        for (const auto &[device, files] : now.partitions) {
            FileVerdicts v = ClassifyFiles(files, sound.before.partitions.at(device),
                                           sound.after.partitions.at(device));
            std::string lists;
            for (const auto &list : ListsAmong(files)) {
                // A list still being made in a staging directory vouches for nothing yet.
                if (list.find(".kelo-new/") != std::string::npos) continue;
                std::string problem = ListProblem(files, list);
                if (problem.empty()) continue;
                if (SwapWindow(sound.writes, device).Holds(k)) {
                    lists += " list in swap";
                    continue;
                }
                lists += " " + list + " " + problem;
                wrong += Short(device) + ": " + list + " does not verify; ";
            }
            row.media += Short(device) + " old " + std::to_string(v.old.size()) + " new " +
                         std::to_string(v.fresh.size()) + " bad " +
                         std::to_string(v.damaged.size() + v.missing.size()) + lists + "; ";
            if (!v.damaged.empty() || !v.missing.empty())
                wrong += Short(device) + ": " + JoinNames(v.damaged) + " " + JoinNames(v.missing) +
                         " neither old nor new; ";
        }
        for (const auto &m : r.cut.media) {
            if (m.fsckStatus < 0) continue;
            row.repair += Short(m.medium) + " " + std::to_string(m.fsckStatus) + " ";
            if (m.fsckStatus > 1) wrong += Short(m.medium) + " not repaired; ";
        }
        r = app.Run(RunOfDescription(d, cancel));
    }
    UnitLook after = LookAtUnit(app);
    const bool same =
        after.partitions == sound.after.partitions &&
        ComparableHandover(after.handover) == ComparableHandover(sound.after.handover);
    const int status = r.termSignal != 0 ? 128 + r.termSignal : r.exitStatus;
    row.rerun = "exit " + std::to_string(status) + (same ? ", as uncut" : ", differs");
    if (status != sound.exitStatus || !same) wrong += "the next run did not end as the uncut run; ";
    row.sound = wrong.empty();
    row.verdict = wrong.empty() ? "sound" : wrong.substr(0, wrong.size() - 2);
    return row;
}

}  // namespace

int SweepPowerCuts(const Description &d, const SweepOptions &options, std::FILE *out) {
    const auto start = std::chrono::steady_clock::now();
    Sound sound;
    int records = 0;
    {
        Appliance app(d.config);
        // Where the sound run builds its appliance, for whoever watches the rehearsal.
        std::fprintf(stderr, "Appliance built in %s\n", app.BaseDir().c_str());
        sound.before = LookAtUnit(app);
        RunOptions run = RunOfDescription(d, options.cancel);
        run.watchWrites = true;
        RunResult r = app.Run(run);
        if (options.cancel != nullptr && *options.cancel) return 130;
        sound.after = LookAtUnit(app);
        sound.writes = r.cut.writes;
        sound.exitStatus = r.termSignal != 0 ? 128 + r.termSignal : r.exitStatus;
        records = static_cast<int>(r.progress.size());
    }
    std::vector<PowerCut> all;
    for (int i = 1; i <= static_cast<int>(sound.writes.size()); ++i) {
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
        PowerCut c;
        c.atSyslog = pass;
        all.push_back(c);
    }
    std::vector<size_t> mine = ShardOf(all.size(), options.shard, options.shards);
    if (!options.json) {
        std::fprintf(out,
                     "Power-cut sweep: exit %d uncut, %zu changes, %d progress records; %zu cuts",
                     sound.exitStatus, sound.writes.size(), records, all.size());
        if (options.shards > 1)
            std::fprintf(out, ", %zu of them in shard %d/%d", mine.size(), options.shard,
                         options.shards);
        std::fprintf(out, ", %d at a time\n\n", options.jobs);
        std::fflush(out);
    }
    std::vector<std::string> texts = RunApart(
        mine.size(), options.jobs,
        [&](size_t i) {
            try {
                return Serialize(RunCut(d, all[mine[i]], sound, options.cancel));
            } catch (const std::exception &e) {
                CutRow row;
                row.verdict = std::string("no run: ") + e.what();
                return Serialize(row);
            }
        },
        options.cancel);
    std::vector<CutRow> rows;
    int unsound = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        rows.push_back(Deserialize(texts[i], all[mine[i]].Text()));
        unsound += rows.back().sound ? 0 : 1;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (options.json) {
        json_object *doc = json_object_new_object();
        json_object_object_add(doc, "uncut_exit", json_object_new_int(sound.exitStatus));
        json_object_object_add(doc, "cuts", json_object_new_int(static_cast<int>(all.size())));
        json_object *list = json_object_new_array();
        for (size_t i = 0; i < rows.size(); ++i) {
            const CutRow &row = rows[i];
            json_object *o = json_object_new_object();
            json_object_object_add(o, "run", json_object_new_int(static_cast<int>(mine[i] + 1)));
            json_object_object_add(o, "power_cut", JsonText(row.when));
            json_object_object_add(o, "moment", JsonText(row.moment));
            json_object_object_add(o, "partitions", JsonText(row.media));
            json_object_object_add(o, "e2fsck", JsonText(row.repair));
            json_object_object_add(o, "next_run", JsonText(row.rerun));
            json_object_object_add(o, "sound", json_object_new_boolean(row.sound));
            json_object_object_add(o, "verdict", JsonText(row.verdict));
            json_object_array_add(list, o);
        }
        PrintSweepJson(out, doc, list, options, wall, unsound == 0);
        return unsound == 0 ? 0 : 1;
    }
#define KELO_CUT_ROW "%-4s %-18s %-70s %-90s %-16s %-20s %s\n"
    std::fprintf(out, KELO_CUT_ROW, "#", "power cut", "moment", "partitions after the repair",
                 "e2fsck", "next run", "verdict");
    for (size_t i = 0; i < rows.size(); ++i) {
        const CutRow &row = rows[i];
        std::fprintf(out, KELO_CUT_ROW, std::to_string(mine[i] + 1).c_str(), row.when.c_str(),
                     row.moment.c_str(), row.media.c_str(), row.repair.c_str(), row.rerun.c_str(),
                     (row.sound ? row.verdict : "NOT SOUND: " + row.verdict).c_str());
    }
#undef KELO_CUT_ROW
    std::fprintf(out, "\n%zu runs, %d not sound; wall time %.1f s with %d at a time\n", rows.size(),
                 unsound, wall, options.jobs);
    return unsound == 0 ? 0 : 1;
}

}  // namespace sim
