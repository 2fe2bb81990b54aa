#!/usr/bin/env bash
# Sets everything up, builds the tool and shows what it does so far.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
echo "The full upgrade on a simulated appliance is not part of this build yet; here is the tool's usage:"
./build/default/updater -h
