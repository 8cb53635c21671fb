#!/usr/bin/env bash
# Two minutes of fuzzing in all; any finding fails. Whole sessions take most
# of it; the telnet filter's parser is small and covered within seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash fuzz/run.sh 100 session_fuzz
bash fuzz/run.sh 20 telnet_filter_fuzz
