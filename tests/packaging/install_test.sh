#!/usr/bin/env bash
# Installs the build into a fresh prefix, then plays 0 with the installed game
# and finds its manual page the way `man mud-battle` does.
# Usage: install_test.sh BUILD_DIR BINDIR MANDIR MANUAL_FILE_NAME
set -euo pipefail
source "$(dirname "$0")/games.sh"
build=$1 bindir=$2 mandir=$3 manual=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

game=$prefix/$bindir/mud-battle
[ -x "$game" ] || fail "no executable $game after install"
page=$prefix/$mandir/man6/$manual
[ -f "$page" ] || fail "no manual page $page after install"
found=$(man -M "$prefix/$mandir" -w 6 mud-battle) || fail "man finds no mud-battle(6) in $prefix/$mandir"
[ "$found" = "$page" ] || fail "man found $found instead of $page"

play_farewell "$game"
echo "installed to $prefix: $bindir/mud-battle and $mandir/man6/$manual; plays 0"
