#!/usr/bin/env bash
# Sets up (Debian packages), builds the tool twice (plain, and with AddressSanitizer +
# UBSan) and runs every test: unit and end-to-end tests on the plain build, unit tests
# again under the sanitizers; then every fuzz target for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default -j2

cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j2

./scripts/fuzz.sh 30
