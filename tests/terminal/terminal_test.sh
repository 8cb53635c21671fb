#!/usr/bin/env bash
# Plays a short game at a real terminal. tmux runs the game in a detached
# session; send-keys types each answer as a player would, and capture-pane
# reads the screen: after every key the lines that answer it must be on the
# screen, right below the typed number that the terminal echoed, before the
# next key goes out. The game is left at last with 0, and its pane must close
# with the farewell and exit status 0. No attack is made, so nothing depends
# on the clock. Usage: terminal_test.sh GAME
set -euo pipefail
game=$1

screen=
fail() {
    echo "FAIL: $*" >&2
    if [ -n "$screen" ]; then
        printf '%s\n' "--- the screen:" "$screen" >&2
    fi
    exit 1
}
command -v tmux >/dev/null || fail "tmux is missing: run .ci/install-tools"
[ -x "$game" ] || fail "no game at $game"

# A server of its own, on a socket of its own, with no user's configuration:
# nothing of it touches another tmux on the machine.
work=$(mktemp -d)
# Should this script itself be killed, the watchdog still ends the server
# (and the game in it) once any run of the script would long be over.
setsid bash -c 'sleep 150; tmux -S "$1/socket" kill-server' watchdog "$work" >/dev/null 2>&1 &
watchdog=$!
trap 'kill -- "-$watchdog" 2>/dev/null; tmux -S "$work/socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/tmux.conf" <<'CONF'
set-option -g remain-on-exit on
set-option -g history-limit 10000
CONF
term() { tmux -S "$work/socket" -f "$work/tmux.conf" "$@"; }

# Screens are polled this often, and a step that takes longer than the limit
# has hung: the game answers a key in well under a second.
readonly kPollSeconds=0.02
readonly kPolls=500

# Everything the game has written, from the top of the pane's history down to
# the line the cursor is on, without trailing blanks (a screen shows none).
# Below the cursor are only the screen's empty rows; the output's own empty
# lines all stand above it, since every line the game writes ends with a newline.
transcript() {
    local above
    above=$(term display-message -p -t mud '#{e|+:#{history_size},#{cursor_y}}')
    term capture-pane -p -J -S - -E - -t mud | head -n "$above" | sed -e 's/[[:space:]]*$//'
}

# Waits until the transcript runs on from line $1 with exactly the lines
# given, and fails with the screen if it has not within the limit.
screen_lines=()
expect_after() {
    local from=$1
    shift
    local poll
    for ((poll = 0; poll < kPolls; poll++)); do
        mapfile -t screen_lines < <(transcript)
        if [ "${#screen_lines[@]}" -eq $((from + $#)) ] &&
            [ "$(printf '%s\n' "${screen_lines[@]:from}")" = "$(printf '%s\n' "$@")" ]; then
            return 0
        fi
        sleep "$kPollSeconds"
    done
    screen=$(printf '%s\n' "${screen_lines[@]}")
    fail "after line $from the screen does not show these $# lines:"$'\n'"$(printf '%s\n' "$@")"
}

lines_now() {
    echo "${#screen_lines[@]}"
}

# Types a number and Enter; the terminal echoes the number on the cursor's
# line, so it must stand alone right below the last line of the prompt.
answer() {
    local typed=$1
    shift
    local from
    from=$(lines_now)
    term send-keys -t mud -l "$typed"
    term send-keys -t mud Enter
    expect_after "$from" "$typed" "$@"
}

main_menu=(
    ''
    "Welcome to Quennar's MUD battle simulator 1.1"
    'Please make a choice:'
    '1 - begin combat'
    '2 - check current status'
    '3 - please explain what the hell is going on here...?'
    '0 - exit program'
)
combat_menu=(
    ''
    ''
    'Make your choice:'
    '1 - use a healing potion'
    '2 - check current status'
    '3 - attack the enemy'
    '4 - defend yourself and heal'
    '5 - cast a fireball spell (uses 11 magic points)'
    '6 - cast a healing spell (uses 5 magic points)'
    '0 - exit to initial menu'
    ''
)

# The pane's shell keeps the game's exit status in a file: tmux itself does
# not always reap the game in time to report it.
term new-session -d -s mud -x 120 -y 50 \
    "$(printf '%q' "$game"); echo \$? >$(printf '%q' "$work/status")"
expect_after 0 "${main_menu[@]}"

# Begin combat.
answer 1 '' 'Welcome to your doom!' '' 'Select difficulty level:' \
    '1 - easy, 2 - normal, 3 - tough,' '4 - tougher, 5 - you'"'"'ve got to be kidding'
# Easy.
answer 1 '' 'Choose an enemy to fight:' '1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon'
# The troll: the fight begins with the combat menu.
answer 1 "${combat_menu[@]}"
# Status: the easy level's numbers, and the combat menu again.
answer 2 '' '' 'Current Health Points: 45' 'Current Magic Points: 16' \
    'Healing Potions Remaining: 5' '' "${combat_menu[@]}"
# Leave the fight: the main menu follows.
answer 0 '' '' "${main_menu[@]}"
# Exit: the farewell, and the game ends.
from=$(lines_now)
term send-keys -t mud -l 0
term send-keys -t mud Enter
for ((poll = 0; poll < kPolls; poll++)); do
    [ "$(term display-message -p -t mud '#{pane_dead}')" = 1 ] && break
    sleep "$kPollSeconds"
done
[ "$(term display-message -p -t mud '#{pane_dead}')" = 1 ] || fail "the game still runs after the exit choice"
status=$(cat "$work/status")
[ "$status" = 0 ] || fail "the game exited with status '$status'"
# tmux reports the closed pane on a line of its own below the game's last line.
screen=$(term capture-pane -p -J -S - -E - -t mud | sed -e 's/[[:space:]]*$//')
[ "$(tail -n +"$((from + 1))" <<<"$screen" | head -n 3)" = "$(printf '%s\n' 0 '' 'Perhaps I might find braver warriors elsewhere...')" ] ||
    fail "the pane did not close with the farewell"
echo "a short game at a tmux terminal: every screen as expected, closed with the farewell"
