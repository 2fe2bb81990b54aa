#!/bin/sh
# Runs the power-cut campaign on the simulated appliance (root, namespaces and loop
# devices needed) and prints its table: the typical full upgrade loses power just before
# a chosen change to a partition or the data volume (a boot file staged, the swap pass,
# the list, the factory loader, the recovery copy, the hand-over list being written and
# in place) or just after its completion record R 0; each medium (the partitions and the
# ext4 data volume) is kept as the kernel had written it and, as on a real unit, the
# boot checks none of them (the data volume replays its journal when it is mounted); then
# the same upgrade runs again on it.
#
#   bench/power_cut_campaign.sh [BUILD_DIR]     (default: build/default)
#
# Columns: the moment ("[swap]": inside a partition's swap pass), the change the power
# went before (its number in the run's sequence), the boot files (old / new / neither),
# whether the boot, factory, recovery and hand-over lists vouch for their files, the
# recovery copy (old, new or mixed), which partitions the rerun found in use and checked
# before it mounted them, how many files sit in lost+found after the cut, and whether the
# rerun ended as an uncut run.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/default}
. bench/e2e_cases.sh
run_e2e_cases "$build" 'EveryWrite/PowerCutCampaign'
tab=$(printf '\t')
row='%-3s %-42s %-42s %-36s %-24s %-28s %-14s %-10s %-24s %s\n'
printf "$row" "#" moment "cut before change" "boot files" "boot list" factory recovery hand-over "rerun checked" "rerun ok"
sed -n "s/^[0-9]*: POWERCUT$tab//p" "$out" | sort -t "$tab" -k1,1n |
    awk -F "$tab" -v row="$row" '{ printf row, $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 }'
echo
sed -n "s/^[0-9]*: POWERCUT-SWAP$tab/boot partition: /p" "$out"
print_case_counts
