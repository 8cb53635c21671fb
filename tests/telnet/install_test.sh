#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the served game there: in
# libexec/mud-battle/, off PATH, and playing as the bare game does on plain
# files (it needs no socket), with telnet's line ends and its answers between
# the lines, or as the bare game exactly with --plain.
# Usage: install_test.sh BUILD_DIR LIBEXECDIR BINDIR
set -euo pipefail
build=$1 libexecdir=$2 bindir=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

served=$prefix/$libexecdir/mud-battle/mud-battle-telnet
game=$prefix/$bindir/mud-battle
[ -x "$served" ] || fail "no executable $served after install"
[ ! -e "$prefix/$bindir/mud-battle-telnet" ] || fail "the served game is on PATH"
# Two choices and the exit, with telnet's line ends and a request among them.
printf '2\r\n3\r\0\377\375\001\377\366' >"$work/typed"
printf '0\r\n' >>"$work/typed"
status=0
timeout 30 "$served" <"$work/typed" >"$work/got" || status=$?
[ "$status" -eq 0 ] || fail "the installed served game exited with $status"
printf '2\n3\n0\n' | timeout 30 "$game" >"$work/expected"
# Into a file the answers land in the same stream as the lines, between two of
# them, after the offers of end of record and GMCP that open every
# connection: taken out, the rest is the game's output on a pipe, each line
# ending in CR LF.
printf '\377\374\001\r\n[Yes]\r\n' >"$work/answers"
/usr/bin/python3 - "$work/got" "$work/expected" "$work/answers" <<'PY' || fail "the lines differ from those on a pipe"
import sys
got, expected, answers = (open(name, "rb").read() for name in sys.argv[1:])
offers = b"\xff\xfb\x19\xff\xfb\xc9"
sys.exit(0 if got.startswith(offers) and got[len(offers):].replace(answers, b"", 1)
         == expected.replace(b"\n", b"\r\n") else 1)
PY
printf '2\n3\n0\n' | timeout 30 "$served" --plain >"$work/plain"
cmp -s "$work/plain" "$work/expected" || fail "--plain differs from the game on a pipe"
echo "installed $libexecdir/mud-battle/mud-battle-telnet; it plays as the installed game does"
