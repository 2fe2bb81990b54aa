#!/usr/bin/env bash
# The hand-over stage against what it must at least do, side by side in one run: xz -cd of
# the same archive onto the same ext4 data volume, cksum of the result, and sync. The
# stage also writes the archive back while xz writes it and flushes it and the volume
# before the list is written; this shows what that costs. Archives of about 400 MB and
# 1.5 GB unpacked, of real files of this machine (libraries, binaries, text: compressible
# the way a system archive is). Prints for each archive the times, their ratio, the time
# from xz's exit to the progress record C 70, and the peak memory; then the peak memory of
# a whole upgrade run on the simulated appliance.
# Run as root from anywhere: bench/handover.sh [SIZES_MB...]   (default: 400 1500)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/default
bench_bin=$bin/bench
if [ ! -x "$bench_bin/kelo-bench-handover" ] || [ ! -x "$bin/sim/kelo-sim" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default -j2 >/dev/null
fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(400 1500)
rounds=3

work=$(mktemp -d /var/tmp/kb.XXXXXX)
vol=$work/v
loop=
cleanup() {
    mountpoint -q "$vol" 2>/dev/null && umount "$vol"
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A root for the stage: xz behind a wrapper that notes the moment it exits, the system's
# own cksum behind one that takes "-o 3" (POSIX CRC, size and name is what it prints
# anyway), a minibox model (no migration backup: that needs the appliance).
root=$work/r
mkdir -p "$root/usr/bin" "$root/etc.defaults" "$root/tmp" "$root/var/log" "$root/dev"
mknod -m 666 "$root/dev/null" c 1 3
cat >"$root/usr/bin/xz" <<WRAP
#!/bin/sh
/usr/bin/xz "\$@"
s=\$?
date +%s.%N >$work/xz-exit
exit \$s
WRAP
chmod 755 "$root/usr/bin/xz"
cat >"$root/usr/bin/cksum" <<'WRAP'
#!/bin/sh
[ "$1" = -o ] && shift 2
exec /usr/bin/cksum "$@"
WRAP
chmod 755 "$root/usr/bin/cksum"
printf 'minibox="yes"\n' >"$root/etc.defaults/keloinfo.conf"

# The hand-over directory: an ext4 data volume on a sparse image of this machine's disk,
# big enough for the largest archive twice.
max=0
for mb in "${sizes[@]}"; do [ "$mb" -gt "$max" ] && max=$mb; done
truncate -s $((2 * max + 1024))M "$work/volume.img"
mkfs.ext4 -q -F "$work/volume.img"
loop=$(losetup --find --show "$work/volume.img")
mkdir -p "$vol"
mount -t ext4 "$loop" "$vol"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.3f", a / b; else printf "n/a" }'; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

printf '%-8s %9s %9s %9s %9s %8s %9s %13s %13s %9s\n' archive "x s" "unpack s" "stage s" \
    "unpack/x" "stage/x" "cpu s/x" "exit->C70 ms" "exit->seen ms" "peak KiB"
for mb in "${sizes[@]}"; do
    pkg=$work/p
    rm -rf "$pkg" "${vol:?}"/*
    mkdir -p "$pkg"
    # Files of /usr until the tar holds about the wanted size.
    find /usr/lib /usr/share /usr/bin -xdev -type f -size -8M -printf '%s %p\n' 2>/dev/null |
        awk -v limit=$((mb * 1024 * 1024)) '{ if (sum + $1 > limit) exit; sum += $1; print substr($0, index($0, " ") + 1) }' \
            >"$work/list" || true
    tar -cf - -T "$work/list" 2>/dev/null | xz -T2 -3 >"$pkg/hda1.tgz"
    tarsize=$(xz -cd "$pkg/hda1.tgz" | wc -c)
    extract_kib=$((tarsize / 1024))

    direct=() unpack=() stage=() latency=() notice=() xcpu=() scpu=() peak=0
    for round in $(seq $rounds); do
        run_direct() {
            t0=$(now)
            /usr/bin/time -f "%U %S" -o "$work/time" xz -cd "$pkg/hda1.tgz" >"$vol/direct.tar"
            /usr/bin/time -f "%U %S" -o "$work/time2" /usr/bin/cksum "$vol/direct.tar" >/dev/null
            sync
            t1=$(now)
            direct+=("$(calc "$t1 - $t0")")
            xcpu+=("$(cat "$work/time" "$work/time2" | awk '{ s += $1 + $2 } END { printf "%.3f", s }')")
            rm -f "$vol/direct.tar"
            sync
        }
        # Alternate which side runs first, so that neither always finds the caches warm.
        [ $((round % 2)) = 1 ] && run_direct

        rm -f "$vol"/KeloUpgrade.tar "$vol"/checksum.kelo "$root/tmp/update.progress"
        sync
        out=$("$bench_bin/kelo-bench-handover" stage "$root" "$vol" "$pkg" "$extract_kib")
        get() { echo "$out" | awk -v k="$1" '$1 == k { print $2 }'; }
        [ "$(get result)" = 0 ] || { echo "hand-over failed: $out" >&2; exit 1; }
        exit_at=$(cat "$work/xz-exit")
        unpack+=("$(calc "$exit_at - $(get start)")")
        stage+=("$(calc "$(get end) - $(get start)")")
        latency+=("$(calc "($(get progress) - $exit_at) * 1000")")
        p=$(($(get rss_self_kib) > $(get rss_children_kib) ? $(get rss_self_kib) : $(get rss_children_kib)))
        [ "$p" -gt "$peak" ] && peak=$p
        cmp -s "$vol/KeloUpgrade.tar" <(xz -cd "$pkg/hda1.tgz") || { echo "archive differs" >&2; exit 1; }
        scpu+=("$(get cpu)")
        [ $((round % 2)) = 0 ] && run_direct

        rm -f "$vol"/KeloUpgrade.tar "$vol"/checksum.kelo
        sync
        out=$("$bench_bin/kelo-bench-handover" unpack "$root" "$vol" "$pkg" "$extract_kib")
        notice+=("$(calc "($(get end) - $(cat "$work/xz-exit")) * 1000")")
    done
    d=$(median "${direct[@]}") u=$(median "${unpack[@]}") s=$(median "${stage[@]}")
    printf '%-8s %9.3f %9.3f %9.3f %9s %8s %9s %13.1f %13.1f %9s\n' "${mb}MB" "$d" "$u" \
        "$s" "$(ratio "$u" "$d")" "$(ratio "$s" "$d")" \
        "$(ratio "$(median "${scpu[@]}")" "$(median "${xcpu[@]}")")" "$(median "${latency[@]}")" \
        "$(median "${notice[@]}")" "$peak"
    t0=$(now)
    (cd "$vol" && "$root/usr/bin/cksum" -o 3 KeloUpgrade.tar >/dev/null)
    echo "         (cksum -o 3 of the unpacked archive alone: $(calc "$(now) - $t0") s)"
done
echo "medians of $rounds rounds on an ext4 volume; x = xz -cd onto the volume, cksum of the"
echo "result and sync; unpack = start of the stage to xz's exit; stage = the whole hand-over"
echo "(C 0 to C 70) with the flushes and the archive's checksum list (cksum reads the whole"
echo "archive once more);"
echo "exit->C70 = xz's exit to the record C 70 (includes that cksum); exit->seen = xz's exit"
echo "to the tool having reaped it and left the unpacking; peak = larger of the tool and xz"
echo "(max RSS); cpu s/x = CPU time of the stage (tool, xz, cksum) over that of xz and cksum, the"
echo "ratio that a machine busy with other work does not blur."

# A whole upgrade of the sample unit the other bench scripts run (a complete package, BIOS
# files included), the tool's peak memory measured by time(1); the run must end 0.
echo
echo "== Peak memory of a whole upgrade run"
. bench/sample_unit.sh
sample_unit "$bin" "$work"
sed -i 's|^run = \(.*\)$|run = /usr/bin/time -f peak-rss-kib=%M \1|' "$work/appliance.desc"
status=0
sim_out=$("$bin/sim/kelo-sim" --quiet "$work/appliance.desc" 2>&1) || status=$?
echo "updater exit status $status; $(echo "$sim_out" | grep -o 'peak-rss-kib=[0-9][0-9]*' | head -1)"
[ "$status" = 0 ] || { echo "the whole upgrade failed:" >&2; echo "$sim_out" >&2; exit 1; }
