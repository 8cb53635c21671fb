"""Serves a built program behind systemd-socket-activate on a loopback port, as
the socket unit serves the game, and drives clients of it: the harness of the
network and telnet tests and of their benchmarks. It serves the game alone or
the service's own command line (the telnet filter, which starts the game).
Every wait is bounded, and whatever happens the activator and everything it
started are gone when `ServedGame` is left."""

import os
import re
import selectors
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ACTIVATE = "/usr/bin/systemd-socket-activate"
LOOPBACK = "127.0.0.1"

MAIN_MENU = (
    b"\n"
    b"Welcome to Quennar's MUD battle simulator 1.1\n"
    b"Please make a choice:\n"
    b"1 - begin combat\n"
    b"2 - check current status\n"
    b"3 - please explain what the hell is going on here...?\n"
    b"0 - exit program\n"
)
FAREWELL = b"\nPerhaps I might find braver warriors elsewhere...\n"
# The last line of every prompt that the game then waits on.
PROMPT_ENDS = (
    b"0 - exit program\n",
    b"4 - tougher, 5 - you've got to be kidding\n",
    b"1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon\n",
    b"0 - exit to initial menu\n\n",  # the combat menu ends with a blank line
)

# Guards against a hang only; no test depends on how soon anything happens.
GUARD_SECONDS = 120
# How much of the activator's log a failure shows.
LOG_TAIL_LINES = 200


class HarnessError(AssertionError):
    """A wait ran out or the served game misbehaved; fails the test."""


def played_on_pipe(game, data, frozen_clock=None):
    """Everything the game writes for `data` on a pipe that then ends."""
    done = subprocess.run(
        [game], input=data, capture_output=True, timeout=GUARD_SECONDS, check=False,
        env={**os.environ, **({"LD_PRELOAD": frozen_clock} if frozen_clock else {})})
    if done.returncode != 0 or done.stderr:
        raise HarnessError(f"game on a pipe: status {done.returncode}, {done.stderr!r}")
    return done.stdout


def scripted_game(generator, turns, seed=None):
    """The benchmark's scripted whole session: its lines do not depend on the
    rolls. Without a seed, the generator's own default."""
    seeds = [] if seed is None else [str(seed)]
    return subprocess.run([generator, str(turns), *seeds], capture_output=True,
                          timeout=GUARD_SECONDS, check=True).stdout


def service_command(unit_path, built_programs):
    """The command line of the unit's ExecStart=, to run from the build tree:
    each installed program it names becomes the built program of the same
    file name, and every other word stays as it stands, so that the tests
    serve what the service runs. What would not run here as systemd runs it
    fails instead: a prefix such as "-" or "+", a variable or a specifier, a
    program that was not built, or a built one that the line leaves out."""
    with open(unit_path, encoding="utf-8") as unit:
        lines = [line.rstrip("\n") for line in unit if line.startswith("ExecStart=")]
    if len(lines) != 1:
        raise HarnessError(f"{unit_path}: {len(lines)} ExecStart= lines, not one")
    words = shlex.split(lines[0].removeprefix("ExecStart="))
    if not words or not words[0].startswith("/"):
        raise HarnessError(f"{unit_path}: ExecStart= does not begin with a program's path")
    if any("$" in word or "%" in word for word in words):
        raise HarnessError(f"{unit_path}: ExecStart= holds a variable or a specifier")
    built = {os.path.basename(path): path for path in built_programs}
    installed = [word for word in words if word.startswith("/")]
    unknown = [word for word in installed if os.path.basename(word) not in built]
    if unknown:
        raise HarnessError(f"{unit_path}: ExecStart= names {unknown}, which is not built here")
    left_out = set(built) - {os.path.basename(word) for word in installed}
    if left_out:
        raise HarnessError(f"{unit_path}: ExecStart= does not name {sorted(left_out)}")
    return [built[os.path.basename(word)] if word.startswith("/") else word for word in words]


