"""The built game on pipes, as the tests' reference: what it writes for a
whole input, the benchmark's scripted sessions, and a game stepped one line
at a time that tells when it has answered a line, by what it waits in."""

import os
import subprocess
import time

from harness import proc
from harness.checks import GUARD_SECONDS, HarnessError

# A game answers a line in far less; polled this often meanwhile.
STEP_SECONDS = 10.0
POLL_SECONDS = 0.005


def played_on_pipe(game, data, frozen_clock=None):
    """Everything the game writes for `data` on a pipe that then ends; it must
    exit 0 and write nothing to standard error."""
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


class PipeGame:
    """The built game with its input and output on pipes, and the tests'
    fixed clock. send() gives it one line; settle() waits until it has read
    all of it and waits for more, then returns what it wrote meanwhile. The
    game flushes every line before it reads, so once it waits on an empty
    input pipe everything that answers the line is in the output pipe: no
    timing decides what a step returns."""

    def __init__(self, game, clock, environment=None):
        """`environment`, if given, in place of the fixed clock's."""
        self.process = subprocess.Popen(
            [game],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env={"LD_PRELOAD": clock} if environment is None else environment,
        )
        os.set_blocking(self.process.stdout.fileno(), False)
        self.reads_before = -1

    def _waiting_for_input(self):
        return (proc.blocked_in_read(self.process.pid, 0)
                and proc.unread_bytes(self.process.stdin.fileno()) == 0)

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
        self.reads_before = proc.read_calls(self.process.pid)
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
            reads = proc.read_calls(self.process.pid)
            if reads > self.reads_before and self._waiting_for_input():
                calm = calm + 1 if reads == proc.read_calls(self.process.pid) else 0
                if calm >= 2:
                    self._drain(written)
                    self.reads_before = reads
                    return bytes(written)
            else:
                calm = 0
            time.sleep(POLL_SECONDS)
        raise HarnessError(f"the game on a pipe did not settle within {STEP_SECONDS} s; "
                           f"it wrote {bytes(written)!r}")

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


def pipe_steps(game, clock, inputs, environment=None, between=None):
    """The game's answer to each line of inputs on a pipe: the opening screen
    first, then one answer per line. The last line must end the game.
    `between(n)`, if given, is called once the answer to the n-th line has
    come (0 for the opening screen), before the next is sent."""
    pipe = PipeGame(game, clock, environment)
    answers = [pipe.settle()]
    for line in inputs:
        if between is not None:
            between(len(answers) - 1)
        pipe.send(line)
        answers.append(pipe.settle())
    rest = pipe.close()
    if rest:
        raise HarnessError(f"the game on a pipe wrote {rest!r} after its last line of input")
    if pipe.process.returncode != 0:
        raise HarnessError(f"the game on a pipe exited with status {pipe.process.returncode}")
    return [answer.decode() for answer in answers]
