#!/usr/bin/env bash
# Two minutes of fuzzing whole sessions; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash fuzz/run.sh 120
