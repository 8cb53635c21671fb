#!/usr/bin/env bash
# Installs the build into a temporary root (DESTDIR) and checks the web
# service there as systemd would: `systemd-analyze verify` must report nothing
# but the targets a root without systemd lacks, the sandbox's exposure must be
# 1.5 or less, the paths in the unit must be the installed game and page, and
# nothing may be enabled by the install.
# Usage: service_test.sh BUILD_DIR UNIT_DIR
set -euo pipefail
build=$1 unit_dir=$2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing: run .ci/install-tools"
readonly kMostExposure=1.5

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log" >&2; rm -f "$root.log"; fail "cmake --install failed"; }
rm -f "$root.log"
unit=$root$unit_dir/mud-battle-web.service
[ -f "$unit" ] || fail "no $unit_dir/mud-battle-web.service after install"

# The game and the page that the unit names are the ones just installed. The
# words of ExecStart= as the harness splits them (needs PYTHONPATH=tests).
exec_start=$(/usr/bin/python3 -B -m harness exec-start "$unit") || fail "no ExecStart= to read in $unit"
mapfile -t words <<<"$exec_start"
# The game is the first word after websocketd's own options.
websocketd=${words[0]} game=
for word in "${words[@]:1}"; do
    [[ $word == --* ]] || { game=$word; break; }
done
page=$(sed -n 's/^--staticdir=//p' <<<"$exec_start")
[ -x "$root$game" ] || fail "the unit runs $game, which the install did not put there"
[ -f "$root$page/index.html" ] || fail "the unit serves $page, which holds no installed index.html"
grep -qx -- '--sameorigin=true' <<<"$exec_start" || fail "the unit lets other sites' pages start games"
grep -q -- '^--maxforks=' <<<"$exec_start" || fail "the unit puts no cap on games"
grep -q '^Environment=MUD_BATTLE_WEB_PORT=8080$' "$unit" || fail "the unit does not serve port 8080"

# Installing enables nothing: no link into a .wants folder, nor any other.
links=$(find "$root" -type l)
[ -z "$links" ] || fail "the install made links (an enabled unit?):"$'\n'"$links"

# websocketd is not part of the install; the system provides it (the package
# recommends it). verify only checks that the command is there.
mkdir -p "$root$(dirname "$websocketd")"
printf '#!/bin/sh\n' >"$root$websocketd"
chmod +x "$root$websocketd"

# A root with no systemd of its own lacks the standard targets; any other
# message is a fault of the unit. Man pages are checked by the install test.
messages=$(systemd-analyze verify --root="$root" --man=no "$unit" 2>&1 || true)
faults=$(grep -vE 'Unit [a-z.-]+\.target not found\.$' <<<"$messages" || true)
[ -z "$faults" ] || fail "systemd-analyze verify reports:"$'\n'"$faults"

report=$(systemd-analyze security --offline=true --root="$root" "$unit" 2>&1) ||
    fail "systemd-analyze security failed:"$'\n'"$report"
exposure=$(sed -n 's/^→ Overall exposure level for mud-battle-web\.service: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$exposure" ] || fail "no overall exposure in the report:"$'\n'"$report"
awk -v got="$exposure" -v most="$kMostExposure" 'BEGIN { exit !(got <= most) }' ||
    fail "exposure $exposure is above $kMostExposure:"$'\n'"$report"
echo "mud-battle-web.service installs to $unit_dir, verifies clean, exposure $exposure (at most $kMostExposure)"
