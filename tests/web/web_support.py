"""What the web tests share: the built game on a pipe, stepped one line at a
time; websocketd serving it on a free loopback port; and a guard that leaves
no process of the test behind, whatever becomes of the test.

Run with Debian's /usr/bin/python3, whose modules the tests use."""

import fcntl
import os
import platform
import shlex
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

# Every wait is bounded by this; a game answers a line in far less.
STEP_SECONDS = 10.0
POLL_SECONDS = 0.005

# The number of the read system call, as /proc/PID/syscall shows it.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63}.get(platform.machine(), 0)


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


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
            ["sh", "-c", 'sleep "$1"; kill -KILL -- "-$2"', "watchdog", str(limit_seconds), str(self.group)],
            start_new_session=True,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )

    def members(self):
        """The processes of the group but this one (and never the watchdog,
        which has a group of its own)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            # After the command's name: state, parent, group.
            if int(fields[2]) == self.group and fields[0] != "Z":
                found.append(int(entry))
        return found

    def sweep(self):
        """Kills what is left of the group, waits for it to go (bounded), and
        stops the watchdog. Returns what had been left running."""
        left = self.members()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + STEP_SECONDS
        while self.members() and time.monotonic() < deadline:
            time.sleep(POLL_SECONDS)
        try:
            os.killpg(self.watchdog.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.watchdog.wait()
        return left


def children_of(pid):
    """The processes whose parent is `pid` and that have not ended (zombies
    left out), read from /proc."""
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                    # The command name in parentheses may hold blanks: count after it.
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                children.append(int(entry))
    return children


def free_port():
    """A port that nothing listens on now; websocketd takes it next. Should
    another program take it first, the bridge fails to start and Bridge picks
    another."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _unread_bytes(fd):
    buffer = fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", buffer)[0]


class PipeGame:
    """The built game with its input and output on pipes, and the tests'
    fixed clock. send() gives it one line; settle() waits until it has read
    all of it and waits for more, then returns what it wrote meanwhile. The
    game flushes every line before it reads, so once it waits on an empty
    input pipe everything that answers the line is in the output pipe: no
    timing decides what a step returns."""

    def __init__(self, game, clock):
        self.process = subprocess.Popen(
            [game],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env={"LD_PRELOAD": clock},
        )
        os.set_blocking(self.process.stdout.fileno(), False)
        self.reads_before = -1

    def _proc(self, name):
        with open(f"/proc/{self.process.pid}/{name}", encoding="ascii") as file:
            return file.read()

    def _reads(self):
        for line in self._proc("io").splitlines():
            if line.startswith("syscr:"):
                return int(line.split()[1])
        return 0

    def _waiting_for_input(self):
        state = self._proc("stat").rsplit(")", 1)[1].split()[0]
        call = self._proc("syscall").split()
        return (
            state == "S"
            and call[0] == str(READ_SYSCALL)
            and int(call[1], 16) == 0
            and _unread_bytes(self.process.stdin.fileno()) == 0
        )

    def _drain(self, into):
        while True:
            try:
                chunk = os.read(self.process.stdout.fileno(), 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            into.extend(chunk)

    def send(self, line):
        self.reads_before = self._reads()
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def settle(self):
        written = bytearray()
        deadline = time.monotonic() + STEP_SECONDS
        calm = 0
        while time.monotonic() < deadline:
            self._drain(written)
            if self.process.poll() is not None:
                self._drain(written)
                return bytes(written)
            # Two samples in a row with the same read count, the last read
            # done being one after the line was sent.
            reads = self._reads()
            if reads > self.reads_before and self._waiting_for_input():
                calm = calm + 1 if reads == self._reads() else 0
                if calm >= 2:
                    self._drain(written)
                    self.reads_before = reads
                    return bytes(written)
            else:
                calm = 0
            time.sleep(POLL_SECONDS)
        fail(f"the game on a pipe did not settle within {STEP_SECONDS} s; it wrote {bytes(written)!r}")

    def close(self):
        self.process.stdin.close()
        rest = bytearray()
        deadline = time.monotonic() + STEP_SECONDS
        while self.process.poll() is None and time.monotonic() < deadline:
            self._drain(rest)
            time.sleep(POLL_SECONDS)
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._drain(rest)
        self.process.stdout.close()
        return bytes(rest)


def pipe_steps(game, clock, inputs):
    """The game's answer to each line of inputs on a pipe: the opening screen
    first, then one answer per line. The last line must end the game."""
    pipe = PipeGame(game, clock)
    pipe.reads_before = -1
    answers = [pipe.settle()]
    for line in inputs:
        pipe.send(line)
        answers.append(pipe.settle())
    rest = pipe.close()
    if rest:
        fail(f"the game on a pipe wrote {rest!r} after its last line of input")
    if pipe.process.returncode != 0:
        fail(f"the game on a pipe exited with status {pipe.process.returncode}")
    return [answer.decode() for answer in answers]


def pipe_transcript(game, clock, script):
    """Everything the game writes for a whole script on a pipe."""
    done = subprocess.run(
        [game], input=script, stdout=subprocess.PIPE, env={"LD_PRELOAD": clock}, timeout=60, check=True
    )
    return done.stdout


def service_options(unit_path):
    """The options that the service passes websocketd, from its ExecStart
    line, but those that name its port, its cap, the installed page, the
    environment handed to the game, and the game itself."""
    with open(unit_path, encoding="utf-8") as unit:
        exec_start = next(line for line in unit if line.startswith("ExecStart="))
    words = shlex.split(exec_start.removeprefix("ExecStart="))
    replaced = ("--port=", "--maxforks=", "--staticdir=", "--passenv=", "--address=")
    return [word for word in words[1:-1] if not word.startswith(replaced)]


class Bridge:
    """websocketd serving the page and, on each WebSocket connection, the game
    with the fixed clock, on 127.0.0.1 and a free port, with the options of
    the service (upgrades only from the page's own origin among them) and a
    cap of the test's own. LD_PRELOAD reaches the game because --passenv
    names it (websocketd hands a game no other variable)."""

    def __init__(self, game, clock, page_dir, unit_path, max_games, log_path):
        self.log_path = log_path
        options = service_options(unit_path)
        for _attempt in range(5):
            self.port = free_port()
            self.log = open(log_path, "wb")
            self.process = subprocess.Popen(
                [
                    "websocketd",
                    "--address=127.0.0.1",
                    f"--port={self.port}",
                    f"--maxforks={max_games}",
                    f"--staticdir={page_dir}",
                    "--passenv=LD_PRELOAD",
                    *options,
                    game,
                ],
                stdin=subprocess.DEVNULL,
                stdout=self.log,
                stderr=subprocess.STDOUT,
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_PRELOAD": clock},
            )
            if self._wait_until_listening():
                return
            self.stop()
        fail(f"websocketd did not start; its log:\n{self.log_text()}")

    def _wait_until_listening(self):
        deadline = time.monotonic() + STEP_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(POLL_SECONDS)
        return False

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def url(self):
        return f"{self.origin}/"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def games(self):
        """The games running now: websocketd's children."""
        return children_of(self.process.pid)

    def log_text(self):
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
        self.log.close()
