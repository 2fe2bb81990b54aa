// The rehearsal's report as one JSON document, for release pipelines to assert on.
//
// Every string is valid UTF-8, whatever bytes the package, the program or its logs
// produced: each byte that is not part of a valid UTF-8 sequence is replaced by U+FFFD,
// and the document says how many were ("invalid_utf8").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/appliance/appliance.h"
#include "sim/rehearsal/description.h"
#include "sim/rehearsal/rehearse_cut.h"
#include "sim/rehearsal/tree_changes.h"

namespace sim {

// What changed on one partition or volume.
struct PlaceReport {
    std::string kind;   // "boot", "factory", "disk", "volume"
    std::string place;  // the device or the mount point
    size_t files = 0;   // files there afterwards
    std::vector<TreeChange> changes;
};

struct RehearsalReport {
    const Description *description = nullptr;
    const RunResult *run = nullptr;
    std::string meaning;  // of the exit status; "": as RunMeaning tells it
    std::optional<std::string> updateLog;
    std::optional<std::string> messageFile;
    std::vector<PlaceReport> places;
};

[[nodiscard]] std::string RehearsalJson(const RehearsalReport &report);

// A power-cut rehearsal as one document. The uncut run's changes to media are listed only
// for write:N cuts, numbered from 1.
[[nodiscard]] std::string CutRehearsalJson(const Description &d, const CutRehearsal &r);

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD; *replaced
// grows by their number.
[[nodiscard]] std::string ValidUtf8(const std::string &text, size_t *replaced);

}  // namespace sim
