// kelo-sim's power-cut rehearsal: the same run on two appliances built from one
// description, one uncut (what "new" means, and the changes it makes to media, numbered
// as "write:N" counts them) and one that loses power at the chosen moment; then, per
// partition, what the starting unit finds after its repair, and the same run once more
// on the repaired media.
#pragma once

#include <cstdio>

#include "sim/appliance.h"
#include "sim/description.h"

namespace sim {

// Prints the rehearsal to out; returns the rerun's exit status (128 + signal when it was
// killed). Throws as Appliance does.
[[nodiscard]] int RehearsePowerCut(const Description &d, const PowerCut &cut, std::FILE *out);

}  // namespace sim
