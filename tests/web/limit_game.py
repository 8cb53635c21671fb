#!/usr/bin/python3 -B
"""Stands in for the served game in the browser test: a fight's menu, then,
on the player's next line, what the served game writes at once when its run
limit ends a fight (the limit's line, the fight's menu once more as the end
of input is taken, the main menu and the farewell), and the end. The texts
are the game's, read from its sources by the tests' harness (websocketd hands
this script no environment: the harness is found from here)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import texts  # noqa: E402

# The served game names the span of its limit; any span stands in for it.
LIMIT_LINE = f"{texts.text('kRunEndOpening')}one hour{texts.text('kRunEndClosing')}"
# What comes first, and what comes at once after the player's line.
FIGHT = texts.written(*texts.COMBAT_MENU_LINES)
RUN = texts.written(LIMIT_LINE, *texts.COMBAT_MENU_LINES, *texts.MAIN_MENU_LINES) + texts.FAREWELL


def main():
    sys.stdout.write(FIGHT)
    sys.stdout.flush()
    if sys.stdin.readline():
        sys.stdout.write(RUN)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
