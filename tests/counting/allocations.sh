#!/usr/bin/env bash
# Counts the heap allocations of whole sessions with a counting shim preloaded
# into the game: a session of 10 combat turns and one of 10,000 make exactly
# as many allocations of exactly as many bytes, so nothing is allocated for a
# turn, a line or a fight, only the fixed buffers of the start.
#
#   allocations.sh GAME SCRIPT_GENERATOR ALLOCATION_COUNTER WORK_DIR
set -euo pipefail
game="$1" generator="$2" counter="$3" work="$4"
mkdir -p "$work"

# Prints "ALLOCATIONS BYTES" for a session of the given number of turns.
heap_usage() {
    local turns="$1"
    "$generator" "$turns" >"$work/$turns.in"
    rm -f "$work/$turns.count"
    LD_PRELOAD="$counter" MUD_BATTLE_ALLOCATIONS_REPORT="$work/$turns.count" \
        "$game" <"$work/$turns.in" >"$work/$turns.out"
    cat "$work/$turns.count"
}

short=$(heap_usage 10)
long=$(heap_usage 10000)
echo "allocations and bytes: 10 turns $short; 10000 turns $long"
# The C++ runtime and the standard streams allocate a few buffers at the
# start; none counted means the shim was not in the game at all.
[ "${short%% *}" -gt 0 ] || {
    echo "FAILED: no allocation counted: the counting shim did not load"
    exit 1
}
long_lines=$(wc -l <"$work/10000.out")
[ "$long_lines" -gt 100000 ] || {
    echo "FAILED: the long session wrote only $long_lines lines"
    exit 1
}
[ "$short" = "$long" ] || {
    echo "FAILED: the longer session allocated more"
    exit 1
}
