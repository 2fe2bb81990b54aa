/*
 * Helpers for reporting a medium's state after a power cut, each working on FileMap contents keyed
 * by path. ClassifyFiles sorts every file now present against the snapshots from before and after
 * the run. ListProblem verifies a checksum list against files in the same map using the POSIX
 * cksum CRC. ListsAmong finds such lists, and FsckMeaning and JoinNames format the results for a
 * report.
 */
#include "sim/rehearsal/cut_report.h"

#include <cstdlib>
#include <sstream>

#include "sim/package/printable.h"
#include "sim/standin/posix_cksum.h"

namespace sim {

FileVerdicts ClassifyFiles(const FileMap &now, const FileMap &before, const FileMap &after) {
    FileVerdicts v;
    for (const auto &[name, content] : now) {
        // Anything under lost+found is counted as lost, whatever its content.
        if (name.rfind("lost+found/", 0) == 0) {
            v.lost.push_back(name);
            continue;
        }
        auto was = before.find(name);
        auto will = after.find(name);
        // Tried in order: content equal to before is old, otherwise equal to after is fresh,
        // otherwise a name absent from both snapshots is leftover, and anything else is damaged. A
        // file that is identical in both snapshots counts as old.
        if (was != before.end() && was->second == content)
            v.old.push_back(name);
        else if (will != after.end() && will->second == content)
            v.fresh.push_back(name);
        else if (was == before.end() && will == after.end())
            v.leftover.push_back(name);
        else
            v.damaged.push_back(name);
    }
    // Missing means present before, expected after, and gone now; a file only in before was meant
    // to disappear.
    for (const auto &[name, content] : before) {
        if (after.count(name) != 0 && now.count(name) == 0) v.missing.push_back(name);
    }
    return v;
}

std::string ListProblem(const FileMap &files, const std::string &listPath) {
    auto list = files.find(listPath);
    if (list == files.end()) return "missing";
    size_t slash = listPath.rfind('/');
    std::string dir = slash == std::string::npos ? "" : listPath.substr(0, slash + 1);
    std::istringstream in(list->second);
    int entries = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // Lines with fewer than five fields or a non-numeric first field are skipped. An entry's
        // fields are CRC, size, then a name that may span fields up to the last two.
        if (f.size() < 5 || f[0].find_first_not_of("0123456789") != std::string::npos) continue;
        std::string name = f[2];
        // For example, the fields "1 2 a b 4 5" give the name "a b": the loop runs only for i = 3,
        // since 3 + 2 < 6.
        for (size_t i = 3; i + 2 < f.size(); ++i) name += " " + f[i];
        ++entries;
        // Names resolve relative to the list's own directory.
        auto file = files.find(dir + name);
        if (file == files.end()) return name + " missing";
        PosixCksum crc;
        crc.Update(file->second.data(), file->second.size());
        if (std::to_string(crc.Size()) != f[1] || std::to_string(crc.Finish()) != f[0])
            return name + " differs";
    }
    // A list with no entries is itself a problem; an empty string means every entry matched.
    return entries == 0 ? "no entries" : "";
}

std::vector<std::string> ListsAmong(const FileMap &files) {
    std::vector<std::string> lists;
    for (const auto &[name, content] : files) {
        // Matches a list at the top level or at the end of a path. The length test, over 14 (the
        // suffix's length), keeps compare in range.
        if (name == "checksum.kelo" ||
            (name.size() > 14 && name.compare(name.size() - 14, 14, "/checksum.kelo") == 0))
            lists.push_back(name);
    }
    return lists;
}

const char *FsckMeaning(int status) {
    return status < 0    ? "not checked"
           : status == 0 ? "clean"
           : status == 1 ? "repaired"
                         : "not repaired";
}

std::string JoinNames(const std::vector<std::string> &names) {
    std::string out;
    // Names come from inside: a line end or an escape sequence in one stays visible.
    for (const auto &n : names) out += (out.empty() ? "" : " ") + Printable(n);
    // "-" stands for an empty list, so that field of the report is never blank.
    return out.empty() ? "-" : out;
}

}  // namespace sim
