# Shared by the campaign scripts (sourced): runs the end-to-end cases whose names match
# a pattern on the simulated appliance and counts how they ended.

# run_e2e_cases BUILD_DIR PATTERN: the cases' output goes to the file $out (removed at
# exit); $start and $end are the wall-clock seconds around the run.
run_e2e_cases() {
    [ -x "$1/tests/e2e/e2e_tests" ] || { echo "build first: cmake --build --preset default" >&2; exit 2; }
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    start=$(date +%s)
    # Each case builds its own appliances; two at a time suit a two-core machine.
    ctest --test-dir "$1" -j2 -R "$2" -V >"$out" 2>&1 || true
    end=$(date +%s)
}

print_case_counts() {
    passed=$(grep -cE 'Test +#[0-9]+: .* Passed' "$out" || true)
    failed=$(grep -cE 'Test +#[0-9]+: .*(Failed|Exception|Timeout)' "$out" || true)
    echo "cases passed: $passed, failed: $failed, wall time: $((end - start)) s"
}
