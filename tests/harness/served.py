"""A built program served one per connection by systemd-socket-activate on a
loopback port, as the socket unit serves the game: the bare game, or the
service's own command line (the served game with its options). Every
wait is bounded, and whatever happens the activator and everything it
started are gone when `ServedGame` is left."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

from harness import proc
from harness.checks import GUARD_SECONDS, HarnessError
from harness.ports import LOOPBACK, free_port

ACTIVATE = "/usr/bin/systemd-socket-activate"
# How much of the activator's log a failure shows.
LOG_TAIL_LINES = 200


def activator_command(address, port, command, environment=None, activator=ACTIVATE):
    """systemd-socket-activate listening on ADDRESS:PORT, starting `command`
    for each connection with the connection as its standard input and
    output, as a socket unit with Accept=yes does; `environment` is set in
    each program it starts (-E), the activator left alone."""
    options = [f"--listen={address}:{port}", "--accept", "--inetd"]
    for name, value in (environment or {}).items():
        options += ["-E", f"{name}={value}"]
    return [activator, *options, *command]


class ServedGame:
    """systemd-socket-activate --listen=127.0.0.1:PORT --accept --inetd PROGRAM,
    on a free port, in a session of its own: the programs it starts for each
    connection, and any that they start, stay in that
    session, so that all of them can be found and ended, orphans too. Its log
    names each connection's process and the client port it serves, and
    reports each one's end. Below, a connection's "game" is that process."""

    _CONNECTION = re.compile(r"^Connection from [^ ]+:(\d+) to ")
    _SPAWNED = re.compile(r"^Spawned .* as PID (\d+)\.$")
    _DIED = re.compile(r"^Child (\d+) died with code (-?\d+)$")

    def __init__(self, program, args=(), preload=None):
        self.command = [program, *args]
        # Preloaded into each program it starts (-E), the activator left alone.
        self.environment = {"LD_PRELOAD": preload} if preload else {}
        self.port = None
        self.process = None
        self._log_directory = self._log_writer = self._log_reader = None
        self._log_offset = 0
        self._partial = b""
        self._last_client_port = None
        self.game_of_port = {}  # client port -> game pid
        # Process ids come round again in a long run, so each id counts its
        # starts and keeps its ends, in whichever order the log has them.
        self._starts = {}  # game pid -> how many games had it
        self._ends = {}    # game pid -> their exit codes or signal numbers

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, kind, failure, trace):
        if kind is not None and self.process is not None:
            print(f"--- systemd-socket-activate's log and the programs' standard error "
                  f"(at most its last {LOG_TAIL_LINES} lines):", file=sys.stderr)
            print("\n".join(self.log().splitlines()[-LOG_TAIL_LINES:]), file=sys.stderr)
        self.stop()
        return False

    def start(self):
        for _ in range(8):
            self.port = free_port()
            self._open_log()
            self.process = subprocess.Popen(
                activator_command(LOOPBACK, self.port, self.command, self.environment),
                stdin=subprocess.DEVNULL,
                stdout=self._log_writer, stderr=self._log_writer, start_new_session=True)
            if self._wait_until_listening():
                return
            self.stop()
        raise HarnessError("systemd-socket-activate found no free port in 8 tries")

    def _wait_until_listening(self):
        deadline = time.monotonic() + GUARD_SECONDS
        while time.monotonic() < deadline:
            if any(line.startswith("Listening on ") for line in self._log_text().splitlines()):
                return True
            if self.process.poll() is not None:
                return False  # most likely the port was taken meanwhile
            time.sleep(0.01)
        raise HarnessError("systemd-socket-activate did not start listening")

    def _open_log(self):
        # The activator and its games append to the log, and this reads it
        # through a file of its own: a shared file offset would let a read
        # move where they write.
        self._log_directory = tempfile.TemporaryDirectory(prefix="mud-battle-activate-")
        path = os.path.join(self._log_directory.name, "activate.log")
        self._log_writer = open(path, "ab")  # pylint: disable=consider-using-with
        self._log_reader = open(path, "rb")  # pylint: disable=consider-using-with
        self._log_offset = 0
        self._partial = b""

    def _log_text(self):
        self._log_reader.seek(0)
        return self._log_reader.read().decode(errors="replace")

    def stop(self):
        """Ends everything the activator started, then the activator, and
        waits for them. Those started last go first, each by its id (a child
        before the program that started it, every connection's program before
        the activator), so that each is reaped by its own parent; then the
        process group (the activator's own id) goes; and should anything of
        the session have outlived the activator, it goes by its id too."""
        if self.process is None:
            return
        deadline = time.monotonic() + 10
        while (members := self._members()) and time.monotonic() < deadline:
            parents = {parent for _, parent, _, _ in members}
            for pid, _, state, _ in members:
                if pid not in parents and state != "Z":
                    proc.kill(pid)
            time.sleep(0.02)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                continue
        self.process.wait(timeout=10)
        deadline = time.monotonic() + 10
        while (alive := [pid for pid, _, state, _ in self._members() if state != "Z"]) \
                and time.monotonic() < deadline:
            for pid in alive:
                proc.kill(pid)
            time.sleep(0.02)
        self.process = None
        self._log_writer.close()
        self._log_reader.close()
        self._log_directory.cleanup()

    def log(self):
        return self._log_text()

    def refresh(self):
        """Reads what the activator has logged since the last call."""
        self._log_reader.seek(self._log_offset)
        fresh = self._log_reader.read()
        self._log_offset += len(fresh)
        data = self._partial + fresh
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for raw in lines:
            line = raw.decode(errors="replace")
            if match := self._CONNECTION.match(line):
                self._last_client_port = int(match[1])
            elif match := self._SPAWNED.match(line):
                pid = int(match[1])
                self.game_of_port[self._last_client_port] = pid
                self._starts[pid] = self._starts.get(pid, 0) + 1
            elif match := self._DIED.match(line):
                self._ends.setdefault(int(match[1]), []).append(int(match[2]))

    def has_ended(self, pid):
        """Whether the game of `pid` has ended and been reaped, as logged so far."""
        return len(self._ends.get(pid, [])) >= max(1, self._starts.get(pid, 0))

    def connect(self, receive_buffer=None):
        """A connected client socket, blocking; `receive_buffer` shrinks its
        receive buffer before connecting, so that a client that does not read
        fills it soon."""
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        client.settimeout(GUARD_SECONDS)
        client.connect((LOOPBACK, self.port))
        return client

    def game_of(self, client, timeout=GUARD_SECONDS):
        """The process id of the game serving the connected `client`."""
        port = client.getsockname()[1]
        self._wait(lambda: port in self.game_of_port, timeout, f"a game for client port {port}")
        return self.game_of_port[port]

    def wait_for_ends(self, pids, timeout=GUARD_SECONDS):
        """Waits until every game of `pids` has ended and been reaped; returns
        {pid: exit code or signal number}."""
        pids = list(pids)
        self._wait(lambda: all(self.has_ended(pid) for pid in pids), timeout,
                   f"{sum(not self.has_ended(pid) for pid in pids)} of {len(pids)} games to end")
        return {pid: self._ends[pid][-1] for pid in pids}

    def running_games(self):
        """The activator's children still in the process table, zombies too."""
        if self.process is None:
            return []
        return [pid for pid, parent, _, _ in self._members() if parent == self.process.pid]

    def processes(self):
        """Everything the activator started, directly or not, still in the
        process table (zombies too): {pid: its command line, a tuple}."""
        if self.process is None:
            return {}
        return {pid: command for pid, _, _, command in self._members()}

    def processes_of(self, program):
        """The ids of the processes running `program`, as started."""
        return [pid for pid, command in self.processes().items() if command[:1] == (program,)]

    def wait_for_all_to_end(self, timeout=GUARD_SECONDS):
        """Waits until every program started for a connection has ended (and
        been reaped) by itself."""
        try:
            self._wait(lambda: not self.processes(), timeout,
                       "every program started for a connection to end")
        except HarnessError as error:
            raise HarnessError(f"{error}; still running: {self.processes()!r}") from None

    def _members(self):
        """(pid, parent, state, command line) of every process of the
        activator's session but the activator."""
        session = self.process.pid
        return [(pid, parent, state, proc.command_line(pid))
                for pid, parent, _, member_of, state in proc.processes()
                if member_of == session and pid != session]

    def _wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            self.refresh()
            if condition():
                return
            if self.process.poll() is not None:
                raise HarnessError(f"the activator ended while waiting for {what}:\n{self.log()}")
            if time.monotonic() >= deadline:
                raise HarnessError(f"gave up after {timeout} s waiting for {what}")
            time.sleep(0.02)