def free_port():
    """A port nothing listens on now; the activator may still lose it to
    another program, which `ServedGame` notices and then tries another."""
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name, the state
    first: the name in parentheses may hold blanks, so they are counted from
    after it."""
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    """User and system time of a process, in clock ticks, from /proc."""
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12])


def process_state(pid):
    """The one-letter state of a process (R running, S sleeping, ...)."""
    return stat_fields(pid)[0]


# write(2)'s number in /proc/PID/syscall, where the test knows it.
WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}.get(os.uname().machine)


def blocked_call(pid):
    """The system call a sleeping process waits in, and its first argument
    (the file descriptor for a read or write), from /proc/PID/syscall."""
    with open(f"/proc/{pid}/syscall", encoding="ascii") as call:
        fields = call.read().split()
    if len(fields) < 2 or not fields[0].isdigit():
        return None  # running, or not known
    return int(fields[0]), int(fields[1], 16)


class ServedGame:
    """systemd-socket-activate --listen=127.0.0.1:PORT --accept --inetd PROGRAM,
    on a free port, in a session of its own: the programs it starts for each
    connection, and those that they start (the game behind the telnet
    filter), stay in that session, so that all of them can be found and
    ended, orphans too. Its log names each connection's process and the
    client port it serves, and reports each one's end. Below, a connection's
    "game" is that process: the filter, when the service's command line is
    served."""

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
            options = [f"--listen={LOOPBACK}:{self.port}", "--accept", "--inetd"]
            for name, value in self.environment.items():
                options += ["-E", f"{name}={value}"]
            self.process = subprocess.Popen(
                [ACTIVATE, *options, *self.command], stdin=subprocess.DEVNULL,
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
        waits for them. Those started last go first, each by its id (a game
        before the filter that started it, every connection's program before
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
                    _kill(pid)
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
                _kill(pid)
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
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == session:
                continue
            try:
                fields = stat_fields(entry)
                if int(fields[3]) != session:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    words = cmdline.read().split(b"\0")[:-1]
            except (OSError, ValueError, IndexError):
                continue  # gone meanwhile
            command = tuple(os.fsdecode(word) for word in words)
            members.append((int(entry), int(fields[1]), fields[0], command))
        return members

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


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # ended meanwhile


class Client:
    """One connection driven without blocking: input still to send, output
    received so far, and how the connection ended. Many are driven together
    by pump(); one alone can also be talked to step by step (read_until,
    read_to_end), which pumps it meanwhile."""

    def __init__(self, sock, to_send=b"", half_close=False, reads=True):
        sock.setblocking(False)
        self.sock = sock
        self.reads = reads  # a client that never reads leaves it all queued
        self.to_send = memoryview(bytes(to_send))
        self.half_close = half_close  # shut the sending side once all is sent
        self.received = bytearray()
        self.ended = None  # "eof", or the error that ended the connection
        self.send_error = None
        self.sent = 0
        self.dirty = True  # its events to watch may have changed
        if half_close and not self.to_send:
            sock.shutdown(socket.SHUT_WR)

    def queue(self, data):
        self.to_send = memoryview(bytes(self.to_send) + data)
        self.dirty = True

    def wants_write(self):
        return self.send_error is None and self.ended is None and len(self.to_send) > 0

    def on_writable(self):
        try:
            sent = self.sock.send(self.to_send[:1 << 16])
        except BlockingIOError:
            return
        except (BrokenPipeError, ConnectionResetError) as error:
            self.send_error = type(error).__name__
            return
        self.to_send = self.to_send[sent:]
        self.sent += sent
        if not self.to_send and self.half_close:
            self.sock.shutdown(socket.SHUT_WR)

    def on_readable(self):
        try:
            data = self.sock.recv(1 << 16)
        except BlockingIOError:
            return
        except ConnectionResetError:
            self.ended = "reset"
            return
        if data:
            self.received += data
        else:
            self.ended = "eof"

    def ends_with_prompt(self):
        return self.received.endswith(PROMPT_ENDS)

    def finish_sending(self):
        """Shuts the sending side once all that is queued has gone (now, if
        nothing is left)."""
        self.half_close = True
        self.dirty = True
        if not self.to_send:
            self.sock.shutdown(socket.SHUT_WR)

    def read_until(self, marker, start=0, timeout=GUARD_SECONDS):
        """Sends what is queued and receives until `marker` has arrived at or
        after `start` in what was received; returns where it ends there."""
        try:
            pump([self], lambda: self.received.find(marker, start) >= 0 or self.ended is not None,
                 timeout)
        except HarnessError as error:
            raise HarnessError(f"{marker[:80]!r} did not arrive: {error}; {self._what_came()}") \
                from None
        found = self.received.find(marker, start)
        if found < 0:
            raise HarnessError(f"{marker[:80]!r} did not arrive before the connection ended "
                               f"({self.ended}); {self._what_came()}")
        return found + len(marker)

    def read_to_end(self, timeout=GUARD_SECONDS):
        """Sends what is queued and receives until the other side closes the
        connection; everything received. A reset fails."""
        try:
            pump([self], lambda: self.ended is not None, timeout)
        except HarnessError as error:
            raise HarnessError(f"the connection stays open: {error}; {self._what_came()}") \
                from None
        if self.ended != "eof":
            raise HarnessError(f"the connection ended by a {self.ended}; {self._what_came()}")
        return bytes(self.received)

    def _what_came(self):
        return (f"received {len(self.received)} bytes, ending {bytes(self.received[-300:])!r}"
                + (f"; sending failed: {self.send_error}" if self.send_error else ""))

    def reset_on_close(self):
        """Makes close() send a reset instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def close(self):
        self.sock.close()


def pump(clients, until, timeout=GUARD_SECONDS, on_progress=None):
    """Sends and receives for every client until `until()` holds; every
    client's socket is watched, those with input left for writing too."""
    selector = selectors.DefaultSelector()
    try:
        registered = {}
        deadline = time.monotonic() + timeout
        for client in clients:
            client.dirty = True
        while not until():
            for client in clients:
                if not client.dirty:
                    continue
                client.dirty = False
                events = 0
                if client.ended is None and client.reads:
                    events |= selectors.EVENT_READ
                if client.wants_write():
                    events |= selectors.EVENT_WRITE
                known = registered.get(client, 0)
                if events != known:
                    if known:
                        selector.unregister(client.sock)
                    if events:
                        selector.register(client.sock, events, client)
                    registered[client] = events
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HarnessError(f"gave up after {timeout} s of talking to {len(clients)} clients")
            if not any(registered.values()):  # nothing left that could change
                raise HarnessError("every connection has ended, and the awaited state never came")
            for key, events in selector.select(min(remaining, 0.5)):
                key.data.dirty = True
                if events & selectors.EVENT_READ:
                    key.data.on_readable()
                if events & selectors.EVENT_WRITE:
                    key.data.on_writable()
            if on_progress is not None:
                on_progress()
    finally:
        selector.close()
