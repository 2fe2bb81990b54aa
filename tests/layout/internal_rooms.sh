#!/usr/bin/env bash
# The library's private rooms include only what their line in lib/internal/README.md
# allows: the base nothing, the others the base and the rooms named there. Prints every
# include that breaks the rule and fails; also fails on a file left directly in
# lib/internal/ (the README aside).
set -euo pipefail
internal="${1:?usage: internal_rooms.sh LIB_INTERNAL_DIR}"

declare -A allowed=(
    [base]=""
    [files]="base"
    [text]="base files"
    [proc]="base"
    [dev]="base proc"
)

status=0
for f in "$internal"/*; do
    [ -f "$f" ] && [ "$(basename "$f")" != README.md ] && { echo "not in a room: $f"; status=1; }
done
for room in "${!allowed[@]}"; do
    [ -d "$internal/$room" ] || { echo "missing room: $room"; status=1; continue; }
    while IFS= read -r line; do
        file="${line%%:*}"
        used="$(sed -E 's/.*#include "internal\/([a-z_]+)\/.*/\1/' <<<"$line")"
        [ "$used" = "$room" ] && continue
        case " ${allowed[$room]} " in
            *" $used "*) ;;
            *) echo "$file: the $room room may not include the $used room"; status=1 ;;
        esac
    done < <(grep -HE '#include "internal/[a-z_]+/' "$internal/$room"/* || true)
done
exit "$status"
