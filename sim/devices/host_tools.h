// Programs of the host that the simulator itself runs (not the appliance's).
#pragma once

#include <string>

namespace sim {

// The absolute path of a host program found in the usual system directories, or "".
[[nodiscard]] std::string FindHostTool(const std::string &name);

}  // namespace sim
