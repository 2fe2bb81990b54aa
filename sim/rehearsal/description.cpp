#include "sim/rehearsal/description.h"

#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

// Strips spaces and tabs from the front, and also '\r' from the back so CRLF text parses like LF
// text.
std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// "\n" becomes a line end and "\t" a tab, and any other escaped character stands for itself, so a
// doubled backslash gives one. A lone backslash at the end is kept as is.
std::string Unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Reads a decimal count and an optional trimmed unit: "512M" gives 512 * kMiB and "16" gives 16
// bytes. With no digits or an unknown unit such as "512X" it returns false and leaves *out
// untouched.
bool Size(const std::string &text, uint64_t *out) {
    char *end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return false;
    std::string unit = Trim(end);
    uint64_t scale = unit.empty()  ? 1
                     : unit == "K" ? 1024
                     : unit == "M" ? kMiB
                     : unit == "G" ? 1024 * kMiB
                                   : 0;
    if (scale == 0) return false;
    *out = n * scale;
    return true;
}

std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Overwrites the first pair with this key, or appends a new one. A repeated key therefore keeps
// its first position but takes the later value.
void SetPair(std::vector<std::pair<std::string, std::string>> *pairs, const std::string &key,
             const std::string &value) {
    for (auto &p : *pairs) {
        if (p.first == key) {
            p.second = value;
            return;
        }
    }
    pairs->emplace_back(key, value);
}

}  // namespace

// Stops at the first bad line and returns false, leaving *out holding whatever the earlier lines
// already set.
bool ParseDescription(const std::string &text, const std::string &hostDir, Description *out,
                      std::string *error) {
    ApplianceConfig &c = out->config;
    // Only relative host paths are joined to hostDir: "package" with hostDir "/h" gives
    // "/h/package", while "" and absolute paths pass unchanged.
    auto host = [&hostDir](const std::string &p) {
        return p.empty() || p[0] == '/' ? p : hostDir + "/" + p;
    };
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Comment and blank lines are counted too, so an error names the line as it stands in the
        // text.
        ++number;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Only the first '=' splits, so a value may itself contain '='.
        size_t eq = t.find('=');
        auto bad = [&](const std::string &why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (eq == std::string::npos) return bad("no '='");
        std::vector<std::string> head = Words(t.substr(0, eq));
        std::string value = Trim(t.substr(eq + 1));
        if (head.empty() || head.size() > 2) return bad("expected 'key [subject] = value'");
        const std::string &key = head[0];
        const std::string subject = head.size() == 2 ? head[1] : "";
        auto needSubject = [&] { return !subject.empty(); };
        // ApplyDefaults checks these entries to leave alone anything the text set, whether by bare
        // key or by "key subject".
        out->given.insert(key);
        if (!subject.empty()) out->given.insert(key + " " + subject);
        uint64_t size = 0;
        // When Size fails, the chain falls through to the final branch. For example "root_size =
        // big" reports "line N: not understood: root_size = big".
        if (key == "root_size" && Size(value, &size)) {
            c.rootSizeBytes = size;
        } else if (key == "boot_size" && Size(value, &size)) {
            c.boot.sizeBytes = size;
        } else if (key == "factory_size" && Size(value, &size)) {
            c.factory.sizeBytes = size;
        } else if ((key == "boot_file" || key == "factory_file") && needSubject()) {
            (key == "boot_file" ? c.boot : c.factory).files.push_back({subject, Unescape(value)});
        } else if ((key == "boot_copy" || key == "factory_copy") && needSubject()) {
            (key == "boot_copy" ? c.boot : c.factory).copies.push_back({host(value), subject});
        } else if (key == "disk" && needSubject() && Size(value, &size)) {
            c.disks.push_back({subject, size, PartitionFs::Ext2, {}, {}});
        } else if (key == "volume" && needSubject()) {
            std::vector<std::string> w = Words(value);
            // The first word is the size, and the rest may be "ro" and/or "tmpfs" in any order.
            if (w.empty() || !Size(w[0], &size)) return bad("volume size");
            VolumeConfig volume{subject, size, false, VolumeFs::Ext4};
            for (size_t i = 1; i < w.size(); ++i) {
                if (w[i] == "ro")
                    volume.readOnly = true;
                else if (w[i] == "tmpfs")
                    volume.fs = VolumeFs::Tmpfs;
                else
                    return bad("volume option");
            }
            // Every earlier volume with this mount point is replaced, so only the last line for a
            // mount point counts.
            bool replaced = false;
            for (auto &v : c.volumes) {
                if (v.mountPoint == subject) {
                    v = volume;
                    replaced = true;
                }
            }
            if (!replaced) c.volumes.push_back(volume);
        } else if (key == "version" && needSubject()) {
            SetPair(&c.version, subject, Unescape(value));
        } else if (key == "keloinfo" && needSubject()) {
            SetPair(&c.keloinfo, subject, Unescape(value));
        } else if (key == "installer") {
            c.installerEnvironment = value == "yes";
        } else if (key == "install_flag") {
            c.installFlag = Unescape(value);
        } else if (key == "hw_version") {
            c.hwVersion = Unescape(value);
        } else if (key == "sfdisk") {
            c.sfdiskOutput = Unescape(value);
        } else if (key == "standin") {
            c.standins.push_back(value);
        } else if (key == "hwmgrd") {
            c.hwmgrdRunning = value == "yes";
        } else if (key == "fail" && needSubject()) {
            StandinPlan p;
            p.program = subject;
            std::vector<std::string> w = Words(value);
            if (w.empty()) return bad("fail needs call numbers or 'always'");
            // With "fail insmod = 2,3 status 4", failOnCalls becomes {2, 3} and failStatus becomes
            // 4. "status N" is read only when the value has exactly three words.
            if (w[0] == "always") {
                p.failAlways = true;
            } else {
                std::istringstream calls(w[0]);
                std::string n;
                while (std::getline(calls, n, ',')) p.failOnCalls.insert(std::atoi(n.c_str()));
            }
            if (w.size() == 3 && w[1] == "status") p.failStatus = std::atoi(w[2].c_str());
            c.plans.push_back(p);
        } else if ((key == "copy" || key == "package") && needSubject()) {
            c.copies.push_back({host(value), subject});
            // A package line is also recorded as a (root path, host path) pair, and ApplyDefaults
            // reads the first of these pairs.
            if (key == "package") out->packages.emplace_back(subject, host(value));
        } else if (key == "file" && needSubject()) {
            c.files.push_back({subject, Unescape(value)});
        } else if (key == "run") {
            // Each run line replaces the whole argument list and does not append to it.
            out->args = Words(value);
            if (out->args.empty()) return bad("run needs a command line");
        } else if (key == "cwd") {
            out->cwd = value;
        } else if (key == "power_cut") {
            // The sub-parsers give the reason for a failure, and bad prefixes it with the line
            // number.
            std::string why;
            if (!ParsePowerCut(value, &out->powerCut, &why)) return bad(why);
        } else if (key == "boot_check") {
            std::string why;
            if (!ParseBootCheck(value, &c.bootCheck, &why)) return bad(why);
        } else if (key == "disk_error") {
            std::string why;
            if (!ParseDiskError(value, &out->diskError, &why)) return bad(why);
        } else {
            return bad("not understood: " + t);
        }
    }
    return true;
}

// "run = updater -v" gives kUpdaterPath, while "run = /volume1/x" gives "/volume1/x".
std::string RunProgram(const Description &d) {
    return !d.args.empty() && !d.args[0].empty() && d.args[0][0] == '/' ? d.args[0] : kUpdaterPath;
}

}  // namespace sim
