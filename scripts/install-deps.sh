#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulated appliance need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config \
    libgtest-dev libgmock-dev libjson-c-dev libicu-dev fuse3 libfuse3-dev \
    e2fsprogs xz-utils util-linux mount strace coreutils procps tar \
    clang libclang-rt-14-dev mandoc man-db dpkg-dev >/dev/null
