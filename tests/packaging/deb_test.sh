#!/usr/bin/env bash
# Checks the packages that dpkg-buildpackage made: the game's control fields
# and files, the manual page, a binary stripped and hardened, its debug
# symbols in the -dbgsym package, the units' maintainer scripts, and a short
# game played with the binary unpacked from the .deb.
# Usage: deb_test.sh PACKAGE_DIR VERSION MANUAL
set -euo pipefail
source "$(dirname "$0")/games.sh"
out=$1 version=$2 manual=$3

arch=$(dpkg --print-architecture)
deb=$out/mud-battle_${version}_${arch}.deb
dbgsym=$out/mud-battle-dbgsym_${version}_${arch}.deb
for package in "$deb" "$dbgsym"; do
    [ -f "$package" ] || fail "no package $package"
    dpkg-deb --info "$package" >/dev/null || fail "dpkg-deb --info cannot read $package"
done

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = mud-battle ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = games ] || fail "Section is '$(field Section)', not games"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
# dpkg-shlibdeps names the libraries the binary links, with their least
# versions: the C library alone.
depends=$(field Depends)
[[ "$depends" =~ ^libc6\ \(\>=\ [0-9][^\)]*\)$ ]] ||
    fail "Depends is '$depends', not a versioned libc6 alone"
description=$(field Description)
[ "$(head -n 1 <<<"$description")" = "turn-based fight game for the text console" ] ||
    fail "Description's first line is '$(head -n 1 <<<"$description")'"
[ "$(wc -l <<<"$description")" -gt 1 ] || fail "Description has no long text"

# Paths and modes of the files: a game's binary in /usr/games and nowhere
# else, the served game run but not read by others (which makes each game
# undumpable, hidden from the others), the manual page compressed, the
# copyright and changelog beside them, the games' empty root for tmpfiles.d.
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
for entry in '-rwxr-xr-x ./usr/games/mud-battle' \
    '-rwx--x--x ./usr/libexec/mud-battle/mud-battle-telnet' \
    '-rw-r--r-- ./usr/lib/tmpfiles.d/mud-battle.conf' \
    '-rw-r--r-- ./usr/share/man/man6/mud-battle.6.gz' \
    '-rw-r--r-- ./usr/share/doc/mud-battle/copyright' \
    '-rw-r--r-- ./usr/share/doc/mud-battle/changelog.gz' \
    '-rw-r--r-- ./lib/systemd/system/mud-battle.socket' \
    '-rw-r--r-- ./lib/systemd/system/mud-battle@.service' \
    '-rw-r--r-- ./lib/systemd/system/mud-battle-web.service' \
    '-rw-r--r-- ./usr/share/mud-battle/web/index.html' \
    '-rw-r--r-- ./usr/share/mud-battle/web/style.css' \
    '-rw-r--r-- ./usr/share/mud-battle/web/page.mjs' \
    '-rw-r--r-- ./usr/share/mud-battle/web/terminal.mjs' \
    '-rw-r--r-- ./usr/share/mud-battle/web/pickup.mjs' \
    '-rw-r--r-- ./usr/share/mud-battle/web/favicon.svg' \
    '-rw-r--r-- ./usr/share/mud-battle/web/manifest.json' \
    '-rw-r--r-- ./usr/share/mud-battle/web/icon.svg' \
    '-rw-r--r-- ./usr/share/mud-battle/web/icon-192.png' \
    '-rw-r--r-- ./usr/share/mud-battle/web/icon-512.png'; do
    grep -qxF -- "$entry" <<<"$contents" || fail "no '$entry' in the package:"$'\n'"$contents"
done
! grep -qE ' \./usr/(local|bin)/' <<<"$contents" || fail "files in /usr/bin or /usr/local:"$'\n'"$contents"
# Units ship disabled: nothing links them into a target.
[ -z "$(awk '$1 ~ /^l/' <<<"$contents")" ] || fail "the package holds links (an enabled unit?):"$'\n'"$contents"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/deb"
dpkg-deb -x "$dbgsym" "$root/dbgsym"
dpkg-deb -e "$deb" "$root/control"
game=$root/deb/usr/games/mud-battle

zcat "$root/deb/usr/share/man/man6/mud-battle.6.gz" | cmp -s - "$manual" ||
    fail "the packaged manual page differs from $manual"

# Stripped: no symbol table and no debug information left in the binary.
sections=$(readelf -W -S "$game")
! grep -qE ' \.(symtab|debug_[a-z]+) ' <<<"$sections" || fail "the packaged binary is not stripped"
# Hardened: position independent, read-only relocations bound at start.
readelf -h "$game" | grep -qE 'Type: +DYN' || fail "the packaged binary is not position independent"
readelf -W -l "$game" | grep -q GNU_RELRO || fail "the packaged binary has no read-only relocations"
readelf -d "$game" | grep -qE '\((BIND_NOW|FLAGS)\).*NOW' || fail "the packaged binary does not bind at start"

# The debug symbols sit in the -dbgsym package under the binary's build ID.
build_id=$(readelf -n "$game" | sed -n 's/^ *Build ID: *//p')
[ -n "$build_id" ] || fail "the packaged binary has no build ID"
debug_file=$root/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[ -f "$debug_file" ] || fail "no $debug_file in $dbgsym"
readelf -W -S "$debug_file" 2>/dev/null | grep -q ' \.debug_info ' || fail "$debug_file holds no debug information"

# Units are registered but never started on install, and purge forgets
# whatever the user enabled. (postinst does hold an enable: it renews on an
# upgrade the enablement of a unit the user had enabled. That a fresh install
# enables nothing, the autopkgtest checks on the installed package.)
if grep -qE ' \./(usr/)?lib/systemd/system/' <<<"$contents"; then
    for verb in 'deb-systemd-invoke start' 'deb-systemd-invoke restart' 'systemctl start'; do
        ! grep -qF "$verb" "$root/control/postinst" || fail "postinst runs '$verb'"
    done
    grep -qF 'deb-systemd-helper purge' "$root/control/postrm" || fail "postrm does not purge the units' state"
fi
# The games' empty root is made on installing and goes with the package.
grep -qE 'systemd-tmpfiles .*--create .*mud-battle\.conf' "$root/control/postinst" ||
    fail "postinst does not make the games' empty root (systemd-tmpfiles --create mud-battle.conf)"
grep -qF 'rm -rf /run/mud-battle' "$root/control/postrm" || fail "postrm leaves the games' empty root"

play_farewell "$game"
play_short_game "$game"
echo "$deb: fields, files, stripped and hardened binary, debug symbols and a short game are right"
