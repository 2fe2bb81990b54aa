// kelo-sim --disk-error all: the run once with a sound disk, then once for every fault of
// the sweep, each on an appliance of its own, judged as a single disk-error rehearsal is.
#pragma once

#include <cstdio>
#include <vector>

#include "sim/appliance/appliance.h"
#include "sim/rehearsal/description.h"
#include "sim/sweeps/parallel_runs.h"

namespace sim {

// The faults of the sweep, from the tool's calls in a sound run: every flush, rename,
// mount and unmount, and the first, middle and last call of every other kind.
[[nodiscard]] std::vector<DiskError> SweepFaults(const std::vector<ToolCall> &calls);

// Fails every fault of the sweep in turn; prints one row per run and the wall time;
// returns 0 when every row is sound, 1 otherwise.
[[nodiscard]] int SweepDiskErrors(const Description &d, const SweepOptions &options,
                                  std::FILE *out);

}  // namespace sim
