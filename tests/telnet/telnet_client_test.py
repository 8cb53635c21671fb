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

import contextlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# The harness of the network tests, beside this folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "network"))
# pylint: disable=wrong-import-position
from served_game import HarnessError, ServedGame, service_command  # noqa: E402

POLL_SECONDS = 0.02
STEP_SECONDS = 15  # for any one screen to appear
FAREWELL = "Perhaps I might find braver warriors elsewhere..."
CLOSED = "Connection closed by foreign host."


class Terminal:
    """A tmux server of its own, with no user's configuration."""

    def __init__(self, work):
        self.socket = os.path.join(work, "tmux")
        self.config = os.path.join(work, "tmux.conf")
        with open(self.config, "w", encoding="ascii") as config:
            config.write("set-option -g remain-on-exit on\nset-option -g history-limit 10000\n")
        # Should this test itself be killed, the watchdog still ends the
        # server, and the client in it, once any run would long be over.
        self.watchdog = subprocess.Popen(
            ["sh", "-c", 'sleep 150; tmux -S "$1" kill-server', "watchdog", self.socket],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-S", self.socket, "-f", self.config, *arguments],
                              stdout=subprocess.PIPE, check=True, timeout=10,
                              text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", "play")

    def wait_for(self, what, check):
        deadline = time.monotonic() + STEP_SECONDS
        while not check(self.screen()):
            if time.monotonic() > deadline:
                raise HarnessError(f"{what}: not on the screen within {STEP_SECONDS} s:\n"
                              + self.screen())
            time.sleep(POLL_SECONDS)

    def pane_dead(self):
        return self.tmux("display-message", "-p", "-t", "play", "#{pane_dead}").strip() == "1"

    def close(self):
        with contextlib.suppress(subprocess.SubprocessError):
            subprocess.run(["tmux", "-S", self.socket, "kill-server"], timeout=10,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.watchdog.pid, 9)
        self.watchdog.wait()


def play(unit, filter_program, game, work):
    if shutil.which("telnet") is None or shutil.which("tmux") is None:
        raise HarnessError("telnet or tmux is missing: run .ci/install-tools")
    command = service_command(unit, [filter_program, game])
    with ServedGame(command[0], command[1:]) as served:
        terminal = Terminal(work)
        try:
            status = os.path.join(work, "status")
            client = f"telnet 127.0.0.1 {served.port}; echo $? >{shlex.quote(status)}"
            terminal.tmux("new-session", "-d", "-s", "play", "-x", "120", "-y", "50", client)
            terminal.wait_for("the main menu", lambda s: "0 - exit program" in s)
            for typed in ("1", "1", "1"):
                terminal.tmux("send-keys", "-t", "play", "-l", typed)
                terminal.tmux("send-keys", "-t", "play", "Enter")
            terminal.wait_for("the combat menu", lambda s: "0 - exit to initial menu" in s)
            terminal.tmux("send-keys", "-t", "play", "C-c")
            terminal.wait_for("the closed connection", lambda s: CLOSED in s)
            deadline = time.monotonic() + STEP_SECONDS
            while not terminal.pane_dead() or not os.path.exists(status):
                if time.monotonic() > deadline:
                    raise HarnessError("the client still runs after the connection closed")
                time.sleep(POLL_SECONDS)
            screen = terminal.screen()
            # After Ctrl-C the game's lines still show: the main menu the
            # fight left for, then the farewell, then the client's report.
            after = screen.split("0 - exit to initial menu", 1)[1]
            if FAREWELL not in after or after.index(FAREWELL) > after.index(CLOSED):
                raise HarnessError("the farewell is not shown before the closed connection:\n"
                                   + screen)
            if "Welcome to Quennar's MUD battle simulator 1.1" not in after:
                raise HarnessError("the main menu is not shown after Ctrl-C:\n" + screen)
        finally:
            terminal.close()
        # Every program of the connection has ended by itself.
        served.wait_for_all_to_end()
    print("Ctrl-C in a fight at Debian's telnet: the farewell shown, the connection closed")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        try:
            play(sys.argv[1], sys.argv[2], sys.argv[3], work)
        except HarnessError as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
