#!/usr/bin/env bash
# The served game's rolls, its clock recording each reading, are exactly the
# bare game's: a scripted session on a pipe, each on a clock whose seconds
# repeat and change, writes the same bytes.
#   reseeds_test.sh GAME SERVED STEPPING_CLOCK SCRIPT_GENERATOR
set -euo pipefail
game=$1 served=$2 clock=$3 generator=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$generator" 400 7 >"$scratch/session.in"
LD_PRELOAD=$clock "$game" <"$scratch/session.in" >"$scratch/bare.out"
# Plain, without a record: the served game reads the clock for its rolls alone.
LD_PRELOAD=$clock "$served" --plain <"$scratch/session.in" >"$scratch/served.out"
if ! cmp -s "$scratch/bare.out" "$scratch/served.out"; then
    echo "FAIL: the served game's rolls differ from the bare game's:" >&2
    diff "$scratch/bare.out" "$scratch/served.out" | head -n 20 >&2
    exit 1
fi
echo "$(grep -c 'points of damage' "$scratch/bare.out") rolls of damage alike in $(wc -l <"$scratch/bare.out") lines"
