"""A guard that leaves no process of a test behind, whatever becomes of the
test: the test and everything it starts share one process group, which a
watchdog kills once the limit is up, and which sweep() clears at the end."""

import os
import signal
import subprocess
import time

from harness import proc

# How long sweep() gives what is already ending (a browser that was told to
# quit, a game whose input has closed) to go by itself on a busy machine,
# and how long it then waits for what it killed to go.
GRACE_SECONDS = 5.0
SWEEP_SECONDS = 10.0


class ProcessGuard:
    """Puts the test and everything it starts (websocketd, the games,
    chromedriver, Chromium) in one process group of its own. A watchdog in a
    session of its own kills that group once the limit is up, even if the
    test itself is killed; at the end, sweep() ends whatever is left."""

    def __init__(self, limit_seconds):
        try:
            os.setpgid(0, 0)
        except PermissionError:
            pass  # already a session leader, and so a group leader
        self.group = os.getpgid(0)
        self.watchdog = subprocess.Popen(
            ["sh", "-c", 'sleep "$1"; kill -KILL -- "-$2"', "watchdog", str(limit_seconds),
             str(self.group)],
            start_new_session=True,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )

    def members(self):
        """The processes of the group but this one (and never the watchdog,
        which has a group of its own), zombies left out."""
        return [pid for pid, _, group, _, state in proc.processes()
                if group == self.group and state != "Z" and pid != os.getpid()]

    def sweep(self):
        """Kills what is left of the group once the grace is up, waits for it
        to go (bounded), and stops the watchdog. Returns what had been left
        running: what was still there when the grace was up."""
        deadline = time.monotonic() + GRACE_SECONDS
        while self.members() and time.monotonic() < deadline:
            time.sleep(0.005)
        left = self.members()
        for pid in left:
            proc.kill(pid)
        deadline = time.monotonic() + SWEEP_SECONDS
        while self.members() and time.monotonic() < deadline:
            time.sleep(0.005)
        try:
            os.killpg(self.watchdog.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.watchdog.wait()
        return left
