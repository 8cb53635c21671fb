# shellcheck shell=bash
# Short games that every installed form of the game must play alike, for the
# test scripts beside this file to source.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A text of the game, read from its sources by the tests' harness (found from
# here, since .ci/checks/40-package.sh runs these scripts outside CTest too).
game_text() {
    PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")/.." /usr/bin/python3 -B -m harness text "$1" ||
        fail "no text $1 in the game's sources"
}
kFarewellLine=$(game_text kFarewellLine)
# The whole of a session whose first answer is 0: the main menu, the farewell.
kFarewellSession=$'\n'"$(game_text kMainMenu)"$'\n\n'"$kFarewellLine"
readonly kFarewellLine kFarewellSession

# Plays 0 with the game at $1: exactly the nine lines of the farewell session,
# and exit status 0.
play_farewell() {
    local output status=0
    output=$(printf '0\n' | timeout 10 "$1") || status=$?
    [ "$status" -eq 0 ] || fail "$1 with input 0 exited with status $status"
    [ "$output" = "$kFarewellSession" ] || {
        printf '%s\n' "--- expected" "$kFarewellSession" "--- got" "$output" >&2
        fail "$1 with input 0 did not play the farewell session"
    }
}

# Plays a short game with no attack in it, so nothing depends on the clock:
# the status screen, a fight on easy against a troll with a status check,
# leaving the fight, and the exit.
play_short_game() {
    local output status=0
    output=$(printf '2\n1\n1\n1\n2\n0\n0\n' | timeout 10 "$1") || status=$?
    [ "$status" -eq 0 ] || fail "$1 exited with status $status"
    local line
    for line in "$(game_text kStartingHpLabel)30" "$(game_text kDoomGreeting)" \
        "$(game_text kStatusHpLabel)45" "$(game_text kStatusMpLabel)16" \
        "$(game_text kStatusPotionsLabel)5"; do
        grep -qxF -- "$line" <<<"$output" || fail "$1: no line '$line' in the short game"
    done
    [ "$(tail -n 1 <<<"$output")" = "$kFarewellLine" ] ||
        fail "$1: the short game did not end with the farewell"
}
