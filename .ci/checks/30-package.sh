#!/usr/bin/env bash
# The Debian package, built as Debian builds it: dpkg-buildpackage makes the
# .deb and its -dbgsym package, running the test suite on the way. Then the
# packages' fields and files (tests/packaging/deb_test.sh), lintian on the
# source and binary packages, and the autopkgtest against the package
# installed on this machine (as root, as CI runs), and that purging it forgets
# the units a user enabled. dpkg-buildpackage writes into the parent folder;
# everything it leaves there ends up in build/debian/.
set -euo pipefail
cd "$(dirname "$0")/../.."

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
keep=build/debian
# Every file the builds below write beside the tree.
outputs() {
    local name
    for name in "mud-battle_${version}".{dsc,tar.xz} "mud-battle_${version}_${arch}".{deb,buildinfo,changes} \
        "mud-battle-dbgsym_${version}_${arch}.deb"; do
        echo "../$name"
    done
}
package_status() {
    dpkg-query -W -f='${db:Status-Status}' mud-battle 2>/dev/null || true
}
purge_after=
collect() {
    local state
    state=$(package_status)
    if [ -n "$purge_after" ] && [ -n "$state" ] && [ "$state" != not-installed ]; then
        dpkg --purge mud-battle >/dev/null
    fi
    mkdir -p "$keep"
    outputs | while read -r file; do
        [ ! -e "$file" ] || mv -f "$file" "$keep/"
    done
    debian/rules clean >/dev/null 2>&1 || true
}
# Nothing from an earlier run stands in for this one's.
outputs | xargs rm -f
rm -rf "$keep"
trap collect EXIT

echo "-- dpkg-source (the source package, for lintian)"
dpkg-source --build . >/dev/null

echo "-- dpkg-buildpackage -us -uc -b"
start=$SECONDS
log=$(mktemp)
dpkg-buildpackage -us -uc -b >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
rm -f "$log"
echo "built in $((SECONDS - start)) s: $(outputs | grep '\.deb$' | xargs -n 1 basename | tr '\n' ' ')"

echo "-- the packages' fields and files"
bash tests/packaging/deb_test.sh .. "$version" doc/mud-battle.6

echo "-- lintian --pedantic"
# Errors, warnings and pedantic tags fail; an override (debian/source/
# lintian-overrides) says why it is one. Info tags are shown for the record
# (--show-overrides would make lintian exit 2 even with nothing to fail on).
lintian --pedantic --display-info --fail-on error,warning,pedantic \
    "../mud-battle_${version}.dsc" "../mud-battle_${version}_${arch}.changes"
echo "lintian: no error, warning or pedantic tag"

echo "-- autopkgtest"
# The null testbed is this machine: autopkgtest installs the package here and
# leaves it installed. Unless it was installed before, it is purged after.
[ "$(package_status)" = installed ] || purge_after=yes
log=$(mktemp)
status=0
autopkgtest "../mud-battle_${version}_${arch}.deb" ./ -- null >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$log"
    rm -f "$log"
    echo "autopkgtest failed (status $status)"
    exit 1
fi
# Each test's own lines and the summary; the testbed's apt chatter is left out.
sed -n -e '/test [a-z-]*: \[-/,/test [a-z-]*: -*\]/p' -e '/@@@@ summary/,$p' "$log" |
    grep -vE '^(Get|Hit|Ign|Fetched|Reading)' || true
rm -f "$log"

echo "-- purge forgets the units the user enabled"
# Only where the package was not installed before: the step purges it.
deb=../mud-battle_${version}_${arch}.deb
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
enableable=()
for unit in "$unpacked"/lib/systemd/system/* "$unpacked"/usr/lib/systemd/system/*; do
    # A template is enabled only as an instance, and a unit without an
    # [Install] section not at all.
    [ -f "$unit" ] && [[ $unit != *@.* ]] && grep -q '^\[Install\]' "$unit" && enableable+=("${unit##*/}")
done
rm -rf "$unpacked"
if [ ${#enableable[@]} -eq 0 ]; then
    echo "the package ships no unit that can be enabled: nothing to check"
elif [ -z "$purge_after" ]; then
    echo "mud-battle was installed before this check: not purged, not checked"
else
    dpkg -i "$deb" >/dev/null
    systemctl enable "${enableable[@]}" >/dev/null 2>&1
    links=$(find /etc/systemd -lname '*mud-battle*')
    [ -n "$links" ] || { echo "FAIL: systemctl enable ${enableable[*]} made no link"; exit 1; }
    dpkg --purge mud-battle >/dev/null
    left=$(find /etc/systemd -lname '*mud-battle*')
    [ -z "$left" ] || { echo "FAIL: purge left the user's enablement:"$'\n'"$left"; exit 1; }
    echo "enabled ${enableable[*]}, purged: no link left"
fi
