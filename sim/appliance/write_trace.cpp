/*
 * Turns strace output of write-family calls into TracedWrite entries in trace order, then filters
 * them by path. ParseWriteTrace splits each line into a pid, an optional time and the call body,
 * and ParseCall pulls out the path, the joined data and the result. A call that strace split
 * across two lines waits in a per-pid map until its resumed line supplies the result. WritesTo and
 * WriteTimesTo keep the same writes, those to one path with a non-negative result, so their
 * outputs line up index by index.
 */
#include "sim/appliance/write_trace.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace sim {
namespace {

// Decodes "\x41\x3a..." as strace -xx prints strings and paths.
std::string DecodeHex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The i + 3 bound makes sure both hex digits exist; a backslash too near the end is copied
        // as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            // Together with the loop's ++i, this skips all four characters of the escape.
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The result after ") = "; "?" (the call never returned: the process died in it) is -1.
long long ResultAt(const std::string &body, size_t eq) {
    // Four is the length of ") = ", so text starts at the number; an error such as "-1 ENOENT
    // (...)" gives -1, because atoll stops at the space.
    const char *text = body.c_str() + eq + 4;
    return *text == '?' ? -1 : std::atoll(text);
}

// The call's arguments: "fd<path>, "data", ..." up to the end of the line or the
// " <unfinished ...>" mark; the result after ") = ".
bool ParseCall(const std::string &body, TracedWrite *w, bool *finished) {
    size_t open = body.find('(');
    if (open == std::string::npos) return false;
    std::string name = body.substr(0, open);
    if (name != "write" && name != "pwrite64" && name != "writev" && name != "pwritev" &&
        name != "pwritev2")
        return false;
    size_t lt = body.find('<', open);
    size_t gt = body.find('>', lt == std::string::npos ? open : lt);
    if (lt == std::string::npos || gt == std::string::npos) return false;
    w->path = DecodeHex(body.substr(lt + 1, gt - lt - 1));
    // Every string of the call in order (writev has several).
    size_t pos = gt + 1;
    size_t end = body.find(" <unfinished ...>");
    *finished = end == std::string::npos;
    // Strings are searched only up to the marker or the last ") = ", so nothing in the result part
    // is taken as data.
    size_t stop = *finished ? body.rfind(") = ") : end;
    while (pos < stop) {
        size_t q = body.find('"', pos);
        if (q == std::string::npos || q >= stop) break;
        size_t e = body.find('"', q + 1);
        if (e == std::string::npos) break;
        w->data += DecodeHex(body.substr(q + 1, e - q - 1));
        pos = e + 1;
    }
    // -1 also marks an unfinished call until its resumed line sets the result, so WritesTo skips
    // it until then.
    w->result = -1;
    if (*finished) {
        size_t eq = body.rfind(") = ");
        if (eq == std::string::npos) return false;
        w->result = ResultAt(body, eq);
    }
    return true;
}

}  // namespace

std::vector<TracedWrite> ParseWriteTrace(const std::string &trace) {
    std::vector<TracedWrite> writes;
    std::map<int, size_t> pending;  // pid -> index of its unfinished call
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find_first_not_of("0123456789");
        // Skips lines that do not start with a pid (sp == 0) and lines made only of digits.
        if (sp == 0 || sp == std::string::npos) continue;
        int pid = std::atoi(line.c_str());
        std::string body = line.substr(line.find_first_not_of(' ', sp));
        double time = 0;
        // A leading digit after the pid is a -ttt timestamp: "812 12.500000 write(...)" gives time
        // 12.5 and leaves the body at "write(".
        if (!body.empty() && body[0] >= '0' && body[0] <= '9') {
            size_t end = body.find(' ');
            if (end == std::string::npos) continue;
            time = std::atof(body.substr(0, end).c_str());
            body = body.substr(body.find_first_not_of(' ', end));
        }
        // A "<... write resumed>" line only completes the pid's pending call; one with no pending
        // entry or no result is dropped.
        if (body.rfind("<... ", 0) == 0) {
            auto it = pending.find(pid);
            size_t eq = body.rfind(") = ");
            if (it != pending.end() && eq != std::string::npos) {
                writes[it->second].result = ResultAt(body, eq);
                pending.erase(it);
            }
            continue;
        }
        TracedWrite w;
        w.pid = pid;
        w.time = time;
        bool finished = false;
        if (!ParseCall(body, &w, &finished)) continue;
        writes.push_back(w);
        // A later unfinished call of the same pid replaces this entry in the map.
        if (!finished) pending[pid] = writes.size() - 1;
    }
    return writes;
}

std::vector<std::string> WritesTo(const std::vector<TracedWrite> &writes, const std::string &path) {
    std::vector<std::string> out;
    for (const auto &w : writes) {
        // A short write put only its first bytes into the file.
        if (w.path == path && w.result >= 0)
            out.push_back(w.data.substr(0, static_cast<size_t>(w.result)));
    }
    return out;
}

std::vector<double> WriteTimesTo(const std::vector<TracedWrite> &writes, const std::string &path) {
    std::vector<double> out;
    for (const auto &w : writes) {
        if (w.path == path && w.result >= 0) out.push_back(w.time);
    }
    return out;
}

}  // namespace sim
