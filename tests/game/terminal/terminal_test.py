"""Plays a short game at a real terminal. tmux runs the game in a detached
session; send-keys types each answer as a player would, and capture-pane
reads the screen: after every key the lines that answer it must be on the
screen, right below the typed number that the terminal echoed, before the
next key goes out. The game is left at last with 0, and its pane must close
with the farewell and exit status 0. No attack is made, so nothing depends
on the clock.

  terminal_test.py GAME"""

import os
import shlex
import shutil
import sys
import tempfile

from harness import texts
from harness.checks import HarnessError, fail
from harness.tmux import Terminal

# The screens of the game at a terminal, which shows no trailing blank.
MAIN_MENU = texts.MAIN_MENU_LINES
COMBAT_MENU = [line.rstrip() for line in texts.COMBAT_MENU_LINES]


class Player:
    """The game at the terminal, and how many lines of it the test has seen."""

    def __init__(self, terminal):
        self.terminal = terminal
        self.seen = 0

    def expect_after(self, start, *expected):
        """Until the transcript runs on from line `start` with exactly the
        lines expected, and no more."""
        def shows(lines):
            return lines[start:] == list(expected)
        try:
            lines = self.terminal.wait_for(f"after line {start}, these {len(expected)} lines:\n"
                                           + "\n".join(expected), shows,
                                           read=self.terminal.transcript)
        except HarnessError as failure:
            fail(failure)
        self.seen = len(lines)

    def answer(self, typed, *expected):
        """Types a number and Enter; the terminal echoes the number on the
        cursor's line, so it must stand alone right below the last line of
        the prompt, the game's answer after it."""
        start = self.seen
        self.terminal.type_line(typed)
        self.expect_after(start, typed, *expected)


def play(game, work):
    status_file = os.path.join(work, "status")
    # The pane's shell keeps the game's exit status in a file: tmux itself
    # does not always reap the game in time to report it.
    command = f"{shlex.quote(game)}; echo $? >{shlex.quote(status_file)}"
    with Terminal(work, command, name="mud") as terminal:
        player = Player(terminal)
        player.expect_after(0, *MAIN_MENU)
        # Begin combat.
        player.answer("1", *texts.DIFFICULTY_PROMPT_LINES)
        # Easy.
        player.answer("1", *texts.ENEMY_PROMPT_LINES)
        # The troll: the fight begins with the combat menu.
        player.answer("1", *COMBAT_MENU)
        # Status: the easy level's numbers, and the combat menu again.
        player.answer("2", "", "", f"{texts.text('kStatusHpLabel')}45",
                      f"{texts.text('kStatusMpLabel')}16",
                      f"{texts.text('kStatusPotionsLabel')}5", "", *COMBAT_MENU)
        # Leave the fight: the main menu follows.
        player.answer("0", "", "", *MAIN_MENU)
        # Exit: the farewell, and the game ends.
        start = player.seen
        terminal.type_line("0")
        try:
            terminal.wait_for("the game has ended after the exit choice", bool,
                              read=terminal.pane_dead)
        except HarnessError:
            fail(f"the game still runs after the exit choice; the screen:\n{terminal.screen()}")
        with open(status_file, encoding="ascii") as status:
            code = status.read().strip()
        if code != "0":
            fail(f"the game exited with status '{code}'")
        # tmux reports the closed pane on a line of its own below the game's last line.
        lines = terminal.screen_lines()
        if lines[start:start + 3] != ["0", "", texts.FAREWELL_LINE]:
            fail("the pane did not close with the farewell; the screen:\n" + "\n".join(lines))
    print("a short game at a tmux terminal: every screen as expected, closed with the farewell")


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    game = sys.argv[1]
    if shutil.which("tmux") is None:
        fail("tmux is missing: run .ci/install-tools")
    if not os.access(game, os.X_OK):
        fail(f"no game at {game}")
    with tempfile.TemporaryDirectory() as work:
        play(game, work)


if __name__ == "__main__":
    main()
