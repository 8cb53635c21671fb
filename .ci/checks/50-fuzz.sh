#!/usr/bin/env bash
# Two minutes of fuzzing in all; any finding fails. Whole sessions take most
# of it, on the bare console and through the served game's connection; the
# telnet filter's parser is small and covered within seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash fuzz/run.sh 70 session_fuzz
bash fuzz/run.sh 15 telnet_filter_fuzz
bash fuzz/run.sh 35 telnet_session_fuzz
