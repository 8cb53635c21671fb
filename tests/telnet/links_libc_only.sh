#!/usr/bin/env bash
# The filter's only shared library is the C library, as for the game.
# Usage: links_libc_only.sh FILTER
set -euo pipefail
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = libc.so.6 ] || { echo "FAIL: $1 needs: $needed" >&2; exit 1; }
echo "$1 needs libc.so.6 alone"
