#!/usr/bin/env bash
# Counts the system calls of a scripted game, with standard input a file or a
# pipe: exactly one write to standard output for each line, each write exactly
# that line's bytes, nothing written anywhere else, and standard input read in
# blocks, never a byte at a time.
#
#   syscalls.sh GAME SCRIPT_GENERATOR WORK_DIR file|pipe
set -euo pipefail
game="$1" generator="$2" work="$3" source="$4"
export LC_ALL=C

command -v strace >/dev/null || {
    echo "strace is missing: run .ci/install-tools (as root) to install it"
    exit 1
}
mkdir -p "$work"
input="$work/script.in" output="$work/$source.out" trace="$work/$source.trace"

# A few blocks of input (about 12 KB), short of a pipe's 64 KiB, so a pipe
# can hold all of it before the game starts.
"$generator" 5000 >"$input"
input_bytes=$(wc -c <"$input")

trace_game() {
    strace -qq -e signal=none -e trace=read,write -o "$trace" "$game" >"$output"
}
case "$source" in
file)
    trace_game <"$input"
    ;;
pipe)
    # The whole input is in the pipe, and its writing end closed, before the
    # game reads: what each read returns then depends on the game alone.
    fifo="$work/input.fifo"
    rm -f "$fifo"
    mkfifo "$fifo"
    # Opened for reading and writing first, so that the read end opens at once.
    exec 3<>"$fifo"
    exec 4<"$fifo"
    cat "$input" >&3
    exec 3>&-
    trace_game <&4
    exec 4<&-
    rm -f "$fifo"
    ;;
*)
    echo "unknown input source: $source"
    exit 2
    ;;
esac

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

lines=$(wc -l <"$output")
[ "$lines" -gt 50000 ] || fail "the game wrote only $lines lines"

# The byte count of every write to standard output, in order, against the
# length of every output line with its line end.
grep -E '^write\(1, ' "$trace" | sed -E 's/.* = ([0-9]+)$/\1/' >"$work/$source.writes"
awk '{ print length($0) + 1 }' "$output" >"$work/$source.lines"
writes=$(wc -l <"$work/$source.writes")
[ "$writes" -eq "$lines" ] || fail "$writes writes to standard output for $lines lines"
if ! cmp -s "$work/$source.writes" "$work/$source.lines"; then
    fail "the writes do not follow the line ends; first difference (write, line length):"
    diff "$work/$source.writes" "$work/$source.lines" | head -5
fi
others=$(grep -cE '^write\(([02-9]|[0-9]{2,}), ' "$trace" || true)
[ "$others" -eq 0 ] || fail "$others writes to descriptors other than standard output"

# Reads of standard input: each asks for a block, and the blocks add up to
# the whole input, so the game reads it in a handful of calls.
grep -E '^read\(0, ' "$trace" | sed -E 's/.*, ([0-9]+)\) += (-?[0-9]+)$/\1 \2/' >"$work/$source.reads"
reads=$(wc -l <"$work/$source.reads")
smallest_ask=$(awk 'NR == 1 || $1 < m { m = $1 } END { print m + 0 }' "$work/$source.reads")
bytes_read=$(awk '$2 > 0 { s += $2 } END { print s + 0 }' "$work/$source.reads")
most_reads=$((input_bytes / 1024 + 2))
[ "$smallest_ask" -ge 1024 ] || fail "a read of standard input asked for only $smallest_ask bytes"
[ "$reads" -le "$most_reads" ] ||
    fail "$reads reads of standard input for $input_bytes bytes (at most $most_reads expected)"
[ "$bytes_read" -eq "$input_bytes" ] || fail "read $bytes_read bytes of the $input_bytes input"

echo "$source: $lines lines in $writes writes; $input_bytes input bytes in $reads reads" \
    "of at least $smallest_ask bytes asked"
[ "$failures" -eq 0 ]
