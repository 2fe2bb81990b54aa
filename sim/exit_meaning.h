// What the updater's exit status tells the upgrade framework, in words.
#pragma once

#include <string>

namespace sim {

// stage: the letter of the last progress record ('\0' when none was written); some
// numbers mean one thing in preparation and another in the boot device stage.
[[nodiscard]] std::string ExitMeaning(int exitStatus, char stage);

}  // namespace sim
