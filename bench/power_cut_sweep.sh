#!/bin/sh
# Every power cut of the typical full upgrade on the simulated appliance (root,
# namespaces and loop devices needed): kelo-sim --power-cut all on a sample package like
# the demo's cuts before each change the run makes to a partition or data volume (the
# page cache lost, and again written back), after each progress record and as each swap
# pass begins, starts the unit again (its boot checks no partition), runs the upgrade
# again and judges each row. About 430 runs: some forty minutes at -j 2; a CI matrix
# splits it with SWEEP_OPTIONS="--shard K/N".
#
#   bench/power_cut_sweep.sh [BUILD_DIR] [JOBS]     (default: build/default, all cores)
#
# RATIO=1 adds the wall time at -j 1 and -j 2 side by side, with their ratio.
set -eu
cd "$(dirname "$0")/.."
. bench/sample_unit.sh
sweep_sample "${1:-build/default}" "${2:-$(nproc)}" --power-cut all
