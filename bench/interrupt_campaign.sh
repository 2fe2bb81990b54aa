#!/bin/sh
# Runs the interruption campaign on the simulated appliance (root, namespaces and loop
# devices needed) and prints its table: at each progress record of the typical full
# upgrade the updater is killed (SIGKILL) or asked to terminate (SIGTERM); the outcome of
# that run and whether running the same upgrade again ended exactly as a run that was
# never interrupted (boot partition, recovery copy, hand-over files).
#
#   bench/interrupt_campaign.sh [BUILD_DIR]     (default: build/default)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -x "$build/tests/e2e/e2e_tests" ] || { echo "build first: cmake --build --preset default" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s)
# Each case builds its own appliances; two at a time suit a two-core machine.
ctest --test-dir "$build" -j2 -R 'EveryStep/InterruptCampaign' -V >"$out" 2>&1 || true
end=$(date +%s)
tab=$(printf '\t')
printf '%-10s %-8s %-48s %s\n' step signal outcome "rerun ok"
sed -n "s/^[0-9]*: CAMPAIGN$tab//p" "$out" | sort -t "$tab" -k1,1n -k2,2 |
    awk -F "$tab" '{ printf "%-10s %-8s %-48s %s\n", $1, $2, $3, $4 }'
passed=$(grep -cE 'Test +#[0-9]+: .* Passed' "$out" || true)
failed=$(grep -cE 'Test +#[0-9]+: .*(Failed|Exception|Timeout)' "$out" || true)
echo
echo "cases passed: $passed, failed: $failed, wall time: $((end - start)) s"
