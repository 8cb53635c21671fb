#!/usr/bin/env bash
# Installs the build under a prefix of its own, then plays 0 with the installed
# game and finds its manual page, as it stands in the sources, the way
# `man mud-battle` does.
# Usage: install_test.sh BUILD_DIR BINDIR MANDIR MANUAL
set -euo pipefail
source "$(dirname "$0")/games.sh"
build=$1 bindir=$2 mandir=$3 manual=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# DESTDIR as well as the prefix: a destination the build set as an absolute
# path (a Debian build's unit directory, say) lands under the work directory
# too, never in the machine's own.
prefix=/opt/mud-battle-install-test
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

game=$root$prefix/$bindir/mud-battle
[ -x "$game" ] || fail "no executable $game after install"
page=$root$prefix/$mandir/man6/mud-battle.6
[ -f "$page" ] || fail "no manual page $page after install"
cmp -s "$page" "$manual" || fail "the installed manual page differs from $manual"
found=$(man -M "$root$prefix/$mandir" -w 6 mud-battle) || fail "man finds no mud-battle(6) in $root$prefix/$mandir"
[ "$found" = "$page" ] || fail "man found $found instead of $page"

play_farewell "$game"
echo "installed to $prefix: $bindir/mud-battle and $mandir/man6/mud-battle.6; plays 0"
