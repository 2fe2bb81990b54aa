#!/bin/sh
# The disk-error campaign on the simulated appliance (root, namespaces and loop devices
# needed): a sample package like the demo's, and the typical full upgrade run once with
# a sound disk, then once per fault with the disk failing one call of the tool: every
# flush, rename, mount and unmount it makes, and the first, middle and last call of
# every other kind it makes on a file system. Prints one row per run and exits non-zero
# when a row is neither of the two sound outcomes: exit 0 with everything as after the
# sound run, or a failure with the old boot set, no hand-over, nothing left mounted and
# the install flag lowered.
#
#   bench/disk_error_campaign.sh [BUILD_DIR] [JOBS]     (default: build/default, all cores)
#
# Then the wall time of the same sweep at -j 1 and -j 2 side by side, with their ratio,
# when RATIO=1 is set (three sweeps in all).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${2:-$(nproc)}
[ -x "$build/sim/kelo-sim" ] || { echo "build first: cmake --build --preset default" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/system/etc.defaults"
printf 'buildnumber="7300"\n' >"$work/system/etc.defaults/VERSION"
"$build/sim/kelo-mkpkg" --out "$work/package" --sample 7300 kelo_x86_ks1621+ \
    --hda1-tree "$work/system" --file "updater=$build/updater" \
    --text platform.ini=platform --text bios.ROM=bios --text isfl_drv_x64.ko=isfl \
    --text lfdd_drv.ko=lfdd --text KeloBootLoader.efi=loader \
    --file "H2OFFT-Lx64=$build/sim/standin/kelo-sim-standin" >/dev/null
cat >"$work/appliance.desc" <<DESC
version buildnumber = 7278
keloinfo unique = kelo_x86_ks1621+
boot_file zImage = kernel 7278
boot_file rd.gz = ramdisk 7278
boot_file grub_cksum.kelo = grub checksums 7278
factory_file GRUB_VER = GRUB_VERSION="3"
disk /dev/md0 = 64M
volume /volume1 = 256M
package /volume1/upd@te = $work/package
standin = /volume1/upd@te/H2OFFT-Lx64
run = /volume1/upd@te/updater
cwd = /volume1/upd@te
DESC

status=0
"$build/sim/kelo-sim" --disk-error all -j "$jobs" "$work/appliance.desc" >"$work/table" || status=$?
cat "$work/table"
if [ "${RATIO:-0}" = 1 ]; then
    for j in 1 2; do
        "$build/sim/kelo-sim" --disk-error all -j $j "$work/appliance.desc" >"$work/r$j" || true
    done
    t1=$(sed -n 's/.*wall time \([0-9.]*\) s.*/\1/p' "$work/r1")
    t2=$(sed -n 's/.*wall time \([0-9.]*\) s.*/\1/p' "$work/r2")
    echo "wall time -j 1: $t1 s, -j 2: $t2 s, ratio $(echo "scale=2; $t1 / $t2" | bc)"
fi
exit $status
