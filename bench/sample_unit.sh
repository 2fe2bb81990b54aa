# Shared by the sweep scripts (sourced): a sample package like the demo's, with a new
# EFI loader, and the description of a KS1621+ on build 7278 that runs it.

# sample_unit BUILD_DIR WORK_DIR: writes WORK_DIR/appliance.desc.
sample_unit() {
    [ -x "$1/sim/kelo-sim" ] || { echo "build first: cmake --build --preset default" >&2; exit 2; }
    mkdir -p "$2/system/etc.defaults"
    printf 'buildnumber="7300"\n' >"$2/system/etc.defaults/VERSION"
    "$1/sim/kelo-mkpkg" --out "$2/package" --sample 7300 kelo_x86_ks1621+ \
        --hda1-tree "$2/system" --file "updater=$1/updater" \
        --text platform.ini=platform --text bios.ROM=bios --text isfl_drv_x64.ko=isfl \
        --text lfdd_drv.ko=lfdd --text KeloBootLoader.efi=loader \
        --file "H2OFFT-Lx64=$1/sim/standin/kelo-sim-standin" >/dev/null
    cat >"$2/appliance.desc" <<DESC
version buildnumber = 7278
keloinfo unique = kelo_x86_ks1621+
boot_file zImage = kernel 7278
boot_file rd.gz = ramdisk 7278
boot_file grub_cksum.kelo = grub checksums 7278
factory_file GRUB_VER = GRUB_VERSION="3"
disk /dev/md0 = 64M
volume /volume1 = 256M
package /volume1/upd@te = $2/package
standin = /volume1/upd@te/H2OFFT-Lx64
run = /volume1/upd@te/updater
cwd = /volume1/upd@te
DESC
}

# sweep_with_ratio BUILD_DIR WORK_DIR JOBS OPTION...: the sweep at JOBS at a time (its
# exit status is the script's), then with RATIO=1 the same at -j 1 and -j 2 side by side.
sweep_with_ratio() {
    b=$1 w=$2 j=$3
    shift 3
    status=0
    "$b/sim/kelo-sim" "$@" -j "$j" "$w/appliance.desc" >"$w/table" || status=$?
    cat "$w/table"
    if [ "${RATIO:-0}" = 1 ]; then
        for n in 1 2; do
            "$b/sim/kelo-sim" "$@" -j $n "$w/appliance.desc" >"$w/r$n" || true
        done
        t1=$(sed -n 's/.*wall time \([0-9.]*\) s.*/\1/p' "$w/r1")
        t2=$(sed -n 's/.*wall time \([0-9.]*\) s.*/\1/p' "$w/r2")
        echo "wall time -j 1: $t1 s, -j 2: $t2 s, ratio $(echo "scale=2; $t1 / $t2" | bc)"
    fi
    return $status
}

# sweep_sample BUILD_DIR JOBS OPTION...: the sweep of the sample unit in a scratch
# directory removed at exit; SWEEP_OPTIONS adds kelo-sim options (--shard K/N).
sweep_sample() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    sample_unit "$1" "$work"
    b=$1 j=$2
    shift 2
    # shellcheck disable=SC2086
    sweep_with_ratio "$b" "$work" "$j" "$@" ${SWEEP_OPTIONS:-}
}
