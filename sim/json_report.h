// The rehearsal's report as one JSON document, for release pipelines to assert on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/description.h"
#include "sim/tree_changes.h"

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
    std::string meaning;  // of the exit status
    std::optional<std::string> updateLog;
    std::optional<std::string> messageFile;
    std::vector<PlaceReport> places;
};

[[nodiscard]] std::string RehearsalJson(const RehearsalReport &report);

}  // namespace sim
