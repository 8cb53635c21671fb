#!/usr/bin/env bash
# The Debian package, built as Debian builds it, in a scratch copy of the
# tracked files, so that neither the checkout nor its parent folder is
# written: dpkg-buildpackage makes the .deb and its -dbgsym package, running
# the test suite on the way. Then the packages' fields and files
# (tests/packaging/deb_test.sh) and lintian on the source and binary
# packages. The packages and the build's log end up in build/debian/.
#
# Installing is left to machines that CI may change (when that is:
# CONTRIBUTING.md, "CI on your own machine"): only there does it go on to the
# autopkgtest against the package installed on this machine, and check that
# purging it forgets the units a user enabled. Anywhere else it says that it
# skipped them.
set -euo pipefail
cd "$(dirname "$0")/../.."

may_install=no
if [ "${CI:-}" = true ] || [ "${MUD_BATTLE_INSTALL_OK:-}" = yes ]; then
    may_install=yes
    [ "$(id -u)" -eq 0 ] || { echo "installing the package needs root: run this check as root"; exit 1; }
fi

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
keep=$PWD/build/debian
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mud-battle-package.XXXXXX")
tree=$scratch/mud-battle  # dpkg-buildpackage writes the packages beside it
package_status() {
    dpkg-query -W -f='${db:Status-Status}' mud-battle 2>/dev/null || true
}
purge_after=
finish() {
    local state
    state=$(package_status)
    if [ -n "$purge_after" ] && [ -n "$state" ] && [ "$state" != not-installed ]; then
        dpkg --purge mud-battle >/dev/null
    fi
    rm -rf "$scratch"
}
trap finish EXIT
# Nothing from an earlier run stands in for this one's.
rm -rf "$keep"
mkdir -p "$keep" "$tree"

echo "-- a scratch copy of the tracked files"
# As they stand in the work tree, changes not yet committed included; a
# tracked file deleted from the work tree is left out.
git ls-files -z | while IFS= read -r -d '' file; do
    if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
done | tar --null --files-from=- -cf - | tar -xf - -C "$tree"
echo "$(find "$tree" -type f | wc -l) files in $tree"

echo "-- dpkg-source (the source package, for lintian)"
(cd "$tree" && dpkg-source --build . >/dev/null)

echo "-- dpkg-buildpackage -us -uc -b"
start=$SECONDS
log=$keep/dpkg-buildpackage.log
(cd "$tree" && dpkg-buildpackage -us -uc -b) >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
for name in "mud-battle_${version}".{dsc,tar.xz} "mud-battle_${version}_${arch}".{deb,buildinfo,changes} \
    "mud-battle-dbgsym_${version}_${arch}.deb"; do
    mv "$scratch/$name" "$keep/"
done
echo "built in $((SECONDS - start)) s, in $keep: $(cd "$keep" && echo *.deb)"

echo "-- the packages' fields and files"
bash tests/packaging/deb_test.sh "$keep" "$version" doc/mud-battle.6

echo "-- lintian --pedantic"
# Errors, warnings and pedantic tags fail; an override (debian/source/
# lintian-overrides) says why it is one. Info tags are shown for the record
# (--show-overrides would make lintian exit 2 even with nothing to fail on).
lintian --pedantic --display-info --fail-on error,warning,pedantic \
    "$keep/mud-battle_${version}.dsc" "$keep/mud-battle_${version}_${arch}.changes"
echo "lintian: no error, warning or pedantic tag"

if [ $may_install = no ]; then
    echo "-- autopkgtest and the purge check: skipped, since they install the package on"
    echo "   this machine (CONTRIBUTING.md, \"CI on your own machine\", says when they run)"
    exit 0
fi

deb=$keep/mud-battle_${version}_${arch}.deb
echo "-- autopkgtest"
# The null testbed is this machine: autopkgtest installs the package here and
# leaves it installed. Unless it was installed before, it is purged after.
[ "$(package_status)" = installed ] || purge_after=yes
log=$keep/autopkgtest.log
status=0
autopkgtest "$deb" "$tree/" -- null >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "autopkgtest failed (status $status)"
    exit 1
fi
# Each test's own lines and the summary; the testbed's apt chatter is left out.
sed -n -e '/test [a-z-]*: \[-/,/test [a-z-]*: -*\]/p' -e '/@@@@ summary/,$p' "$log" |
    grep -vE '^(Get|Hit|Ign|Fetched|Reading)' || true

echo "-- purge forgets the units the user enabled"
# Only where the package was not installed before: the step purges it.
unpacked=$scratch/unpacked
dpkg-deb -x "$deb" "$unpacked"
enableable=()
for unit in "$unpacked"/lib/systemd/system/* "$unpacked"/usr/lib/systemd/system/*; do
    # A template is enabled only as an instance, and a unit without an
    # [Install] section not at all.
    [ -f "$unit" ] && [[ $unit != *@.* ]] && grep -q '^\[Install\]' "$unit" && enableable+=("${unit##*/}")
done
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
