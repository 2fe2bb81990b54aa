#!/bin/sh
# Checksum verification of a boot directory (a 20 MB and a 50 MB file) against running
# cksum on the same files directly, measured side by side in one run.
# Usage: bench/verify_patch.sh [BUILD_DIR] [ROUNDS]
set -eu
build=${1:-build/default}
rounds=${2:-9}
cmake --build "$build" --target kelo-bench-verify kelo-sim-standin >/dev/null
exec "$build/bench/kelo-bench-verify" "$build/sim/standin/cksum" "$rounds"
