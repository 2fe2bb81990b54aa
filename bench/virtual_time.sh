#!/bin/sh
# What the rehearsal's virtual waits save, side by side in one run (root, namespaces and
# loop devices needed): the same slice of the power-cut sweep of a sample package like
# the demo's, once waiting out the updater's pauses (--real-time) and once with them
# virtual (the default), each at -j 2; prints both wall times, the cost of a row in
# each, and the ratio. Both must judge every row sound for the figures to count.
#
#   bench/virtual_time.sh [BUILD_DIR] [SHARD]     (default: build/default, 1/20)
set -eu
cd "$(dirname "$0")/.."
. bench/sample_unit.sh
b=${1:-build/default}
shard=${2:-1/20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample_unit "$b" "$work"
for mode in real virtual; do
    opt=""
    [ "$mode" = real ] && opt=--real-time
    # shellcheck disable=SC2086
    "$b/sim/kelo-sim" --power-cut all --shard "$shard" -j 2 $opt "$work/appliance.desc" \
        >"$work/$mode" || { tail -3 "$work/$mode"; echo "the $mode sweep is not sound" >&2; exit 1; }
done
line() { grep -E '^[0-9]+ runs, ' "$work/$1"; }
runs() { line "$1" | sed 's/ runs,.*//'; }
secs() { line "$1" | sed 's/.*wall time \([0-9.]*\) s.*/\1/'; }
echo "shard $shard of the power-cut sweep, -j 2:"
for mode in real virtual; do
    echo "  $mode time: $(runs $mode) runs, $(secs $mode) s, $(echo "scale=2; $(secs $mode) / $(runs $mode)" | bc) s a row"
done
echo "ratio real / virtual: $(echo "scale=2; $(secs real) / $(secs virtual)" | bc)"
