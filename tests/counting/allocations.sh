#!/usr/bin/env bash
# Counts the heap allocations of whole sessions under valgrind: a session of
# 10 combat turns and one of 10,000 make exactly as many allocations of exactly
# as many bytes, so nothing is allocated for a turn, a line or a fight, only
# the fixed buffers of the start.
#
#   allocations.sh GAME SCRIPT_GENERATOR WORK_DIR
set -euo pipefail
game="$1" generator="$2" work="$3"
export LC_ALL=C

command -v valgrind >/dev/null || {
    echo "valgrind is missing: run .ci/install-tools (as root) to install it"
    exit 1
}
mkdir -p "$work"

# Prints "ALLOCS BYTES" for a session of the given number of turns.
heap_usage() {
    local turns="$1"
    "$generator" "$turns" >"$work/$turns.in"
    valgrind --tool=memcheck --leak-check=no --log-file="$work/$turns.valgrind" \
        "$game" <"$work/$turns.in" >"$work/$turns.out"
    # "total heap usage: 3 allocs, 3 frees, 80,896 bytes allocated"
    sed -nE 's/.*total heap usage: ([0-9,]+) allocs, [0-9,]+ frees, ([0-9,]+) bytes allocated.*/\1 \2/p' \
        "$work/$turns.valgrind" | tr -d ,
}

short=$(heap_usage 10)
long=$(heap_usage 10000)
echo "10 turns: $short (allocations, bytes); 10000 turns: $long"
[ -n "$short" ] || {
    echo "FAILED: no heap summary from valgrind"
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
