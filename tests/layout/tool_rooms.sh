#!/usr/bin/env bash
# The rooms of updater/ and sim/ include one another only along the arrows below, and
# only the headers a room offers; lib/ includes nothing of updater/ or sim/, updater/
# nothing of sim/. Prints every include that breaks a rule and fails; also fails on a
# file left directly in updater/ or sim/ that is not shared or an entry, and on a room
# not listed.
set -euo pipefail
root="${1:?usage: tool_rooms.sh REPO_ROOT}"
cd "$root"

# What stays directly in updater/: the entry and its README. What every room shares (the
# driver settings, the version records, the run record and termination, the upgrade's
# journal, running commands, the installed system's partition, the package directory and
# the check of its files, whole copies and directory swaps) is the common room; its files
# include only one another, and every room may include them.
loose="main.cpp README.md"
shared="settings.h version_info.h execute.h execute.cpp root_partition.h
        mount_root_partition.cpp read_disk_system.cpp upgrade_run.h upgrade_run.cpp
        interrupted.h interrupted.cpp dir_swap.h dir_swap.cpp copy_whole.h copy_whole.cpp
        package_files.h package_files.cpp journal.h journal.cpp README.md"
# The entry alone reaches up: it hands over to the driver or to reboot control.
entry_uses="updater/modes updater/reboot"
# Directly in sim/ stays kelo-sim's entry besides the build file and the README; it
# dispatches to a single rehearsal or to a sweep, so it sits over both rooms (and shows
# text from inside escaped as the package checker does).
sim_loose="CMakeLists.txt README.md sim_main.cpp"
sim_entry_uses="sim/appliance sim/package sim/rehearsal sim/sweeps"

# Which rooms a room may include (besides itself, the shared files and the library).
# updater/: modes over the stages, the hand-over over admission and the boot device, the
# chores over admission; flash and reboot stand alone. sim/: standin, devices, appliance, package,
# rehearsal, sweeps, each over some of those before it (the sweeps run and judge single
# rehearsals); every sim/ room may also include the headers each updater/ room offers.
declare -A uses=(
    [updater/common]=""
    [updater/modes]="updater/admission updater/boot_device updater/handover updater/chores"
    [updater/admission]=""
    [updater/boot_device]=""
    [updater/handover]="updater/admission updater/boot_device"
    [updater/chores]="updater/admission"
    [updater/reboot]=""
    [updater/flash]=""
    [sim/standin]=""
    [sim/devices]=""
    [sim/appliance]="sim/standin sim/devices"
    [sim/package]="sim/appliance sim/devices"
    [sim/rehearsal]="sim/appliance sim/standin sim/package"
    [sim/sweeps]="sim/rehearsal sim/appliance"
)
# The headers a room offers to the others; the rest are its private helpers.
declare -A offers=(
    [updater/modes]="driver.h modes.h"
    [updater/admission]="version_keys.h version_rules.h space_rules.h incompatible_packages.h
                         precheck.h"
    [updater/boot_device]="boot_device_stage.h boot_patch.h factory.h"
    [updater/handover]="handover.h recovery_copy.h"
    [updater/chores]="chores.h ccc.h hooks.h"
    [updater/reboot]="reboot.h"
    [updater/flash]="flash.h"
    [sim/standin]="standin_protocol.h posix_cksum.h"
    [sim/devices]="loop_device.h ext2_image.h volume_image.h host_tools.h syslog_receiver.h
                    block_log.h block_log_format.h crash_states.h sparse_copy.h logged_disk.h"
    [sim/appliance]="appliance.h exit_meaning.h"
    [sim/package]="package_builder.h printable.h"
    [sim/rehearsal]="description.h cut_report.h rehearse_cut.h rehearse_disk_error.h
                     tree_changes.h json_report.h"
    [sim/sweeps]="parallel_runs.h sweep_power_cut.h sweep_disk_error.h"
)

status=0
fail() { echo "$1"; status=1; }
has() { case " $(echo $2) " in *" $1 "*) return 0 ;; esac; return 1; }

# Nothing loose, no room unlisted, no listed room missing.
for f in updater/* sim/*; do
    name="$(basename "$f")"
    if [ -f "$f" ]; then
        case "$f" in
            updater/*) has "$name" "$loose" || fail "not in a room: $f" ;;
            sim/*) has "$name" "$sim_loose" || fail "not in a room: $f" ;;
        esac
    elif [ -d "$f" ] && [ -z "${uses[$f]+set}" ]; then
        fail "not a listed room: $f"
    fi
done
for room in "${!uses[@]}"; do
    [ -d "$room" ] || fail "missing room: $room"
done

# Every quoted include of updater/ or sim/, with the file it is in.
while IFS= read -r line; do
    file="${line%%:*}"
    target="$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")"
    from="$(dirname "$file")"
    to="$(dirname "$target")"
    case "$from" in
        lib|lib/*) fail "$file: lib/ may not include $target"; continue ;;
    esac
    case "$from/" in
        updater/*) [[ "$to" == sim* ]] && { fail "$file: updater/ may not include $target"; continue; } ;;
    esac
    [ "$from" = "$to" ] && continue
    if [ "$to" = updater/common ]; then
        has "$(basename "$target")" "$shared" || fail "$file: no shared file $target"
        continue
    fi
    if [ "$from" = updater/common ]; then
        fail "$file: the shared files of updater/ may not include $target"
        continue
    fi
    if [ "$from" = updater ]; then
        if [ "$(basename "$file")" = main.cpp ] && has "$to" "$entry_uses"; then
            has "$(basename "$target")" "${offers[$to]:-}" && continue
        fi
        fail "$file: the entry of updater/ may not include $target"
        continue
    fi
    if [ "$from" = sim ]; then
        if [ "$(basename "$file")" = sim_main.cpp ] && has "$to" "$sim_entry_uses"; then
            has "$(basename "$target")" "${offers[$to]:-}" && continue
        fi
        fail "$file: kelo-sim's entry may include only what $sim_entry_uses offer ($target)"
        continue
    fi
    [ -n "${uses[$to]+set}" ] || { fail "$file: $target is in no listed room"; continue; }
    if has "$to" "${uses[$from]:-}" || { [[ "$from" == sim/* ]] && [[ "$to" == updater/* ]]; }; then
        has "$(basename "$target")" "${offers[$to]}" ||
            fail "$file: $target is a private helper of $to"
    else
        fail "$file: the $from room may not include the $to room ($target)"
    fi
done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(updater|sim)/' lib updater sim || true)
exit "$status"
