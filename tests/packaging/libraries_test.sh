#!/usr/bin/env bash
# Each program needs the C library alone: the only NEEDED entry of its dynamic
# section is libc.so.6, so no C++ runtime is loaded (or allocates) as it
# starts, and the served game runs in an empty root that holds the C library
# and the dynamic loader beside it, and nothing else (mud-battle@.service).
# Usage: libraries_test.sh PROGRAM...
set -euo pipefail
export LC_ALL=C

for program in "$@"; do
    # Each NEEDED entry reads "... (NEEDED) Shared library: [NAME]".
    needed=$(readelf --dynamic "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    if [ "$needed" != libc.so.6 ]; then
        echo "FAILED: $program needs: $(tr '\n' ' ' <<<"$needed")(expected libc.so.6 alone)"
        exit 1
    fi
    # An interpreter means a dynamic program whose list was read; a static one
    # has neither, and would pass the check above by accident of its empty list.
    readelf --program-headers "$program" | grep -q 'Requesting program interpreter' || {
        echo "FAILED: $program has no program interpreter: not the dynamic program expected"
        exit 1
    }
    echo "$program needs $needed alone"
done
