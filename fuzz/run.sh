#!/usr/bin/env bash
# Fuzzes one target for the given number of seconds (default 60):
#   fuzz/run.sh 120                       whole game sessions (session_fuzz)
#   fuzz/run.sh 30 telnet_filter_fuzz     the telnet filter's parser
#   fuzz/run.sh 60 telnet_session_fuzz    whole games through the served game's connection
#   fuzz/run.sh 60 game_record_fuzz       games picked up again by their record
# Builds the preset `fuzz` (clang, libFuzzer, ASan, UBSan), starts from the
# target's seed corpus (read only) and fails on any finding; the input of a
# finding is kept in <build dir>/fuzz/findings/ and replays with
#   <build dir>/fuzz/<target> <file>
# MUD_BATTLE_FUZZ_BUILD names another build directory (default build/fuzz);
# MUD_BATTLE_FUZZ_BUILT=yes takes it as built, so that several targets can
# be fuzzed at once from one build.
set -euo pipefail
seconds=${1:-60}
target=${2:-session_fuzz}
cd "$(dirname "$0")/.."
build=${MUD_BATTLE_FUZZ_BUILD:-build/fuzz}

# Each target's seeds, and the longest input worth trying on it.
case $target in
    session_fuzz) corpus=fuzz/corpus max_len=8192 ;;
    telnet_filter_fuzz) corpus=fuzz/telnet_corpus max_len=4096 ;;
    telnet_session_fuzz) corpus=fuzz/telnet_session_corpus max_len=4096 ;;
    game_record_fuzz) corpus=fuzz/game_record_corpus max_len=4096 ;;
    *) echo "no fuzz target $target" >&2; exit 2 ;;
esac

if [ "${MUD_BATTLE_FUZZ_BUILT:-}" != yes ]; then
    cmake --preset fuzz -B "$build" >/dev/null
    cmake --build "$build"
fi

findings="$build/fuzz/findings"
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# New inputs go to the scratch corpus; the seeds in the repository stay as they are.
status=0
"$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -print_final_stats=1 -error_exitcode=77 -timeout_exitcode=77 \
    -artifact_prefix="$findings/" "$scratch" "$corpus" 2>"$scratch.log" || status=$?
grep -E '^#[0-9]+ +DONE|^Done|^stat::' "$scratch.log" || true
if [ "$status" -ne 0 ] || compgen -G "$findings/*" >/dev/null; then
    tail -n 40 "$scratch.log"
    echo "fuzzing found a fault: see $findings" >&2
    rm -f "$scratch.log"
    exit 1
fi
rm -f "$scratch.log"
echo "fuzzed $target for $seconds s: no findings"
