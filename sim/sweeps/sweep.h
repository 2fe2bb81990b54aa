// What every fault sweep of kelo-sim does around its own runs: the sound run first, then
// this machine's shard of the runs, each apart with an appliance of its own, each handing
// back its judged row as text; then one report: a table (a head line, one row per run, a
// last line with the count of runs, those not sound and the wall time) or one JSON
// document. A sweep that judges no row (its sound run failed, or its shard holds no run)
// is not sound. A sweep says only what its runs are, how one runs and what its columns are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/appliance/appliance.h"
#include "sim/rehearsal/description.h"
#include "sim/rehearsal/rehearse_disk_error.h"
#include "sim/sweeps/parallel_runs.h"

namespace sim {

// The run a sweep starts with, on a sound unit whose appliance is gone again by the time
// the sweep's runs start.
struct SoundRun {
    std::chrono::steady_clock::time_point start;  // the sweep's, for its wall time
    bool interrupted = false;                     // a termination request ended it
    RunResult run;
    UnitLook before;  // when asked for
    UnitLook after;
};

// The description's run with the tool's writes and calls watched.
[[nodiscard]] SoundRun RunSound(const Description &d, const std::atomic<bool> *cancel,
                                bool lookBefore);

// Why no row can be judged against the sound run: it did not end with exit 0 (what the
// rows are held to would be a failure); "" when it did. what: "uncut run", ...
[[nodiscard]] std::string SoundRunFailure(const SoundRun &sound, const std::string &what);

// A column of a sweep's report: its head and width in the table (the text padded to it
// and a blank after), its member in each JSON row.
struct SweepColumn {
    const char *head;
    const char *key;
    int width;
    bool number = false;  // a JSON integer; "-1" where a run found none
};

// One judged run: what it found, a text for each column after its name; whether that is
// sound, and why (or what is wrong).
struct SweepRow {
    std::vector<std::string> found;
    bool sound = false;
    std::string verdict;
};

// A member of the JSON document before its rows: what the sound run showed.
struct SweepFact {
    const char *key;
    std::string text;
    bool number = false;
};

struct Sweep {
    std::string headline;          // the table's first line, before the shard and the jobs
    std::vector<SweepFact> facts;  // the JSON document's first members
    int numberWidth = 3;           // of the "#" column
    SweepColumn name;              // the run's own column: the fault as the option reads it
    std::vector<SweepColumn> columns;
    std::vector<std::string> names;  // every run of the sweep, by number from 0
    // One run, in a child process; what it throws becomes a row that is not sound.
    std::function<SweepRow(size_t)> run;
    // Set when no run can be judged (the sound run the rows are judged against failed):
    // why. The sweep then runs none and is not sound.
    std::string unjudged;
};

// Why a sweep judges nothing: the sweep's own reason, or a shard that holds none of its
// runs; "" when it has rows to judge.
[[nodiscard]] std::string UnjudgedReason(const Sweep &sweep, const SweepOptions &options,
                                         size_t runsInShard);

// Runs this machine's shard of the sweep, at most options.jobs at once, and prints the
// report; 0 when every row is sound, 1 otherwise.
[[nodiscard]] int RunSweep(const Sweep &sweep, const SweepOptions &options,
                           std::chrono::steady_clock::time_point start, std::FILE *out);

// A row as a child hands it back: each field as its length, a colon and its text, so that
// a field may hold any byte.
[[nodiscard]] std::string SerializeRow(const SweepRow &row);

// The row back, with a field for each of columns; a text that is no such row (a child
// that died hands back "") gives a row that is not sound and says its report was lost.
[[nodiscard]] SweepRow DeserializeRow(const std::string &text,
                                      const std::vector<SweepColumn> &columns);

// The report of the rows of the runs numbered (from 1) as numbers says. unjudged: why there
// are none (UnjudgedReason); the report is then not sound and says so.
void PrintSweep(std::FILE *out, const Sweep &sweep, const std::vector<size_t> &numbers,
                const std::vector<SweepRow> &rows, const SweepOptions &options, double wallSeconds,
                const std::string &unjudged = "");

}  // namespace sim
