#!/usr/bin/env bash
# Every system call the game and the served game make in a whole session is
# one that the service's SystemCallFilter= lets through: the filter, expanded
# by systemd-analyze, against what strace sees the built programs do. The
# served game plays on a socket as the service has it (with telnet's
# commands among the input), on files, in its plain mode, and through its
# idle limit.
# Usage: syscalls_test.sh SERVICE_FILE GAME SCRIPT_GENERATOR SERVED_GAME
set -euo pipefail
export LC_ALL=C  # one sort order for comm
service=$1 game=$2 generator=$3 served=$4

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
strace -f -qq -o "$work/trace-file" "$served" <"$work/session.in" >/dev/null
strace -f -qq -o "$work/trace-plain" "$served" --plain <"$work/session.in" >/dev/null
# Silent for longer than its limit: the warning, the end and the farewell.
sleep 3 | strace -f -qq -o "$work/trace-idle" "$served" --idle-limit=2 >/dev/null
# On one end of a socket pair, as socket activation passes the connection,
# with negotiation, AYT and a timing mark sent ahead of the session.
/usr/bin/python3 - "$work/trace-socket" "$served" "$work/session.in" <<'PY'
import socket, subprocess, sys
trace, served, session = sys.argv[1:]
ours, theirs = socket.socketpair()
game = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, served],
                        stdin=theirs, stdout=theirs)
theirs.close()
ours.sendall(b"\xff\xfd\x01\xff\xf6\xff\xfd\x06" + open(session, "rb").read())
while ours.recv(65536):
    pass
sys.exit(game.wait(timeout=60))
PY
sed -E -n 's/^([0-9]+ +)?([a-z_0-9]+)\(.*/\2/p' "$work"/trace* |
    sort -u >"$work/used"
[ -s "$work/used" ] || fail "strace saw no system call"

outside=$(comm -23 "$work/used" "$work/permitted")
[ -z "$outside" ] || fail "the game and the served game make system calls that the service denies:"$'\n'"$outside"
echo "the game's and the served game's $(wc -l <"$work/used") system calls are all allowed: $(tr '\n' ' ' <"$work/used")"
