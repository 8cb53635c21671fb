"""Serves a built program on a loopback port for the telnet tests, as the
socket unit does: systemd-socket-activate --accept --inetd starts one copy
per connection with the connection as its standard input and output.

Everything it starts runs in a session of its own, so that the test can see
what is still running and end all of it, also when the test fails. Every
wait is bounded.
"""

import contextlib
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

LOOPBACK = "127.0.0.1"
START_SECONDS = 10  # for systemd-socket-activate to listen
END_SECONDS = 15  # for every program of a finished connection to end
IO_SECONDS = 30  # for any one answer of the game or the filter
POLL_SECONDS = 0.02


class Failure(Exception):
    """A check of the test failed; the message says which."""


def free_port():
    """A port that nothing on loopback holds now (the kernel's pick)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def session_of(pid):
    """The session id of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            # The command name in parentheses may hold blanks: count after it.
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return int(fields[3])


def processes_in_session(session):
    """Every process of the session but its leader, with its command line."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == session:
            continue
        if session_of(int(entry)) != session:
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                found[int(entry)] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def wait_until(check, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {seconds} s")
        time.sleep(POLL_SECONDS)


class Server:
    """systemd-socket-activate serving `command` on a free loopback port."""

    def __init__(self, command, environment):
        self.log = tempfile.TemporaryFile()
        self.process = None
        self.port = None
        # A port picked free may be taken before the server binds it: pick again.
        for _ in range(5):
            port = free_port()
            arguments = ["systemd-socket-activate", f"--listen={LOOPBACK}:{port}",
                         "--accept", "--inetd"]
            for name, value in environment.items():
                arguments += ["-E", f"{name}={value}"]
            self.log.seek(0)
            self.log.truncate()
            self.process = subprocess.Popen(
                arguments + list(command), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True)
            if self._listening():
                self.port = port
                return
            self.stop()
        raise Failure("systemd-socket-activate did not listen:\n" + self.log_text())

    def _listening(self):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if "Listening on" in self.log_text():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(POLL_SECONDS)
        return False

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def running(self):
        """The programs it started that still run."""
        return processes_in_session(self.process.pid)

    def wait_for_all_to_end(self):
        """Fails unless every program started for a connection has ended."""
        try:
            wait_until(lambda: not self.running(), END_SECONDS, "every session ends")
        except Failure:
            raise Failure("still running: " + repr(self.running())) from None

    def stop(self):
        """Ends the server and everything in its session, whatever state it is in."""
        if self.process is None:
            return
        for sent in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, sent)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                continue
            # Children of the session outlive a dead leader: end them too.
            if not processes_in_session(self.process.pid):
                break
        for pid in processes_in_session(self.process.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        self.process = None


@contextlib.contextmanager
def served(command, environment):
    """A running Server; on leaving, every connection's programs must have
    ended by themselves (unless the test already failed), then all of it is
    stopped."""
    server = Server(command, environment)
    try:
        yield server
        server.wait_for_all_to_end()
    except BaseException:
        print("--- systemd-socket-activate and the programs' standard error:")
        print(server.log_text())
        raise
    finally:
        server.stop()


class Client:
    """One connection to the server, with everything it has received."""

    def __init__(self, port):
        self.socket = socket.create_connection((LOOPBACK, port), timeout=IO_SECONDS)
        self.received = bytearray()
        self.closed = False

    def send(self, data):
        self.socket.sendall(data)

    def _receive(self, deadline):
        self.socket.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = self.socket.recv(65536)
        except socket.timeout:
            return
        if chunk:
            self.received += chunk
        else:
            self.closed = True

    def read_until(self, marker, start=0):
        """Reads until `marker` has arrived at or after `start`; its end."""
        deadline = time.monotonic() + IO_SECONDS
        while True:
            found = self.received.find(marker, start)
            if found >= 0:
                return found + len(marker)
            if self.closed or time.monotonic() > deadline:
                raise Failure(f"{marker!r} did not arrive; received {len(self.received)} bytes, "
                              f"ending {bytes(self.received[-300:])!r}")
            self._receive(deadline)

    def read_to_end(self):
        """Reads until the server closes the connection."""
        deadline = time.monotonic() + IO_SECONDS
        while not self.closed:
            if time.monotonic() > deadline:
                raise Failure(f"the connection stays open; received {len(self.received)} bytes, "
                              f"ending {bytes(self.received[-300:])!r}")
            self._receive(deadline)
        return bytes(self.received)

    def half_close(self):
        self.socket.shutdown(socket.SHUT_WR)

    def reset(self):
        """Goes away with a reset instead of a FIN."""
        # Lingering on, for no time: close sends RST.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.socket.close()

    def close(self):
        self.socket.close()


def played_on_pipe(game, environment, data):
    """What the game writes with `data` on a pipe as its standard input."""
    result = subprocess.run([game], input=data, stdout=subprocess.PIPE, check=True,
                            timeout=IO_SECONDS, env={**os.environ, **environment})
    return result.stdout
