#!/usr/bin/env bash
# Two minutes and a half of fuzzing in all; any finding fails. Whole
# sessions take most of it, on the bare console and through the served
# game's connection; the telnet filter's parser is small and covered within
# seconds, games picked up by their record within a few more. Each fuzzer
# keeps to one core, so the bare console's sessions run beside the three
# others, which take their turns: a minute and a bit on two cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MUD_BATTLE_FUZZ_BUILD:-build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build"
export MUD_BATTLE_FUZZ_BUILD=$build MUD_BATTLE_FUZZ_BUILT=yes

sessions_log=$(mktemp)
trap 'rm -f "$sessions_log"' EXIT
bash fuzz/run.sh 70 session_fuzz >"$sessions_log" 2>&1 &
sessions=$!
status=0
bash fuzz/run.sh 15 telnet_filter_fuzz || status=1
bash fuzz/run.sh 35 telnet_session_fuzz || status=1
bash fuzz/run.sh 20 game_record_fuzz || status=1
wait "$sessions" || status=1
cat "$sessions_log"
exit "$status"
