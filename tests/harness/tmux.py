"""A real terminal for the tests: tmux runs a program in a detached session
of a server of its own (its own socket, no user's configuration, so nothing
of it touches another tmux on the machine); send-keys types as a player
would and capture-pane reads the screen. Every wait is bounded."""

import contextlib
import os
import signal
import subprocess
import time

from harness.checks import HarnessError

POLL_SECONDS = 0.02
# For any one screen to appear: a program answers a key in well under a second.
STEP_SECONDS = 15
# Should the test itself be killed, a watchdog still ends the server, and the
# program in it, once any run of a test would long be over.
WATCHDOG_SECONDS = 150
_CONFIG = "set-option -g remain-on-exit on\nset-option -g history-limit 10000\n"


class Terminal:
    """One tmux server in the folder `work`, and one session `name` in it that
    runs `command` (a shell command line) at WIDTH x HEIGHT; the pane stays
    once the command has ended, so that its last screen can be read."""

    def __init__(self, work, command, name="play", width=120, height=50):
        self.socket = os.path.join(work, "tmux")
        self.config = os.path.join(work, "tmux.conf")
        self.name = name
        with open(self.config, "w", encoding="ascii") as config:
            config.write(_CONFIG)
        self.watchdog = subprocess.Popen(
            ["sh", "-c", 'sleep "$1"; tmux -S "$2" kill-server', "watchdog",
             str(WATCHDOG_SECONDS), self.socket],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.tmux("new-session", "-d", "-s", name, "-x", str(width), "-y", str(height),
                      command)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-S", self.socket, "-f", self.config, *arguments],
                              stdout=subprocess.PIPE, check=True, timeout=10,
                              text=True).stdout

    def type_line(self, typed):
        """Types the text as it stands (one beginning with "-" too), then Enter."""
        self.tmux("send-keys", "-t", self.name, "-l", "--", typed)
        self.tmux("send-keys", "-t", self.name, "Enter")

    def press(self, key):
        """A key by tmux's name for it, such as C-c."""
        self.tmux("send-keys", "-t", self.name, key)

    def screen(self):
        """The pane's whole history and screen, joined lines kept whole."""
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", self.name)

    def screen_lines(self):
        """The screen's lines without trailing blanks (a terminal shows none)."""
        return [line.rstrip() for line in self.screen().split("\n")[:-1]]

    def transcript(self):
        """Everything written to the pane, from the top of its history down
        to the line above the cursor, without trailing blanks. Below the
        cursor stand only the screen's empty rows: a program whose every line
        ends with a newline leaves the cursor on a line of its own."""
        above = int(self.tmux("display-message", "-p", "-t", self.name,
                              "#{e|+:#{history_size},#{cursor_y}}"))
        return self.screen_lines()[:above]

    def pane_dead(self):
        return self.tmux("display-message", "-p", "-t", self.name, "#{pane_dead}").strip() == "1"

    def wait_for(self, what, check, read=None):
        """Until check(what read() returns) holds: by default the screen's
        text. Fails with the screen when it has not within the bound."""
        read = read or self.screen
        deadline = time.monotonic() + STEP_SECONDS
        while not check(seen := read()):
            if time.monotonic() > deadline:
                raise HarnessError(f"{what}: not so within {STEP_SECONDS} s; the screen:\n"
                                   + self.screen())
            time.sleep(POLL_SECONDS)
        return seen

    def close(self):
        with contextlib.suppress(subprocess.SubprocessError):
            subprocess.run(["tmux", "-S", self.socket, "kill-server"], timeout=10,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.watchdog.pid, signal.SIGKILL)
        self.watchdog.wait()
