#!/usr/bin/env bash
# Counts the heap allocations of whole sessions with a counting shim preloaded
# into the game: a session of 10 combat turns and one of 10,000 make none at
# all, from the start to the farewell. The console works in fixed buffers of
# its own and the game needs nothing of the C++ runtime, which would allocate
# its own buffers at the start.
#
#   allocations.sh GAME SCRIPT_GENERATOR ALLOCATION_COUNTER WORK_DIR
set -euo pipefail
game="$1" generator="$2" counter="$3" work="$4"
mkdir -p "$work"

# Prints "ALLOCATIONS BYTES" for a session of the given number of turns. The
# shim writes its report as the program ends: no report means it never loaded.
heap_usage() {
    local turns="$1"
    "$generator" "$turns" >"$work/$turns.in"
    rm -f "$work/$turns.count"
    LD_PRELOAD="$counter" MUD_BATTLE_ALLOCATIONS_REPORT="$work/$turns.count" \
        "$game" <"$work/$turns.in" >"$work/$turns.out"
    [ -s "$work/$turns.count" ] || {
        echo "FAILED: no report: the counting shim did not load"
        exit 1
    }
    cat "$work/$turns.count"
}

# The shim itself counts: the generator writes through the C library's
# stdio, which allocates its buffer.
rm -f "$work/generator.count"
LD_PRELOAD="$counter" MUD_BATTLE_ALLOCATIONS_REPORT="$work/generator.count" \
    "$generator" 10 >/dev/null
[ "$(cut -d' ' -f1 "$work/generator.count" 2>/dev/null || echo 0)" -gt 0 ] || {
    echo "FAILED: the shim counted no allocation of a program that makes some"
    exit 1
}

short=$(heap_usage 10)
long=$(heap_usage 10000)
echo "allocations and bytes: 10 turns $short; 10000 turns $long"
long_lines=$(wc -l <"$work/10000.out")
[ "$long_lines" -gt 100000 ] || {
    echo "FAILED: the long session wrote only $long_lines lines"
    exit 1
}
for usage in "$short" "$long"; do
    [ "$usage" = "0 0" ] || {
        echo "FAILED: the game allocated (allocations, bytes): $usage"
        exit 1
    }
done
