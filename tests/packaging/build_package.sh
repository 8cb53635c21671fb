#!/usr/bin/env bash
# Builds the Debian package of the build into OUT_DIR, afresh, for the package
# tests to check. Usage: build_package.sh BUILD_DIR OUT_DIR
set -euo pipefail
source "$(dirname "$0")/games.sh"
build=$1 out=$2

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; fail "cpack failed"; }
shopt -s nullglob
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} .deb files in $out, not one"
echo "built ${debs[0]}"
