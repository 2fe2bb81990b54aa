/*
 * Renders a finished rehearsal as pretty-printed JSON with json-c. Each helper builds a fresh
 * json_object that the caller hands to json_object_object_add or json_object_array_add, which take
 * over its reference, so only the root is freed explicitly, through JsonPut. A null pointer added
 * as a value becomes JSON null.
 */
#include "sim/json_report.h"

#include <json-c/json.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace sim {
namespace {

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};

// Passes the explicit length, so bytes after an embedded NUL are kept.
json_object *Str(const std::string &s) {
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

json_object *StrOrNull(const std::optional<std::string> &s) {
    return s ? Str(*s) : nullptr;
}

json_object *Words(const std::vector<std::string> &words) {
    json_object *a = json_object_new_array();
    for (const auto &w : words) json_object_array_add(a, Str(w));
    return a;
}

// An absent text becomes null. Otherwise each line becomes one array element, a final newline adds
// no empty element, and an empty text gives an empty array.
json_object *Lines(const std::optional<std::string> &text) {
    if (!text) return nullptr;
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return Words(lines);
}

json_object *Progress(const RunResult &r) {
    json_object *a = json_object_new_array();
    for (size_t i = 0; i < r.progress.size(); ++i) {
        const std::string &rec = r.progress[i];
        json_object *o = json_object_new_object();
        // The front end takes the letter and the number between the first two colons.
        size_t second = rec.size() > 2 && rec[1] == ':' ? rec.find(':', 2) : std::string::npos;
        if (second != std::string::npos) {
            json_object_object_add(o, "stage", Str(rec.substr(0, 1)));
            json_object_object_add(
                o, "value", json_object_new_int(std::atoi(rec.substr(2, second - 2).c_str())));
        }
        json_object_object_add(o, "record", Str(rec));
        // Times are made relative to startTime and clamped at zero; a record with no time, or a
        // time of zero or less, gets no "time" key.
        if (i < r.progressTimes.size() && r.progressTimes[i] > 0) {
            double t = r.progressTimes[i] - r.startTime;
            json_object_object_add(o, "time", json_object_new_double(t < 0 ? 0 : t));
        }
        json_object_array_add(a, o);
    }
    return a;
}

json_object *Places(const std::vector<PlaceReport> &places) {
    json_object *a = json_object_new_array();
    for (const auto &p : places) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "kind", Str(p.kind));
        json_object_object_add(o, "place", Str(p.place));
        json_object_object_add(o, "files", json_object_new_int64(static_cast<int64_t>(p.files)));
        json_object *changes = json_object_new_array();
        for (const auto &c : p.changes) {
            json_object *ch = json_object_new_object();
            json_object_object_add(ch, "change", Str(c.kind));
            json_object_object_add(ch, "name", Str(c.name));
            // An added entry has no earlier size and a removed one has no later size; any other
            // change kind carries both.
            if (c.kind != "added")
                json_object_object_add(ch, "size_before",
                                       json_object_new_int64(static_cast<int64_t>(c.before)));
            if (c.kind != "removed")
                json_object_object_add(ch, "size_after",
                                       json_object_new_int64(static_cast<int64_t>(c.after)));
            json_object_array_add(changes, ch);
        }
        json_object_object_add(o, "changes", changes);
        json_object_array_add(a, o);
    }
    return a;
}

}  // namespace

std::string RehearsalJson(const RehearsalReport &report) {
    // Both pointers in report must be set, because they are dereferenced without a check.
    const RunResult &r = *report.run;
    const Description &d = *report.description;
    std::unique_ptr<json_object, JsonPut> root(json_object_new_object());
    json_object *o = root.get();
    json_object_object_add(o, "command", Words(d.args));
    json_object_object_add(o, "cwd", Str(d.cwd));
    json_object_object_add(o, "defaults", Words(d.defaults));

    json_object *exit = json_object_new_object();
    // Exactly one of status and signal is a number and the other is null: a process killed by a
    // signal has no exit status.
    if (r.termSignal != 0) {
        json_object_object_add(exit, "status", nullptr);
        json_object_object_add(exit, "signal", json_object_new_int(r.termSignal));
    } else {
        json_object_object_add(exit, "status", json_object_new_int(r.exitStatus));
        json_object_object_add(exit, "signal", nullptr);
    }
    json_object_object_add(exit, "meaning", Str(report.meaning));
    json_object_object_add(o, "exit", exit);

    json_object_object_add(o, "progress", Progress(r));
    json_object_object_add(o, "stdout", Str(r.out));
    json_object_object_add(o, "stderr", Str(r.err));
    json_object_object_add(o, "update_log", Lines(report.updateLog));
    json_object_object_add(o, "message_file", StrOrNull(report.messageFile));

    json_object *syslog = json_object_new_array();
    for (const auto &m : r.syslog) {
        json_object *line = json_object_new_object();
        json_object_object_add(line, "severity", Str(m.SeverityName()));
        json_object_object_add(line, "text", Str(m.text));
        json_object_array_add(syslog, line);
    }
    json_object_object_add(o, "syslog", syslog);

    json_object *calls = json_object_new_array();
    for (const auto &c : r.calls) {
        json_object *call = json_object_new_object();
        json_object_object_add(call, "program", Str(c.program));
        json_object_object_add(call, "args", Words(c.args));
        json_object_object_add(call, "failed", json_object_new_boolean(c.failed));
        json_object_array_add(calls, call);
    }
    json_object_object_add(o, "standin_calls", calls);
    json_object_object_add(o, "changes", Places(report.places));

    // The returned text belongs to o, so it is copied into the std::string here, before root frees
    // the tree at the end of the function; "{}" stands in if json-c returns null.
    const char *text = json_object_to_json_string_ext(
        o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    return std::string(text != nullptr ? text : "{}") + "\n";
}

}  // namespace sim
