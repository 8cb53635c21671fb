#!/usr/bin/env bash
# The console before and after it stood on read(2) and write(2), measured side
# by side in one run: builds the release game of this tree and of an earlier
# commit (default 75ef7b5, the console on std::cin/std::cout), then times both
# against the floor of one write per line, alternately, and prints one table
# (bench/console_measure.cpp says what is measured and how).
#
#   bench/console_before_after.sh [ROUNDS [START_ROUNDS [COMMIT]]]
#       (default 7 rounds of the long game, 301 of the start; the report also
#        goes to build/console-bench/report.md)
#
# Everything built and generated stays under build/console-bench, out of git.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-7}" start_rounds="${2:-301}" commit="${3:-75ef7b5}"
build=build/console-bench
data="$build/data"
mkdir -p "$data"

# This tree's game, the floor, the script generator, the driver and the
# allocation counter (a test target, so testing stays on for this build).
cmake --preset release -B "$build/after" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build/after" --target mud-battle mud_battle_bench_floor mud_battle_bench_script \
    mud_battle_bench_console mud_battle_allocation_counter >/dev/null

# The earlier game from the commit's own sources, exported apart from any work
# tree (into the same place each time, which its build directory remembers).
before_src="$build/before-src"
rm -rf "$before_src"
mkdir -p "$before_src"
git archive "$commit" | tar -x -C "$before_src"
cmake --preset release -S "$before_src" -B "$build/before" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/before" --target mud-battle >/dev/null

before="$build/before/mud-battle" after="$build/after/mud-battle"
bench="$build/after/bench"
printf '0\n' >"$data/short.in"
"$after" <"$data/short.in" >"$data/short.out"
# About 40,000 numbers typed; the floor writes the game's own output of them.
"$bench/mud_battle_bench_script" 35000 >"$data/long.in"
"$after" <"$data/long.in" >"$data/long.out"
# The game's lines do not depend on the build: the two must write the same.
cmp -s <("$before" <"$data/short.in") "$data/short.out" || {
    echo "the two builds write different lines for a game of 0" >&2
    exit 1
}

needed() { readelf --dynamic "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd ' '; }
{
    echo "cores: $(nproc), $(uname -srm); $(g++ --version | head -n 1), Release"
    echo "before: $commit; after: $(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' (with changes)')"
    echo
    "$bench/mud_battle_bench_console" "$rounds" "$start_rounds" "$data/short.in" "$data/short.out" \
        "$data/long.in" "$data/long.out" "$bench/mud_battle_bench_floor" \
        "$build/after/tests/counting/libmud_battle_allocation_counter.so" \
        "before=$before" "after=$after"
    echo "| libraries the program needs (readelf -d, NEEDED) | $(needed "$before") | $(needed "$after") | $(needed "$bench/mud_battle_bench_floor") |"
} | tee "$build/report.md"
