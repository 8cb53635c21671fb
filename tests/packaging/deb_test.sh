#!/usr/bin/env bash
# Checks the Debian package that build_package.sh made: its control fields,
# its file list, the gzipped manual page, and a short game played with the
# binary unpacked from it.
# Usage: deb_test.sh PACKAGE_DIR VERSION MANUAL
set -euo pipefail
source "$(dirname "$0")/games.sh"
out=$1 version=$2 manual=$3

arch=$(dpkg --print-architecture)
deb=$out/mud-battle_${version}_${arch}.deb
[ -f "$deb" ] || fail "no package $deb"

dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info cannot read $deb"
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

# Paths and modes only: owners and dates are CPack's business.
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
for entry in '-rwxr-xr-x ./usr/games/mud-battle' \
    '-rw-r--r-- ./usr/share/man/man6/mud-battle.6.gz' \
    '-rw-r--r-- ./usr/share/doc/mud-battle/copyright' \
    '-rw-r--r-- ./usr/share/doc/mud-battle/changelog.gz'; do
    grep -qxF -- "$entry" <<<"$contents" || fail "no '$entry' in the package:"$'\n'"$contents"
done
files=$(awk '$1 !~ /^d/ {print $2}' <<<"$contents" | sort)
[ "$(wc -l <<<"$files")" -eq 4 ] || fail "the package holds more than its four files:"$'\n'"$files"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

page=$root/usr/share/man/man6/mud-battle.6.gz
# Byte 8 of a gzip header is 2 for the slowest, best compression (-9); bytes 4
# to 7 hold the time stamp, which -n leaves at 0.
header=$(od -An -tu1 -N9 "$page" | tr -s ' ')
[ "$header" = " 31 139 8 0 0 0 0 0 2" ] || fail "manual page gzip header '$header' is not that of gzip -9 -n"
zcat "$page" | cmp -s - "$manual" || fail "the packaged manual page differs from $manual"
file -b "$root/usr/games/mud-battle" | grep -q ', stripped' || fail "the packaged binary is not stripped"

play_farewell "$root/usr/games/mud-battle"
play_short_game "$root/usr/games/mud-battle"
echo "$deb: fields, files and a short game are right"
