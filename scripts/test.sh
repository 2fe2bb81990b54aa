#!/usr/bin/env bash
# Sets up (Debian packages), builds the tool twice (plain, and with AddressSanitizer +
# UBSan) and runs every test: unit and end-to-end tests on the plain build, unit tests
# again under the sanitizers; then every fuzz target for 30 seconds.
#
# The end-to-end tests mostly wait (the tool's pauses, the appliance's devices), so the
# sanitizer and fuzz builds and the sanitizer unit tests run beside them, at a lower
# priority; their output is shown once the plain suite has ended.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default

side_log="$(mktemp -d /tmp/kelo-test.XXXXXX)"
trap 'rm -rf "$side_log"' EXIT
(
    set -e
    cmake --preset asan >/dev/null
    # Only the unit tests run under the sanitizers; the rest of that tree is not built.
    nice -n 10 cmake --build --preset asan --target unit_tests -j2
    nice -n 10 ctest --preset asan -j2
    cmake --preset fuzz >/dev/null
    nice -n 10 cmake --build --preset fuzz -j2
) >"$side_log/out" 2>&1 &
side=$!

status=0
ctest --preset default -j2 || status=$?
side_status=0
wait "$side" || side_status=$?
echo "--- sanitizer unit tests and fuzz build ---"
cat "$side_log/out"
[ "$status" -eq 0 ] || exit "$status"
[ "$side_status" -eq 0 ] || exit "$side_status"

./scripts/fuzz.sh 30
