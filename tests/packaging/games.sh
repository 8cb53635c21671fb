# Short games that every installed form of the game must play alike, for the
# test scripts beside this file to source.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The whole of a session whose first answer is 0: the main menu, the farewell.
readonly kFarewellSession='
Welcome to Quennar'"'"'s MUD battle simulator 1.1
Please make a choice:
1 - begin combat
2 - check current status
3 - please explain what the hell is going on here...?
0 - exit program

Perhaps I might find braver warriors elsewhere...'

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
    for line in 'Starting Health Points: 30' 'Welcome to your doom!' \
        'Current Health Points: 45' 'Current Magic Points: 16' 'Healing Potions Remaining: 5'; do
        grep -qxF -- "$line" <<<"$output" || fail "$1: no line '$line' in the short game"
    done
    [ "$(tail -n 1 <<<"$output")" = 'Perhaps I might find braver warriors elsewhere...' ] ||
        fail "$1: the short game did not end with the farewell"
}
