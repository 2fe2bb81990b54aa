#!/bin/sh
# The disk-error campaign on the simulated appliance (root, namespaces and loop devices
# needed): a sample package like the demo's, and the typical full upgrade run once with
# a sound disk, then once per fault with the disk failing one call of the tool: every
# flush, rename, mount and unmount it makes, and the first, middle and last call of
# every other kind it makes on a partition or data volume. Prints one row per run and
# exits non-zero when a row is neither of the two sound outcomes: exit 0 with everything
# as after the sound run, or a failure with the old boot set, no hand-over, nothing left
# mounted and the install flag lowered (about two minutes at -j 2).
#
#   bench/disk_error_campaign.sh [BUILD_DIR] [JOBS]     (default: build/default, all cores)
#
# RATIO=1 adds the wall time of the same sweep at -j 1 and -j 2 side by side, with their
# ratio (three sweeps in all). Extra kelo-sim options (--shard K/N) go in SWEEP_OPTIONS.
set -eu
cd "$(dirname "$0")/.."
. bench/sample_unit.sh
sweep_sample "${1:-build/default}" "${2:-$(nproc)}" --disk-error all
