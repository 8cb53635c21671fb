#!/usr/bin/env bash
# Every system call the game and the telnet filter in front of it make in a
# whole session is one that the service's SystemCallFilter= lets through: the
# filter, expanded by systemd-analyze, against what strace sees the built
# programs do (strace -f follows the filter into the game it starts).
# Usage: syscalls_test.sh SERVICE_FILE GAME SCRIPT_GENERATOR TELNET_FILTER
set -euo pipefail
export LC_ALL=C  # one sort order for comm
service=$1 game=$2 generator=$3 telnet_filter=$4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the filter lets through, expanded by systemd-analyze: the harness's
# reading of it, which the web sandbox test shares (needs PYTHONPATH=tests).
/usr/bin/python3 -B -m harness syscall-filter "$service" | sort -u >"$work/permitted"
[ -s "$work/permitted" ] || fail "no system call allowed by $service"

# A session with every action, and one whose output finds no reader.
"$generator" 2000 >"$work/session.in"
strace -f -qq -o "$work/trace" "$game" <"$work/session.in" >/dev/null
strace -f -qq -o "$work/trace-pipe" "$game" <"$work/session.in" | head -c 100 >/dev/null || true
strace -f -qq -o "$work/trace-telnet" "$telnet_filter" "$game" <"$work/session.in" >/dev/null
sed -E -n 's/^([0-9]+ +)?([a-z_0-9]+)\(.*/\2/p' "$work/trace" "$work/trace-pipe" "$work/trace-telnet" |
    sort -u >"$work/used"
[ -s "$work/used" ] || fail "strace saw no system call"

outside=$(comm -23 "$work/used" "$work/permitted")
[ -z "$outside" ] || fail "the game and the telnet filter make system calls that the service denies:"$'\n'"$outside"
echo "the game's and the filter's $(wc -l <"$work/used") system calls are all allowed: $(tr '\n' ' ' <"$work/used")"
