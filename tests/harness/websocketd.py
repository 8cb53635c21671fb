"""websocketd serving the page and, on each WebSocket connection, a game, on
loopback and a free port, with the options of mud-battle-web.service."""

import os
import socket
import subprocess
import time

from harness.checks import HarnessError
from harness.pipe import POLL_SECONDS, STEP_SECONDS
from harness.ports import LOOPBACK, free_port
from harness.proc import children_of
from harness.units import websocketd_game, websocketd_options


class Bridge:
    """websocketd serving the page and, on each WebSocket connection, a
    game, on 127.0.0.1 and a free port, with the options of the service
    (upgrades only from the page's own origin among them) and a cap of the
    caller's own. `game` is the built served game, which runs as the service
    runs it, with the options the unit gives it (and `game_options` in their
    place, if given: shorter limits, say); any other program (a stand-in)
    runs as it is. With a clock, the game runs with it: LD_PRELOAD reaches
    the game because --passenv names it (websocketd hands a game no other
    variable); without one, the game gets no environment at all, as the
    service runs it. `environment` is handed to each game beside it (a
    clock of faketime's, say). `port` asks for that port, once free again,
    in place of a free one. `wrapper` runs websocketd under another program
    (strace, say); games() then does not apply."""

    def __init__(self, game, clock, page_dir, unit_path, max_games, log_path=None, wrapper=(),
                 game_options=None, environment=None, port=None):
        self.log_path = log_path
        options = websocketd_options(unit_path)
        command = [game]
        installed, *unit_options = websocketd_game(unit_path)
        if os.path.basename(installed) == os.path.basename(game):
            command += unit_options if game_options is None else game_options
        games_get = dict(environment or {})
        if clock:
            games_get["LD_PRELOAD"] = clock
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **games_get}
        passed = f"--passenv={','.join(sorted(games_get))}"
        for _attempt in range(5 if port is None else 50):
            self.port = free_port() if port is None else port
            self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
            self.process = subprocess.Popen(
                [
                    *wrapper,
                    "websocketd",
                    f"--address={LOOPBACK}",
                    f"--port={self.port}",
                    f"--maxforks={max_games}",
                    f"--staticdir={page_dir}",
                    passed,
                    *options,
                    *command,
                ],
                stdin=subprocess.DEVNULL,
                stdout=self.log,
                stderr=subprocess.STDOUT,
                env=environment,
            )
            if self._wait_until_listening():
                return
            self.stop()
        raise HarnessError(f"websocketd did not start; its log:\n{self.log_text()}")

    def _wait_until_listening(self):
        deadline = time.monotonic() + STEP_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection((LOOPBACK, self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(POLL_SECONDS)
        return False

    @property
    def origin(self):
        return f"http://{LOOPBACK}:{self.port}"

    @property
    def url(self):
        return f"{self.origin}/"

    @property
    def ws_url(self):
        return f"ws://{LOOPBACK}:{self.port}/"

    def games(self):
        """The games running now: websocketd's children."""
        return children_of(self.process.pid)

    def games_left(self, seconds=STEP_SECONDS):
        """Waits, at most `seconds`, until no game runs; the games still
        running then."""
        deadline = time.monotonic() + seconds
        while (running := self.games()) and time.monotonic() < deadline:
            time.sleep(0.01)
        return running

    def log_text(self):
        if not self.log_path:
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=STEP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log_path:
            self.log.close()
