#!/usr/bin/env bash
# Runs Debian's lintian on the package that build_package.sh made and fails on
# any error or warning; lesser tags are shown for the record.
# Usage: lintian_test.sh PACKAGE_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/games.sh"
out=$1 version=$2
deb=$out/mud-battle_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $deb"
command -v lintian >/dev/null || fail "lintian is missing: run .ci/install-tools"

status=0
report=$(lintian --info --display-level '>=pedantic' --fail-on error,warning "$deb" 2>&1) || status=$?
printf '%s\n' "$report"
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings in $deb"
echo "lintian: no error and no warning in $deb"
