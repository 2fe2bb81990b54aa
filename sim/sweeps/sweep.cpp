/*
 * Runs a sweep and reports it. RunSweep picks this shard's runs and hands each to a child through
 * RunApart. The child serializes its row with SerializeRow, and DeserializeRow reads it back,
 * using a placeholder row when the text is missing or malformed. PrintSweep writes either a
 * fixed-width table or one JSON document. RunSound runs the description once on its own appliance,
 * with writes watched.
 */
#include "sim/sweeps/sweep.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdlib>

namespace sim {
namespace {

// A JSON string of the text (NULs and all).
json_object *JsonText(const std::string &text) {
    // The length is passed so that embedded NULs are kept; json-c takes that length as an int.
    return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

json_object *JsonValue(const std::string &text, bool number) {
    // Numeric values go through atoi, so text that is not a number becomes 0.
    return number ? json_object_new_int(std::atoi(text.c_str())) : JsonText(text);
}

// A row for a run that handed back nothing to judge.
SweepRow NoRow(const std::vector<SweepColumn> &columns, std::string verdict) {
    SweepRow row;
    // A numeric column gets "-1" and a text column gets an empty string.
    for (const SweepColumn &c : columns) row.found.push_back(c.number ? "-1" : "");
    row.verdict = std::move(verdict);
    return row;
}

// One JSON document: facts, then "shard", "jobs", "wall_seconds", "sound" and "rows".
void PrintSweepJson(std::FILE *out, const Sweep &sweep, const std::vector<size_t> &numbers,
                    const std::vector<SweepRow> &rows, const SweepOptions &options,
                    double wallSeconds, bool sound, const std::string &unjudged) {
    json_object *doc = json_object_new_object();
    for (const SweepFact &f : sweep.facts)
        json_object_object_add(doc, f.key, JsonValue(f.text, f.number));
    json_object_object_add(
        doc, "shard",
        JsonText(std::to_string(options.shard) + "/" + std::to_string(options.shards)));
    json_object_object_add(doc, "jobs", json_object_new_int(options.jobs));
    json_object_object_add(doc, "wall_seconds", json_object_new_double(wallSeconds));
    json_object_object_add(doc, "sound", json_object_new_boolean(sound));
    if (!unjudged.empty()) json_object_object_add(doc, "unjudged", JsonText(unjudged));
    json_object *list = json_object_new_array();
    for (size_t i = 0; i < rows.size(); ++i) {
        const SweepRow &row = rows[i];
        json_object *o = json_object_new_object();
        json_object_object_add(o, "run", json_object_new_int(static_cast<int>(numbers[i])));
        // Run numbers are 1-based, hence the - 1 when indexing names.
        json_object_object_add(o, sweep.name.key, JsonText(sweep.names[numbers[i] - 1]));
        for (size_t c = 0; c < sweep.columns.size(); ++c)
            json_object_object_add(
                o, sweep.columns[c].key,
                JsonValue(c < row.found.size() ? row.found[c] : "", sweep.columns[c].number));
        json_object_object_add(o, "sound", json_object_new_boolean(row.sound));
        json_object_object_add(o, "verdict", JsonText(row.verdict));
        json_object_array_add(list, o);
    }
    json_object_object_add(doc, "rows", list);
    std::fprintf(out, "%s\n",
                 json_object_to_json_string_ext(
                     doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    // Releasing the document frees every object added under it, along with the printed string, so
    // printing must come first.
    json_object_put(doc);
}

}  // namespace

SoundRun RunSound(const Description &d, const std::atomic<bool> *cancel, bool lookBefore) {
    SoundRun sound;
    sound.start = std::chrono::steady_clock::now();
    Appliance app(d.config);
    // Where the sound run builds its appliance, for whoever watches the rehearsal.
    std::fprintf(stderr, "Appliance built in %s\n", app.BaseDir().c_str());
    if (lookBefore) sound.before = LookAtUnit(app);
    RunOptions run = RunOfDescription(d, cancel);
    run.watchWrites = true;
    sound.run = app.Run(run);
    // Read after the run: a cancel during the run marks it interrupted, and the unit is then not
    // looked at again.
    sound.interrupted = cancel != nullptr && *cancel;
    if (!sound.interrupted) sound.after = LookAtUnit(app);
    return sound;
}

std::string SoundRunFailure(const SoundRun &sound, const std::string &what) {
    // Empty text means the sound run succeeded; any nonzero status gives the reason why no row can
    // be judged.
    if (RunStatus(sound.run) == 0) return "";
    return "the " + what + " failed (" + RunOutcome(sound.run) +
           "): no row can be judged against it";
}

std::string SerializeRow(const SweepRow &row) {
    std::string text;
    auto add = [&text](const std::string &field) {
        // Each field is written as its length, a colon and its bytes, so fields may hold colons or
        // any byte: "ok" becomes "2:ok".
        text += std::to_string(field.size()) + ":" + field;
    };
    // Found values come first, then the sound flag, then the verdict; DeserializeRow depends on
    // this order.
    for (const std::string &f : row.found) add(f);
    add(row.sound ? "1" : "0");
    add(row.verdict);
    return text;
}

SweepRow DeserializeRow(const std::string &text, const std::vector<SweepColumn> &columns) {
    std::vector<std::string> fields;
    for (size_t at = 0; at < text.size();) {
        size_t colon = text.find(':', at);
        // Stops on a length that is empty, not all digits, or longer than nine digits; nine digits
        // keep strtoul in range.
        if (colon == std::string::npos || colon == at || colon - at > 9 ||
            text.find_first_not_of("0123456789", at) != colon)
            break;
        const size_t size = std::strtoul(text.c_str() + at, nullptr, 10);
        // A length that runs past the end of the text means the report was lost.
        if (size > text.size() - colon - 1) break;
        fields.push_back(text.substr(colon + 1, size));
        at = colon + 1 + size;
        // Accepts a row only when the text ends exactly here with one field per column plus two.
        // With two columns, "1:a1:b1:11:x" gives found {a,b}, sound true and verdict x.
        if (at == text.size() && fields.size() == columns.size() + 2) {
            SweepRow row;
            row.found.assign(fields.begin(), fields.end() - 2);
            row.sound = fields[columns.size()] == "1";
            row.verdict = fields.back();
            return row;
        }
    }
    // Keeps the raw text in the verdict to show what did arrive; a child that died hands back "".
    return NoRow(columns, "the run's report was lost" + (text.empty() ? "" : ": " + text));
}

void PrintSweep(std::FILE *out, const Sweep &sweep, const std::vector<size_t> &numbers,
                const std::vector<SweepRow> &rows, const SweepOptions &options, double wallSeconds,
                const std::string &unjudged) {
    int unsound = 0;
    for (const SweepRow &row : rows) unsound += row.sound ? 0 : 1;
    if (options.json) {
        PrintSweepJson(out, sweep, numbers, rows, options, wallSeconds,
                       unsound == 0 && unjudged.empty(), unjudged);
        return;
    }
    // When the whole sweep cannot be judged, that reason replaces the table.
    if (!unjudged.empty()) {
        std::fprintf(out, "NOT SOUND: %s\n\nno run judged; wall time %.1f s\n", unjudged.c_str(),
                     wallSeconds);
        return;
    }
    // Pads each cell to its width; longer text prints whole and shifts the rest of the line.
    auto cell = [out](const std::string &text, int width) {
        std::fprintf(out, "%-*s ", width, text.c_str());
    };
    cell("#", sweep.numberWidth);
    cell(sweep.name.head, sweep.name.width);
    for (const SweepColumn &c : sweep.columns) cell(c.head, c.width);
    std::fprintf(out, "verdict\n");
    for (size_t i = 0; i < rows.size(); ++i) {
        const SweepRow &row = rows[i];
        cell(std::to_string(numbers[i]), sweep.numberWidth);
        cell(sweep.names[numbers[i] - 1], sweep.name.width);
        for (size_t c = 0; c < sweep.columns.size(); ++c)
            cell(c < row.found.size() ? row.found[c] : "", sweep.columns[c].width);
        std::fprintf(out, "%s\n", (row.sound ? row.verdict : "NOT SOUND: " + row.verdict).c_str());
    }
    std::fprintf(out, "\n%zu runs, %d not sound; wall time %.1f s with %d at a time\n", rows.size(),
                 unsound, wallSeconds, std::max(1, options.jobs));
}

std::string UnjudgedReason(const Sweep &sweep, const SweepOptions &options, size_t runsInShard) {
    // The sweep's own reason wins. Otherwise, only an empty shard is a reason, worded differently
    // when the sweep has no runs at all.
    if (!sweep.unjudged.empty()) return sweep.unjudged;
    if (runsInShard > 0) return "";
    if (sweep.names.empty()) return "the sweep has no run: nothing was judged";
    return "shard " + std::to_string(options.shard) + "/" + std::to_string(options.shards) +
           " holds none of the " + std::to_string(sweep.names.size()) + " runs: nothing was judged";
}

int RunSweep(const Sweep &sweep, const SweepOptions &options,
             std::chrono::steady_clock::time_point start, std::FILE *out) {
    std::vector<size_t> mine = ShardOf(sweep.names.size(), options.shard, options.shards);
    const std::string unjudged = UnjudgedReason(sweep, options, mine.size());
    // With the list cleared, RunApart starts no child and the report shows only the reason.
    if (!unjudged.empty()) mine.clear();
    if (!options.json) {
        std::fprintf(out, "%s", sweep.headline.c_str());
        if (options.shards > 1)
            std::fprintf(out, ", %zu of them in shard %d/%d", mine.size(), options.shard,
                         options.shards);
        std::fprintf(out, ", %d at a time\n\n", std::max(1, options.jobs));
        std::fflush(out);
    }
    std::vector<std::string> texts = RunApart(
        mine.size(), options.jobs,
        [&](size_t i) {
            // Runs in the child: an exception becomes a placeholder row that names it, instead of
            // an empty report.
            try {
                return SerializeRow(sweep.run(mine[i]));
            } catch (const std::exception &e) {
                return SerializeRow(NoRow(sweep.columns, std::string("no run: ") + e.what()));
            }
        },
        options.cancel);
    std::vector<SweepRow> rows;
    std::vector<size_t> numbers;
    bool sound = true;
    for (size_t i = 0; i < texts.size(); ++i) {
        rows.push_back(DeserializeRow(texts[i], sweep.columns));
        numbers.push_back(mine[i] + 1);
        sound = sound && rows.back().sound;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PrintSweep(out, sweep, numbers, rows, options, wall, unjudged);
    // Returns 1 when any row is not sound or nothing was judged.
    return sound && unjudged.empty() ? 0 : 1;
}

}  // namespace sim
