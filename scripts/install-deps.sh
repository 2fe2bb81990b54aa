#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulated appliance need.
#   scripts/install-deps.sh          everything (tests, sanitizers, fuzzing, manual pages)
#   scripts/install-deps.sh --demo   only what the tool and the simulated appliance need
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(build-essential cmake ninja-build pkg-config libjson-c-dev libicu-dev
          e2fsprogs xz-utils util-linux mount strace coreutils procps tar)
if [ "${1:-}" != "--demo" ]; then
    packages+=(libgtest-dev libgmock-dev fuse3 libfuse3-dev clang libclang-rt-14-dev mandoc man-db dpkg-dev)
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
