#!/usr/bin/env bash
# The game needs the C library alone: the only NEEDED entry of its dynamic
# section is libc.so.6, so no C++ runtime is loaded (or allocates) as it starts.
# Usage: libraries_test.sh GAME
set -euo pipefail
game=$1
export LC_ALL=C

# Each NEEDED entry reads "... (NEEDED) Shared library: [NAME]".
needed=$(readelf --dynamic "$game" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if [ "$needed" != libc.so.6 ]; then
    echo "FAILED: $game needs: $(tr '\n' ' ' <<<"$needed")(expected libc.so.6 alone)"
    exit 1
fi
# An interpreter means a dynamic program whose list was read; a static one
# has neither, and would pass the check above by accident of its empty list.
readelf --program-headers "$game" | grep -q 'Requesting program interpreter' || {
    echo "FAILED: $game has no program interpreter: not the dynamic program expected"
    exit 1
}
echo "$game needs $needed alone"
