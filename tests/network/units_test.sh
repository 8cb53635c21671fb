#!/usr/bin/env bash
# Installs the build into a temporary root, as a package build does, and checks
# the installed systemd units there: `systemd-analyze verify` must report
# nothing but the targets a root without a booted system lacks, the
# service's offline security exposure must be 0.5 or less, and its games end
# by their own run limit, the web service's, before systemd's backstop, and
# both give their games the same limits.
# Usage: units_test.sh BUILD_DIR UNIT_DIR
set -euo pipefail
build=$1 unit_dir=$2
highest_exposure=0.5

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

units=$root$unit_dir
socket=$units/mud-battle.socket
service=$units/mud-battle@.service
[ -f "$socket" ] || fail "no $socket after install"
[ -f "$service" ] || fail "no $service after install"
# Installing must open no port: nothing links the socket into a target.
if find "$root" -path '*.wants/*' | grep -q .; then
    fail "the install enables a unit: $(find "$root" -path '*.wants/*')"
fi

# verify checks Documentation= with man; the page to find is the installed one.
manpath=$(dirname "$(dirname "$(find "$root" -name 'mud-battle.6*' -print -quit)")")
status=0
MANPATH=$manpath systemd-analyze verify --root="$root" "$socket" "$service" \
    >"$work/verify.log" 2>&1 || status=$?
# Outside a booted system the root has no sysinit.target, so the start job of
# each unit cannot be made; that and its exit status are all that may show.
unexpected=$(grep -v -E ': Failed to create [^ ]+/start: Unit [a-z.-]+\.target not found\.$' \
    "$work/verify.log" || true)
if [ -n "$unexpected" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify reported more than the missing targets (status $status)"
fi
echo "verify: only the targets of a booted system missing (status $status)"

# --threshold is in tenths: the command itself fails above 0.5, and the figure
# is read back to say so either way.
status=0
systemd-analyze security --offline=true --root="$root" --threshold=5 "$service" \
    >"$work/security.log" 2>&1 || status=$?
overall=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$work/security.log")
[ -n "$overall" ] || { cat "$work/security.log" >&2; fail "no overall exposure in the report"; }
grep '✗' "$work/security.log" || true
echo "security: overall exposure $overall"
awk -v got="$overall" -v most="$highest_exposure" 'BEGIN { exit !(got <= most) }' ||
    fail "exposure $overall is above $highest_exposure"
[ "$status" -eq 0 ] || { cat "$work/security.log" >&2; fail "systemd-analyze security failed ($status)"; }

# The game's own run limit ends a game with a line and its farewell; systemd's
# RuntimeMaxSec= (SIGTERM: the connection just closes) only backs it up, a
# little later. The web service's games have the same limits.
web=$units/mud-battle-web.service
[ -f "$web" ] || fail "no $web after install"
setting() { sed -n "s/^$1=//p" "$2"; }
limit_of() { grep -o -- "--$1=[0-9]*" <<<"$2" | cut -d= -f2; }
for limit in idle-limit run-limit; do
    telnet_limit=$(limit_of $limit "$(setting ExecStart "$service")")
    web_limit=$(limit_of $limit "$(setting ExecStart "$web")")
    [ -n "$telnet_limit" ] || fail "the telnet service's ExecStart= gives no --$limit="
    [ "$telnet_limit" = "$web_limit" ] ||
        fail "the --$limit= differs: telnet ${telnet_limit:-none}, web ${web_limit:-none}"
done
run_limit=$(limit_of run-limit "$(setting ExecStart "$service")")
backstop=$(setting RuntimeMaxSec "$service")
[ -n "$backstop" ] || fail "the telnet service has no RuntimeMaxSec= backstop"
# systemd's own reading of the time span, in microseconds.
backstop_us=$(systemd-analyze timespan "$backstop" | sed -n 's/^ *μs: //p')
[ -n "$backstop_us" ] || fail "RuntimeMaxSec=$backstop is no time span"
limit_us=$((run_limit * 1000000))
# A little: more than the limit, by five minutes at most.
if [ "$backstop_us" -le "$limit_us" ] || [ "$backstop_us" -gt $((limit_us + 5 * 60 * 1000000)) ]; then
    fail "RuntimeMaxSec=$backstop is not a little after the run limit of $run_limit s"
fi
echo "run limit: $run_limit s on both services, RuntimeMaxSec=$backstop behind it"
