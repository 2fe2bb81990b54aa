// What the updater's exit status tells the upgrade framework, in words.
#pragma once

#include <string>

namespace sim {

struct RunResult;

// stage: the letter of the last progress record ('\0' when none was written); some
// numbers mean one thing in preparation and another in the boot device stage.
[[nodiscard]] std::string ExitMeaning(int exitStatus, char stage);

// What a run's end means: the exit status in words, read with the stage of the last
// progress record it wrote, or the signal that killed it.
[[nodiscard]] std::string RunMeaning(const RunResult &r);

}  // namespace sim
