// What the updater's exit status tells the upgrade framework, in words.
#pragma once

#include <string>

namespace sim {

[[nodiscard]] std::string ExitMeaning(int exitStatus);

}  // namespace sim
