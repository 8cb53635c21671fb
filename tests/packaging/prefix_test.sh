#!/usr/bin/env bash
# An install follows the prefix it is given, however the build was configured:
# `cmake --install --prefix P` puts every file under P and units whose paths
# name P's programs and page, and with DESTDIR every file goes under DESTDIR.
# Checked on the build under test (configured for another prefix), and on a
# fresh build of the sources configured once for one prefix and then for
# another, with the unit folder that an older configure left in the cache:
# absolute, under the first prefix. A build configured with an absolute unit
# folder (Debian's /lib/systemd/system) puts its units there under DESTDIR.
# Usage: prefix_test.sh SOURCE_DIR BUILD_DIR LIBEXECDIR DATADIR UNIT_DIR
set -euo pipefail
source "$(dirname "$0")/games.sh"
sources=$1 build=$2 libexecdir=$3 datadir=$4 unit_dir=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file the install of the build $1 wrote (its manifest names them as
# they stand under DESTDIR $3, if any) lies under the prefix $2, or under the
# units' folder $4 if one is given, and the files under DESTDIR are those and
# no others.
expect_all_under() {
    local manifest=$1/install_manifest.txt outside
    grep -q . "$manifest" || fail "the install of $1 wrote nothing"
    outside=$(grep -v -e "^$2/" ${4:+-e "^$4/"} "$manifest" || true)
    [ -z "$outside" ] || fail "the install wrote outside $2:"$'\n'"$outside"
    if [ -n "${3:-}" ]; then
        diff <(sed "s|^|$3|" "$manifest" | sort) <(find "$3" -type f | sort) >&2 ||
            fail "the files under $3 are not those of the install"
    fi
}

# The units in the folder $3 under $1 (where the files are; lib/systemd/system
# under the prefix if not given) name the programs and page of the prefix $2
# (what the paths say), and those are where the install put them.
expect_units_of() {
    local root=$1 prefix=$2 units served page
    units=$root${3:-$prefix/lib/systemd/system}
    for unit in mud-battle.socket mud-battle@.service mud-battle-web.service; do
        [ -f "$units/$unit" ] || fail "no $units/$unit"
    done
    served=$prefix/$libexecdir/mud-battle/mud-battle-telnet
    page=$prefix/$datadir/mud-battle/web
    # (the quoted path stands for itself, the limits are as configured)
    [[ $(sed -n 's/^ExecStart=//p' "$units/mud-battle@.service") =~ ^"$served"\ --idle-limit=[0-9]+\ --run-limit=[0-9]+$ ]] ||
        fail "mud-battle@.service does not run $served: $(grep ExecStart= "$units/mud-battle@.service")"
    grep -q -- "--staticdir=$page .* $served --plain " "$units/mud-battle-web.service" ||
        fail "mud-battle-web.service does not serve $page with $served"
    [ -x "$root$served" ] || fail "no $root$served"
    [ -f "$root$page/index.html" ] || fail "no $root$page/index.html"
}

# The build under test, configured for a prefix of its own: --prefix alone,
# then DESTDIR with yet another prefix.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install --prefix failed"; }
expect_all_under "$build" "$prefix"
expect_units_of "" "$prefix"
played=$(printf '0\n' | timeout 10 "$prefix/$libexecdir/mud-battle/mud-battle-telnet" --plain) ||
    fail "the installed served game failed"
[ "$played" = "$kFarewellSession" ] || fail "the installed served game did not play 0: $played"
echo "--prefix $prefix: every file under it, the units name its programs"

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /opt/mud-battle-elsewhere >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "DESTDIR=... cmake --install failed"; }
# Under DESTDIR an absolute unit folder is honoured, a relative one follows the prefix.
case $unit_dir in
    /*) units_under_destdir=$unit_dir ;;
    *) units_under_destdir=/opt/mud-battle-elsewhere/$unit_dir ;;
esac
expect_all_under "$build" /opt/mud-battle-elsewhere "$root" "$units_under_destdir"
expect_units_of "$root" /opt/mud-battle-elsewhere "$units_under_destdir"
echo "DESTDIR $root: every file under it, the units name /opt/mud-battle-elsewhere's programs"

# A fresh build of the game alone, configured for one prefix, then for another
# with the cache of the first, the unit folder in it as an older configure
# wrote it; installed with --prefix for a third.
fresh=$work/fresh
first=$work/first-prefix
configure() {
    cmake -S "$sources" -B "$fresh" -G Ninja -DBUILD_TESTING=OFF "$@" >>"$work/configure.log" ||
        { cat "$work/configure.log" >&2; fail "configuring a fresh build failed"; }
}
configure -DCMAKE_INSTALL_PREFIX="$first" -DMUD_BATTLE_SYSTEMD_UNIT_DIR:PATH="$first/lib/systemd/system"
configure -DCMAKE_INSTALL_PREFIX="$work/second-prefix"
cmake --build "$fresh" --target mud-battle mud-battle-telnet >"$work/build.log" ||
    { cat "$work/build.log" >&2; fail "building the fresh build failed"; }
third=$work/third-prefix
cmake --install "$fresh" --prefix "$third" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install of the fresh build failed"; }
expect_all_under "$fresh" "$third"
expect_units_of "" "$third"
[ ! -e "$first" ] || fail "the install wrote into the first configure's prefix: $(find "$first")"
echo "configured for $first, then another prefix, installed with --prefix $third: all under it"
