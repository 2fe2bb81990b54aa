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
. bench/e2e_cases.sh
run_e2e_cases "$build" 'EveryStep/InterruptCampaign'
tab=$(printf '\t')
printf '%-10s %-8s %-48s %s\n' step signal outcome "rerun ok"
sed -n "s/^[0-9]*: CAMPAIGN$tab//p" "$out" | sort -t "$tab" -k1,1n -k2,2 |
    awk -F "$tab" '{ printf "%-10s %-8s %-48s %s\n", $1, $2, $3, $4 }'
echo
print_case_counts
