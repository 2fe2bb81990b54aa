#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UBSan) and runs each for
# a fixed time from its seed corpus in fuzz/corpus/<name>/. Fails when any target finds
# a crash, a leak, a sanitizer report or an input that takes longer than 10 s; what it
# found is kept in build/fuzz/findings/.
#
#   scripts/fuzz.sh [seconds per target (default 600)] [target ...]
#
# CI runs it with 30 seconds per target; run it longer by hand. New inputs that reach
# new code go to a scratch directory, so the seeds in the repository stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

findings="build/fuzz/findings"
scratch="$(mktemp -d /tmp/kelo-fuzz-corpus.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"

# Two targets at a time: each fuzzer uses one core.
fuzz_one() {
    local target="$1" log="$findings/$1.log" started status=0 took runs cov
    mkdir -p "$scratch/$target"
    started=$(date +%s)
    "build/fuzz/fuzz/fuzz_$target" "$scratch/$target" "fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" >"$log" 2>&1 || status=$?
    took=$(($(date +%s) - started))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    if [ "$status" -ne 0 ]; then
        echo "fuzz_$target: FAILED after ${took}s (exit $status); log and input in $findings/"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|ALARM|.*Test unit written)' "$log" | head -20 || true
        return 1
    fi
    echo "fuzz_$target: clean, ${took}s, ${runs:-?} inputs, ${cov:-cov: ?}"
}

failed=0
pids=()
for target in "${targets[@]}"; do
    if [ "${#pids[@]}" -ge 2 ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
    fuzz_one "$target" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
