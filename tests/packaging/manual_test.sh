#!/usr/bin/env bash
# Renders the manual page with every groff warning turned on; any message fails.
# Usage: manual_test.sh MANUAL
set -euo pipefail
source "$(dirname "$0")/games.sh"
messages=$(groff -man -ww -z "$1" 2>&1) || fail "groff failed on $1: $messages"
[ -z "$messages" ] || fail "groff warns on $1:"$'\n'"$messages"
echo "$1 renders without a warning"
