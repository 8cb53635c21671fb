#!/usr/bin/env bash
# The game's folders stand on each other in layers: the console at the bottom,
# the fight on the console, the menus on both. A folder includes only its own
# headers and those of the layers below it, so that each can be read, tested
# and replaced without the ones above. Fails on any other include "...".
# Usage: includes_only.sh SOURCE_DIR FOLDER ALLOWED...
#   each ALLOWED is a folder ("console/": any header in it) or one header
#   ("menu/game_state.h"), as the include names it
set -euo pipefail
src=$1 folder=$2
shift 2
[ -d "$src/$folder" ] || { echo "FAIL: no $src/$folder" >&2; exit 1; }
upward=()
# Every quoted include of the folder's files: FILE:LINE:HEADER.
while IFS= read -r found; do
    header=${found##*:}
    allowed=no
    for pattern in "$@"; do
        # A folder allows every header under it; anything else names one header.
        if [[ $pattern == */ && $header == "$pattern"* ]] || [ "$header" = "$pattern" ]; then
            allowed=yes
        fi
    done
    [ "$allowed" = yes ] || upward+=("$found")
done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' "$src/$folder" |
    sed -E 's/#[[:space:]]*include[[:space:]]*"([^"]*)"$/\1/; s/:[[:space:]]*/:/2')
if [ ${#upward[@]} -gt 0 ]; then
    echo "FAIL: src/$folder/ may include only $*, but:" >&2
    printf '  %s\n' "${upward[@]}" >&2
    exit 1
fi
echo "src/$folder/ includes only $* and the system's headers"
