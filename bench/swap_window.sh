#!/bin/sh
# The window in which the boot files and their checksum list disagree during an install:
# files replaced one by one against all staged first and swapped in one pass, measured
# side by side on an ext2 file system like the boot partition's (a loop-mounted image in
# a private mount namespace when run as root with mkfs.ext2 at hand; else the current
# /tmp file system). A full upgrade logs its own passes in syslog: "boot files swapped
# (N us)", "factory files swapped (N us)".
#
#   bench/swap_window.sh [BUILD_DIR] [ROUNDS]     (default: build/default 5)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/default}
rounds=${2:-5}
[ -x "$build/bench/kelo-bench-swap" ] || cmake --build --preset default --target kelo-bench-swap >/dev/null
work=$(mktemp -d /tmp/kelo-swap.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$(id -u)" = 0 ] && command -v mkfs.ext2 >/dev/null && command -v unshare >/dev/null; then
    truncate -s 128M "$work/img"
    mkfs.ext2 -q -F "$work/img"
    mkdir "$work/mnt"
    echo "== on a loop-mounted ext2 file system"
    unshare -m sh -c "mount --make-rprivate / && mount -o loop '$work/img' '$work/mnt' &&
        '$build/bench/kelo-bench-swap' '$work/mnt' $rounds"
else
    echo "== on the file system of /tmp"
    "$build/bench/kelo-bench-swap" "$work" "$rounds"
fi

