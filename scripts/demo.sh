#!/usr/bin/env bash
# The main job, end to end on this machine: builds the tool, makes a sample upgrade
# package with kelo-mkpkg, and runs the real updater on a simulated appliance with
# kelo-sim, which shows a live progress bar read from /tmp/update.progress the way
# the web front end reads it, then the outcome: exit status and its meaning, every
# progress record, the update log, syslog, and what changed on the boot partition.
# Needs root (namespaces and loop devices); installs its Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
    echo "demo: run as root: the simulated appliance needs namespaces and loop devices" >&2
    exit 1
fi

echo "== Installing Debian packages"
./scripts/install-deps.sh --demo

# Only the programs the demo runs: no tests, no sanitizer or fuzzing builds.
echo "== Building"
cmake --preset demo >/dev/null
cmake --build --preset demo --target updater kelo-sim kelo-mkpkg kelo-sim-standin >/dev/null
bin=build/demo

work=$(mktemp -d /tmp/kelo-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== Making a sample upgrade package (build 7300 for model kelo_x86_ks1621+)"
mkdir -p "$work/system/etc.defaults"
printf 'buildnumber="7300"\n' >"$work/system/etc.defaults/VERSION"
"$bin/sim/kelo-mkpkg" --out "$work/package" --sample 7300 kelo_x86_ks1621+ \
    --hda1-tree "$work/system" --file "updater=$bin/updater" \
    --text platform.ini=platform --text bios.ROM=bios --text isfl_drv_x64.ko=isfl \
    --text lfdd_drv.ko=lfdd --file "H2OFFT-Lx64=$bin/sim/standin/kelo-sim-standin"
echo "checksum.kelo of the package:"
sed 's/^/  /' "$work/package/checksum.kelo"

echo
echo "== Checking the package as the updater would, against a system on build 7278"
printf 'majorversion="6"\nminorversion="1"\nbuildphase="0"\nproductversion="6.1"\nbuildnumber="7278"\n' \
    >"$work/system.VERSION"
"$bin/sim/kelo-mkpkg" --check "$work/package" --system "$work/system.VERSION"

cat >"$work/appliance.desc" <<DESC
# A KS1621+ (RAID system partition /dev/md0) on build 7278 with its boot files, the
# package unpacked in /volume1/upd@te.
version buildnumber = 7278
keloinfo unique = kelo_x86_ks1621+
boot_file zImage = kernel 7278
boot_file rd.gz = ramdisk 7278
boot_file grub_cksum.kelo = grub checksums 7278
factory_file GRUB_VER = GRUB_VERSION="3"
disk /dev/md0 = 2048M
volume /volume1 = 256M
package /volume1/upd@te = $work/package
# The package's BIOS flash tool is a recording stand-in: this machine has no BIOS to flash.
standin = /volume1/upd@te/H2OFFT-Lx64
run = /volume1/upd@te/updater
cwd = /volume1/upd@te
DESC

echo
echo "== Running the updater from the package on a simulated appliance"
status=0
"$bin/sim/kelo-sim" "$work/appliance.desc" || status=$?
echo
echo "== kelo-sim ended with the updater's exit status $status"
