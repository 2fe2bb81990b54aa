// Reading what a power cut left on a partition: which files are as before the run, as
// an uninterrupted run leaves them, or neither, and whether each checksum list still
// vouches for the files beside it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim {

using FileMap = std::map<std::string, std::string>;  // path under the top -> content

struct FileVerdicts {
    std::vector<std::string> old;       // as before the run
    std::vector<std::string> fresh;     // as an uninterrupted run leaves them
    std::vector<std::string> damaged;   // a name of either set holding neither content
    std::vector<std::string> leftover;  // a name of neither set (a scratch file of the run)
    std::vector<std::string> missing;   // in both sets, yet gone
    std::vector<std::string> lost;      // reconnected by the repair under lost+found/
};

// before/after: the files before the run and after an uninterrupted run.
[[nodiscard]] FileVerdicts ClassifyFiles(const FileMap &now, const FileMap &before,
                                         const FileMap &after);

// Checks the list at listPath (a key of files) against the files of its directory:
// every entry "CRC SIZE NAME POS SUM" must name a file of that size and POSIX CRC.
// "" when it verifies, otherwise why not ("missing" when there is no list).
[[nodiscard]] std::string ListProblem(const FileMap &files, const std::string &listPath);

// The paths of every checksum.kelo among the files.
[[nodiscard]] std::vector<std::string> ListsAmong(const FileMap &files);

// e2fsck's exit status in words: "clean", "repaired" or "not repaired" ("not checked"
// for -1).
[[nodiscard]] const char *FsckMeaning(int status);

// "a b c" (or "-" for none).
[[nodiscard]] std::string JoinNames(const std::vector<std::string> &names);

}  // namespace sim
