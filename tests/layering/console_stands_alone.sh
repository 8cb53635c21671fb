#!/usr/bin/env bash
# The console is the lowest layer of the game: everything stands on it, so it
# includes nothing from the layers above it (the main menu and the fight).
# Usage: console_stands_alone.sh SOURCE_DIR
set -euo pipefail
src=$1/src
[ -d "$src/console" ] || { echo "FAIL: no $src/console" >&2; exit 1; }
# Any include of a header under src/ other than the console's own.
upward=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/console" |
    grep -vE '#[[:space:]]*include[[:space:]]*"console/' || true)
if [ -n "$upward" ]; then
    echo "FAIL: src/console/ includes headers of the layers above it:" >&2
    echo "$upward" >&2
    exit 1
fi
echo "src/console/ includes only its own headers and the system's"
