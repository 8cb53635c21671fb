#!/usr/bin/env bash
# Fuzzes whole game sessions for the given number of seconds (default 60):
#   fuzz/run.sh 120
# Builds the preset `fuzz` (clang, libFuzzer, ASan, UBSan), starts from the
# seed corpus in fuzz/corpus (read only) and fails on any finding; the input
# of a finding is kept in <build dir>/fuzz/findings/ and replays with
#   <build dir>/fuzz/session_fuzz <file>
# MUD_BATTLE_FUZZ_BUILD names another build directory (default build/fuzz).
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
build=${MUD_BATTLE_FUZZ_BUILD:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build"

findings="$build/fuzz/findings"
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# New inputs go to the scratch corpus; the seeds in the repository stay as they are.
status=0
"$build/fuzz/session_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -print_final_stats=1 -error_exitcode=77 -timeout_exitcode=77 \
    -artifact_prefix="$findings/" "$scratch" fuzz/corpus 2>"$scratch.log" || status=$?
grep -E '^#[0-9]+ +DONE|^Done|^stat::' "$scratch.log" || true
if [ "$status" -ne 0 ] || ls "$findings" | grep -q .; then
    tail -n 40 "$scratch.log"
    echo "fuzzing found a fault: see $findings" >&2
    rm -f "$scratch.log"
    exit 1
fi
rm -f "$scratch.log"
echo "fuzzed $seconds s: no findings"
