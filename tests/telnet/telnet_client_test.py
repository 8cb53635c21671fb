"""Debian's telnet client at a real terminal, against the filter and the game
behind socket activation on a loopback port, started with the service's own
command line (ExecStart= of the configured unit, the installed programs'
paths replaced by the built ones): the player goes into a fight and presses
Ctrl-C. The client sends IAC IP IAC DO TIMING-MARK and throws away what it
receives until the timing mark is answered; the game's input ends, it winds
down to the farewell, which the player sees, and the client reports the
closed connection and exits.

tmux runs the client in a detached session of its own server; send-keys
types and capture-pane reads the screen. Every wait is bounded.

  telnet_client_test.py SERVICE_UNIT FILTER GAME
"""

import os
import shlex
import shutil
import sys
import tempfile
import time

from harness import texts
from harness.checks import HarnessError, run_script
from harness.served import ServedGame
from harness.tmux import POLL_SECONDS, STEP_SECONDS, Terminal
from harness.units import service_command

CLOSED = "Connection closed by foreign host."
COMBAT_MENU_END = texts.lines("kCombatMenu")[-1]


def play(unit, filter_program, game):
    if shutil.which("telnet") is None or shutil.which("tmux") is None:
        raise HarnessError("telnet or tmux is missing: run .ci/install-tools")
    command = service_command(unit, [filter_program, game])
    with ServedGame(command[0], command[1:]) as served, \
            tempfile.TemporaryDirectory() as work:
        status = os.path.join(work, "status")
        client = f"telnet 127.0.0.1 {served.port}; echo $? >{shlex.quote(status)}"
        with Terminal(work, client) as terminal:
            terminal.wait_for("the main menu", lambda s: texts.MAIN_MENU_LINES[-1] in s)
            for typed in ("1", "1", "1"):
                terminal.type_line(typed)
            terminal.wait_for("the combat menu", lambda s: COMBAT_MENU_END in s)
            terminal.press("C-c")
            terminal.wait_for("the closed connection", lambda s: CLOSED in s)
            deadline = time.monotonic() + STEP_SECONDS
            while not terminal.pane_dead() or not os.path.exists(status):
                if time.monotonic() > deadline:
                    raise HarnessError("the client still runs after the connection closed")
                time.sleep(POLL_SECONDS)
            screen = terminal.screen()
            # After Ctrl-C the game's lines still show: the main menu the
            # fight left for, then the farewell, then the client's report.
            after = screen.split(COMBAT_MENU_END, 1)[1]
            if texts.FAREWELL_LINE not in after or \
                    after.index(texts.FAREWELL_LINE) > after.index(CLOSED):
                raise HarnessError("the farewell is not shown before the closed connection:\n"
                                   + screen)
            if texts.MAIN_MENU_LINES[1] not in after:
                raise HarnessError("the main menu is not shown after Ctrl-C:\n" + screen)
        # Every program of the connection has ended by itself.
        served.wait_for_all_to_end()
    print("Ctrl-C in a fight at Debian's telnet: the farewell shown, the connection closed")


if __name__ == "__main__":
    sys.exit(run_script(play, __doc__))
