// kelo-sim --power-cut all: the run once without a cut, then once for every moment a cut
// can come: before each change it made to a partition or data volume (the page cache
// lost, and again written back), after each progress record and as each partition's swap
// pass begins. Each run is judged by what the starting unit finds (after only what its
// boot does: boot_check) and by the run that repeats on it.
#pragma once

#include <cstdio>

#include "sim/rehearsal/description.h"
#include "sim/sweeps/parallel_runs.h"

namespace sim {

// Prints one row per run and the wall time (or one JSON document); 0 when every row is
// sound: every file on every partition whole (old or new), each checksum list vouching for
// its files except on a partition whose swap pass the cut fell in, a hand-over list on a
// data volume vouching for its archive (or none there), the boot's check (when the
// description asks for one) ending clean, and the repeated run ending as the uncut run did
// with everything as it left it.
[[nodiscard]] int SweepPowerCuts(const Description &d, const SweepOptions &options, std::FILE *out);

}  // namespace sim
