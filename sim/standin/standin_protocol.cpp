/*
 * Reads and writes the plan file and the call log as text. Each record is one line of
 * tab-separated fields: Escape and Join write it, and SplitLines and SplitFields read it back.
 * Plans carry six fields in a fixed order, and calls carry the program, number and result ahead of
 * the arguments. Each Format function and its Parse function must therefore agree on field order.
 */
#include "sim/standin/standin_protocol.h"

#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

// Fields are tab-separated on one line; tabs, line ends and backslashes inside a
// field are escaped so that any argument survives the round trip.
std::string Escape(const std::string &field) {
    std::string out;
    for (char c : field) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::vector<std::string> SplitFields(const std::string &line) {
    // Starts with one empty field, so a line without tabs gives one field and a trailing tab gives
    // an empty last field.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::vector<std::vector<std::string>> SplitLines(const std::string &text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Empty lines are skipped, so empty text gives no records.
        if (!line.empty()) lines.push_back(SplitFields(line));
    }
    return lines;
}

std::string Join(const std::vector<std::string> &fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        line += Escape(fields[i]);
    }
    return line + "\n";
}

}  // namespace

std::string FormatPlans(const std::vector<StandinPlan> &plans) {
    std::string text;
    for (const auto &p : plans) {
        std::string calls;
        // Call numbers are joined by commas, e.g. {2,5} becomes "2,5"; an empty set leaves the
        // field empty.
        for (int n : p.failOnCalls) calls += (calls.empty() ? "" : ",") + std::to_string(n);
        text += Join({p.program, calls, p.failAlways ? "always" : "", std::to_string(p.failStatus),
                      p.output, std::to_string(p.killSignal)});
    }
    return text;
}

std::vector<StandinPlan> ParsePlans(const std::string &text) {
    std::vector<StandinPlan> plans;
    for (auto &f : SplitLines(text)) {
        // Pads short lines so missing trailing fields read as empty. atoi of an empty field gives
        // 0, so failStatus and killSignal become 0 there.
        f.resize(6);
        StandinPlan p;
        p.program = f[0];
        std::istringstream calls(f[1]);
        std::string n;
        while (std::getline(calls, n, ',')) p.failOnCalls.insert(std::atoi(n.c_str()));
        p.failAlways = f[2] == "always";
        p.failStatus = std::atoi(f[3].c_str());
        p.output = f[4];
        p.killSignal = std::atoi(f[5].c_str());
        plans.push_back(std::move(p));
    }
    return plans;
}

std::string FormatCall(const StandinCall &call) {
    std::vector<std::string> fields = {call.program, std::to_string(call.number),
                                       call.failed ? "failed" : "ok"};
    fields.insert(fields.end(), call.args.begin(), call.args.end());
    return Join(fields);
}

std::vector<StandinCall> ParseCallLog(const std::string &text) {
    std::vector<StandinCall> calls;
    for (auto &f : SplitLines(text)) {
        // A line with fewer than the three fixed fields is dropped rather than read as a call.
        if (f.size() < 3) continue;
        StandinCall c;
        c.program = f[0];
        c.number = std::atoi(f[1].c_str());
        c.failed = f[2] == "failed";
        c.args.assign(f.begin() + 3, f.end());
        calls.push_back(std::move(c));
    }
    return calls;
}

}  // namespace sim
