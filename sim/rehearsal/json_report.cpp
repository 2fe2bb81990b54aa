#include "sim/rehearsal/json_report.h"

#include <json-c/json.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "sim/appliance/exit_meaning.h"

namespace sim {
namespace {

// Deleter for the root held in a unique_ptr. Dropping the root's reference also frees every value
// added beneath it, since json-c's add calls take over the caller's reference.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};

// Builds one document and counts the bytes its strings had to lose.
class Doc {
  public:
    // The length is passed explicitly, so embedded NUL bytes survive into the JSON string.
    json_object *Str(const std::string &s) {
        std::string valid = ValidUtf8(s, &replaced_);
        return json_object_new_string_len(valid.data(), static_cast<int>(valid.size()));
    }

    // A nullptr added to an object is written as JSON null.
    json_object *StrOrNull(const std::optional<std::string> &s) { return s ? Str(*s) : nullptr; }

    json_object *Words(const std::vector<std::string> &words) {
        json_object *a = json_object_new_array();
        for (const auto &w : words) json_object_array_add(a, Str(w));
        return a;
    }

    // Splits on '\n' with no empty entry after a final line end: "a\nb\n" gives ["a", "b"]. An
    // absent text gives null.
    json_object *Lines(const std::optional<std::string> &text) {
        if (!text) return nullptr;
        std::vector<std::string> lines;
        std::istringstream in(*text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return Words(lines);
    }

    // The run's exit: status (null when killed), signal (null when it exited), meaning.
    json_object *Exit(const RunResult &r) {
        json_object *exit = json_object_new_object();
        // A nonzero signal means the run was killed, so status is null. Otherwise signal is null.
        if (r.termSignal != 0) {
            json_object_object_add(exit, "status", nullptr);
            json_object_object_add(exit, "signal", json_object_new_int(r.termSignal));
        } else {
            json_object_object_add(exit, "status", json_object_new_int(r.exitStatus));
            json_object_object_add(exit, "signal", nullptr);
        }
        json_object_object_add(exit, "meaning", Str(RunMeaning(r)));
        return exit;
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
            // Times are seconds since the run's start, clamped at 0. A missing or non-positive
            // time leaves out the "time" key.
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
            json_object_object_add(o, "files",
                                   json_object_new_int64(static_cast<int64_t>(p.files)));
            json_object *changes = json_object_new_array();
            for (const auto &c : p.changes) {
                json_object *ch = json_object_new_object();
                json_object_object_add(ch, "change", Str(c.kind));
                json_object_object_add(ch, "name", Str(c.name));
                // An "added" change has no size before and a "removed" one no size after; any
                // other kind carries both sizes.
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

    // The description's command, working directory and defaults, which open every document.
    void Head(json_object *o, const Description &d) {
        json_object_object_add(o, "command", Words(d.args));
        json_object_object_add(o, "cwd", Str(d.cwd));
        json_object_object_add(o, "defaults", Words(d.defaults));
        json_object_object_add(o, "virtual_time", json_object_new_boolean(d.virtualTime ? 1 : 0));
    }

    // Closes the document with the count of replaced bytes and returns its text.
    std::string Text(json_object *o) {
        // This count is complete only after every Str call, which is why Text must close the
        // document.
        json_object *note = json_object_new_object();
        json_object_object_add(note, "replaced_bytes",
                               json_object_new_int64(static_cast<int64_t>(replaced_)));
        json_object_object_add(note, "replacement", json_object_new_string("U+FFFD"));
        json_object_object_add(o, "invalid_utf8", note);
        const char *text = json_object_to_json_string_ext(
            o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
        // The serialised text belongs to the object and is freed with it, so it is copied here
        // before the root is released.
        return std::string(text != nullptr ? text : "{}") + "\n";
    }

  private:
    size_t replaced_ = 0;
};

}  // namespace

// Checks each sequence's lead byte, continuation bytes and decoded value. A bad sequence costs one
// replacement per byte and scanning resumes at the next byte, so the truncated "\xE2\x82" yields
// two U+FFFD.
std::string ValidUtf8(const std::string &text, size_t *replaced) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
            uint32_t cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            // This is the UTF-8 encoding of U+FFFD, the replacement character.
            out += "\xEF\xBF\xBD";
            ++*replaced;
            ++i;
        }
    }
    return out;
}

std::string RehearsalJson(const RehearsalReport &report) {
    // Both report.run and report.description are dereferenced, so neither may be null.
    const RunResult &r = *report.run;
    Doc doc;
    std::unique_ptr<json_object, JsonPut> root(json_object_new_object());
    json_object *o = root.get();
    doc.Head(o, *report.description);
    json_object *exit = doc.Exit(r);
    // Adding an existing key replaces the Exit's own meaning with the report's.
    if (!report.meaning.empty()) json_object_object_add(exit, "meaning", doc.Str(report.meaning));
    json_object_object_add(o, "exit", exit);

    json_object_object_add(o, "progress", doc.Progress(r));
    json_object_object_add(o, "stdout", doc.Str(r.out));
    json_object_object_add(o, "stderr", doc.Str(r.err));
    json_object_object_add(o, "update_log", doc.Lines(report.updateLog));
    json_object_object_add(o, "message_file", doc.StrOrNull(report.messageFile));

    json_object *syslog = json_object_new_array();
    for (const auto &m : r.syslog) {
        json_object *line = json_object_new_object();
        json_object_object_add(line, "severity", doc.Str(m.SeverityName()));
        json_object_object_add(line, "text", doc.Str(m.text));
        json_object_array_add(syslog, line);
    }
    json_object_object_add(o, "syslog", syslog);

    json_object *calls = json_object_new_array();
    for (const auto &c : r.calls) {
        json_object *call = json_object_new_object();
        json_object_object_add(call, "program", doc.Str(c.program));
        json_object_object_add(call, "args", doc.Words(c.args));
        json_object_object_add(call, "failed", json_object_new_boolean(c.failed));
        json_object_array_add(calls, call);
    }
    json_object_object_add(o, "standin_calls", calls);
    json_object_object_add(o, "changes", doc.Places(report.places));
    return doc.Text(o);
}

std::string CutRehearsalJson(const Description &d, const CutRehearsal &r) {
    Doc doc;
    std::unique_ptr<json_object, JsonPut> root(json_object_new_object());
    json_object *o = root.get();
    doc.Head(o, d);

    json_object *uncut = json_object_new_object();
    json_object_object_add(uncut, "exit", doc.Exit(r.uncut));
    // Counts the media writes that the uncut run recorded.
    json_object_object_add(uncut, "media_changes",
                           json_object_new_int64(static_cast<int64_t>(r.uncut.cut.writes.size())));
    // The write list appears only when the cut is placed by write number. It is numbered from 1 in
    // recorded order.
    if (r.cut.atWrite > 0) {
        json_object *writes = json_object_new_array();
        int n = 0;
        for (const auto &w : r.uncut.cut.writes) {
            json_object *one = json_object_new_object();
            json_object_object_add(one, "n", json_object_new_int(++n));
            json_object_object_add(one, "medium", doc.Str(w.medium));
            json_object_object_add(one, "program", doc.Str(w.program));
            json_object_object_add(one, "call", doc.Str(w.call));
            json_object_object_add(one, "path", doc.Str(w.path));
            json_object_array_add(writes, one);
        }
        json_object_object_add(uncut, "writes", writes);
    }
    json_object_object_add(o, "uncut", uncut);

    json_object *cut = json_object_new_object();
    json_object_object_add(cut, "when", doc.Str(r.cut.Text()));
    json_object_object_add(cut, "boot_check", json_object_new_string(BootCheckText(r.bootCheck)));
    json_object_object_add(cut, "happened", json_object_new_boolean(r.cutRun.cut.happened));
    // If the cut never came, the run finished first, so its exit is reported instead of a moment.
    if (r.cutRun.cut.happened) {
        json_object_object_add(cut, "moment", doc.Str(r.cutRun.cut.moment));
        json_object_object_add(
            cut, "media_changes_before",
            json_object_new_int64(static_cast<int64_t>(r.cutRun.cut.writes.size())));
    } else {
        json_object_object_add(cut, "exit", doc.Exit(r.cutRun));
    }
    json_object_object_add(o, "cut", cut);

    json_object *media = json_object_new_array();
    for (const auto &m : r.media) {
        json_object *one = json_object_new_object();
        json_object_object_add(one, "medium", doc.Str(m.repair.medium));
        // The kind follows the name alone: a name starting with "/dev/" is a partition, and
        // anything else is a volume.
        json_object_object_add(one, "kind",
                               json_object_new_string(m.repair.medium.rfind("/dev/", 0) == 0 ? "partition" : "volume"));
        // Only partitions get check, fsck, file verdicts and checksum lists. Volumes get just
        // their medium and kind.
        if (m.partition) {
            json_object_object_add(one, "check", doc.Str(m.repair.check));
            json_object *fsck = nullptr;
            // A negative status means no fsck ran, and the key is written as null.
            if (m.repair.fsckStatus >= 0) {
                fsck = json_object_new_object();
                json_object_object_add(fsck, "status", json_object_new_int(m.repair.fsckStatus));
                json_object_object_add(fsck, "meaning",
                                       json_object_new_string(FsckMeaning(m.repair.fsckStatus)));
                json_object_object_add(fsck, "said", doc.Words(m.repair.repairs));
            }
            json_object_object_add(one, "fsck", fsck);
            json_object_object_add(one, "old", doc.Words(m.files.old));
            json_object_object_add(one, "new", doc.Words(m.files.fresh));
            json_object_object_add(one, "damaged", doc.Words(m.files.damaged));
            json_object_object_add(one, "gone", doc.Words(m.files.missing));
            json_object_object_add(one, "leftovers", doc.Words(m.files.leftover));
            json_object_object_add(one, "lost_found", doc.Words(m.files.lost));
            json_object *lists = json_object_new_array();
            for (const auto &[path, problem] : m.lists) {
                json_object *list = json_object_new_object();
                json_object_object_add(list, "path", doc.Str(path));
                // An empty problem string means the list verifies, and its "problem" is then null.
                json_object_object_add(list, "verifies", json_object_new_boolean(problem.empty()));
                json_object_object_add(list, "problem",
                                       problem.empty() ? nullptr : doc.Str(problem));
                json_object_array_add(lists, list);
            }
            json_object_object_add(one, "checksum_lists", lists);
        }
        json_object_array_add(media, one);
    }
    json_object_object_add(o, "media", media);

    // A rerun exists only after a real cut. Otherwise "rerun" is written as null.
    if (r.cutRun.cut.happened) {
        json_object *rerun = json_object_new_object();
        json_object_object_add(rerun, "exit", doc.Exit(r.again));
        json_object *same = json_object_new_array();
        for (const auto &[device, asUncut] : r.rerunAsUncut) {
            json_object *one = json_object_new_object();
            json_object_object_add(one, "device", doc.Str(device));
            json_object_object_add(one, "as_after_uncut_run", json_object_new_boolean(asUncut));
            json_object_array_add(same, one);
        }
        json_object_object_add(rerun, "partitions", same);
        json_object_object_add(o, "rerun", rerun);
    } else {
        json_object_object_add(o, "rerun", nullptr);
    }
    return doc.Text(o);
}

}  // namespace sim
